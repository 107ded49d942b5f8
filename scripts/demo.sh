#!/usr/bin/env bash
# Two engines in two network namespaces, an obfuscated tunnel between them, ping and a TCP
# throughput test through it. Installs what it needs, builds, cleans up after itself (also on Ctrl+C).
set -euo pipefail
OSKAVEL_ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=common.sh
. "$OSKAVEL_ROOT/scripts/common.sh"
oskavel_need_root "$@"
cd "$OSKAVEL_ROOT"

oskavel_install "${OSKAVEL_BUILD_PACKAGES[@]}" iproute2 iputils-ping iperf3 procps
echo "== building"
oskavel_build build -DCMAKE_BUILD_TYPE=Release -DOSKAVEL_BENCH=OFF >/dev/null

# shellcheck source=netns-lib.sh
. "$OSKAVEL_ROOT/scripts/netns-lib.sh"
trap osk_teardown EXIT
trap 'echo; echo "interrupted"; exit 130' INT TERM

echo "== two namespaces joined by a veth pair: $OSK_NS_A ($OSK_UNDER_A) <-> $OSK_NS_B ($OSK_UNDER_B)"
osk_ns_up
osk_keys
echo "== starting both engines"
osk_start a --log error --parent $$
osk_start b --log error --parent $$
echo "== configuring: junk train, signature datagrams, random prefixes, header ranges, header protection,"
echo "   content padding, random trailers"
osk_configure a >/dev/null
osk_configure b >/dev/null
osk_addresses

echo "== ping through the tunnel ($OSK_IN_A -> $OSK_IN_B)"
ip netns exec "$OSK_NS_A" ping -c 5 -i 0.2 -W 2 "$OSK_IN_B" | tail -n 3
echo "== ping over IPv6 inside the tunnel ($OSK_IN6_A -> $OSK_IN6_B)"
ip netns exec "$OSK_NS_A" ping -6 -c 3 -i 0.2 -W 2 "$OSK_IN6_B" | tail -n 2

for side in a b; do
  echo "== status of engine $side (private keys left out)"
  osk_get_public "$side" | sed 's/^/   /'
done

echo "== 5-second TCP throughput test through the tunnel (iperf3)"
ip netns exec "$OSK_NS_B" iperf3 -s -1 -B "$OSK_IN_B" >/dev/null 2>&1 &
iperf_pid=$!
sleep 0.5
ip netns exec "$OSK_NS_A" iperf3 -c "$OSK_IN_B" -t 5 -f m | grep -E "sender|receiver" | sed 's/^/   /'
wait "$iperf_pid" 2>/dev/null || true

echo "== what the underlay carried (sizes of the first datagrams on $OSK_VETH_B are not fixed)"
ip -n "$OSK_NS_B" -s link show "$OSK_VETH_B" | sed -n '3,6p' | sed 's/^/   /'
echo "== done; tearing down"
