#!/usr/bin/env bash
# Peer churn over fresh control connections: each round adds 1,000 peers in one set and removes
# them in the next, each set on a connection of its own. Prints the engine's resident memory at
# the start, every 30 rounds and at the end, with the end as a ratio to the start. Memory freed
# by finished connections must go back: the end stays within a small bound of the start.
# Needs root, iproute2, a built tree (OSKAVEL_BIN, default build/bin).
#
# usage: bench/peer_churn_rss.sh [rounds, default 180]
set -euo pipefail
OSKAVEL_ROOT=$(cd "$(dirname "$0")/.." && pwd)
OSK_ID=hd$$
# shellcheck source=../scripts/netns-lib.sh
. "$OSKAVEL_ROOT/scripts/netns-lib.sh"
OSK_NS_A="osk-harden-a$$" OSK_NS_B="osk-harden-b$$" OSK_VETH_A="oskhda$$" OSK_VETH_B="oskhdb$$"
ROUNDS=${1:-180}
trap osk_teardown EXIT

rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$OSK_PID_A/status"; }
osk_ns_up
osk_keys
osk_start a --log error
printf 'private_key=%s\n' "$(cat "$OSK_WORK/a.key")" | osk_set a >/dev/null
peers=$OSK_WORK/peers
for i in $(seq 1 1000); do
  printf 'public_key=%064x\nallowed_ip=10.%d.%d.0/24\npersistent_keepalive_interval=0\n' "$i" $((i / 256)) $((i % 256))
done >"$peers"
start=$(rss_kb)
echo "round 0: RSS $start kB"
t0=$(date +%s)
for r in $(seq 1 "$ROUNDS"); do
  osk_set a <"$peers" | grep -q -x "errno=0" || { echo "round $r: add failed" >&2; exit 1; }
  printf 'replace_peers=true\n' | osk_set a | grep -q -x "errno=0" || { echo "round $r: remove failed" >&2; exit 1; }
  if [ $((r % 30)) -eq 0 ]; then echo "round $r: RSS $(rss_kb) kB"; fi
done
end=$(rss_kb)
echo "end after $ROUNDS rounds ($(($(date +%s) - t0)) s): RSS $end kB, $(awk -v e="$end" -v s="$start" 'BEGIN { printf "%.2f", e / s }') x the start"
