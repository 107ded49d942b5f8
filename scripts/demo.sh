#!/usr/bin/env bash
# Two engines in two network namespaces, an obfuscated tunnel between them, ping and a TCP
# throughput test through it. Installs what it needs, builds, and removes everything it made
# when it ends, also on Ctrl+C.
set -euo pipefail
OSKAVEL_ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=common.sh
. "$OSKAVEL_ROOT/scripts/common.sh"
oskavel_need_root "$@"
cd "$OSKAVEL_ROOT"

say() { printf '\n== %s\n' "$*"; }
indent() { sed 's/^/   /'; }

oskavel_install "${OSKAVEL_BUILD_PACKAGES[@]}" iproute2 iputils-ping iperf3 procps kmod
if [ ! -c /dev/net/tun ]; then
  modprobe tun 2>/dev/null || true
  [ -c /dev/net/tun ] || { echo "demo.sh: /dev/net/tun is missing (no TUN support here)" >&2; exit 1; }
fi

say "building the engine and its control client in build/demo (a few minutes the first time)"
cmake -S "$OSKAVEL_ROOT" -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSKAVEL_BENCH=OFF >/dev/null
cmake --build build/demo -j "$(oskavel_jobs)" --target oskavel-engine oskavelctl | tail -n 1 | indent
OSKAVEL_BIN="$OSKAVEL_ROOT/build/demo/bin"

# shellcheck source=netns-lib.sh
. "$OSKAVEL_ROOT/scripts/netns-lib.sh"
finish() {
  local rc=$?
  set +e  # the teardown runs to its end whatever fails in it
  trap - EXIT INT TERM
  trap '' PIPE
  say "tearing down: engines, namespaces, keys"
  local pid
  for pid in ${step_pid:-} ${iperf_pid:-}; do kill "$pid" 2>/dev/null || true; done
  osk_teardown
  exit "$rc"
}
trap finish EXIT
trap 'echo; echo "interrupted"; exit 130' INT TERM

# step CMD...: runs a measurement in the background and waits for it, so that Ctrl+C ends the
# demo at once (a foreground command would delay the trap until it ends). Output in $OSK_WORK/step.
step() {
  "$@" >"$OSK_WORK/step" 2>&1 &
  step_pid=$!
  local rc=0
  wait "$step_pid" || rc=$?
  step_pid=""
  return "$rc"
}

# fail_with TEXT: says what went wrong and shows the end of both engines' output.
fail_with() {
  echo "demo.sh: $*" >&2
  local side f
  for side in a b; do
    for f in "$OSK_WORK/engine-$side.err" "$OSK_WORK/engine-$side.log"; do
      [ -s "$f" ] || continue
      echo "--- $(basename "$f")" >&2
      tail -n 5 "$f" >&2
    done
  done
  exit 1
}

# show_status SIDE: the engine's state as the control tool shows it (never a secret).
show_status() {
  local side=$1 ns tun
  if [ "$side" = a ]; then ns=$OSK_NS_A; tun=$OSK_TUN_A; else ns=$OSK_NS_B; tun=$OSK_TUN_B; fi
  echo "engine $side runs in namespace $ns"
  OSKAVEL_RUN_DIR="$OSK_WORK/run-$side" osk_ctl show "$tun" || fail_with "engine $side did not answer"
}

say "two namespaces joined by a veth pair: $OSK_NS_A ($OSK_UNDER_A) <-> $OSK_NS_B ($OSK_UNDER_B)"
osk_ns_up
osk_keys
say "starting both engines (they watch this script and end with it)"
osk_start a --log error --parent $$ || fail_with "engine a did not start"
osk_start b --log error --parent $$ || fail_with "engine b did not start"
cat "$OSK_WORK/engine-a.err" "$OSK_WORK/engine-b.err" | grep "ready" | indent
say "configuring both sides over their control sockets: keys, peer, junk train, signature datagrams,"
echo "   random prefixes, header ranges, header protection, content padding, random trailers"
osk_configure a >/dev/null || fail_with "engine a refused its configuration"
osk_configure b >/dev/null || fail_with "engine b refused its configuration"
osk_addresses

say "ping through the tunnel, IPv4: $OSK_IN_A -> $OSK_IN_B"
step ip netns exec "$OSK_NS_A" ping -c 10 -i 0.2 -W 2 -w 15 "$OSK_IN_B" || fail_with "no IPv4 reply through the tunnel"
tail -n 2 "$OSK_WORK/step" | indent
say "ping through the tunnel, IPv6: $OSK_IN6_A -> $OSK_IN6_B"
step ip netns exec "$OSK_NS_A" ping -6 -c 5 -i 0.2 -W 2 -w 10 "$OSK_IN6_B" || fail_with "no IPv6 reply through the tunnel"
tail -n 2 "$OSK_WORK/step" | indent

say "5-second TCP throughput test through the tunnel (iperf3, $OSK_IN_A -> $OSK_IN_B)"
ip netns exec "$OSK_NS_B" timeout 30 iperf3 -s -1 -B "$OSK_IN_B" >/dev/null 2>&1 &
iperf_pid=$!
for _ in $(seq 1 50); do
  ip netns exec "$OSK_NS_B" ss -ltn 2>/dev/null | grep -q ":5201 " && break
  sleep 0.1
done
step ip netns exec "$OSK_NS_A" timeout 30 iperf3 -c "$OSK_IN_B" -t 5 -f m ||
  fail_with "iperf3 failed: $(tail -n 1 "$OSK_WORK/step")"
wait "$iperf_pid" 2>/dev/null || true
iperf_pid=""
grep -E "sender|receiver" "$OSK_WORK/step" | awk '{printf "%-8s %s %s in %s s, %s %s\n", $NF, $5, $6, substr($3, index($3, "-") + 1), $7, $8}' | indent

for side in a b; do
  say "status of engine $side"
  show_status "$side" | indent
done

say "what crossed the underlay link $OSK_VETH_A in $OSK_NS_A (the tunnel's UDP datagrams)"
ip -n "$OSK_NS_A" -s link show "$OSK_VETH_A" | awk '/RX:|TX:/ {getline v; split(v, f, " "); printf "%s %s bytes in %s packets\n", $1, f[1], f[2]}' | indent
