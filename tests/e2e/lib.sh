# Shared set-up for the end-to-end tests: root check, tool check, library, teardown, assertions.
# shellcheck shell=bash
set -euo pipefail
: "${OSKAVEL_ROOT:=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
: "${OSKAVEL_BIN:=$OSKAVEL_ROOT/build/bin}"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: end-to-end tests need root (network namespaces, TUN devices)"
  exit 77
fi
if [ ! -c /dev/net/tun ]; then
  echo "SKIP: /dev/net/tun is missing"
  exit 77
fi
for tool in ip ping; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/test.sh installs it)"; exit 1; }
done
[ -x "$OSKAVEL_BIN/oskavel-engine" ] || { echo "FAIL: no engine at $OSKAVEL_BIN/oskavel-engine"; exit 1; }

# shellcheck source=../../scripts/netns-lib.sh
. "$OSKAVEL_ROOT/scripts/netns-lib.sh"

E2E_FAILS=0
e2e_dump() {
  local side
  for side in a b; do
    [ -n "$OSK_WORK" ] && [ -f "$OSK_WORK/engine-$side.err" ] || continue
    echo "--- engine $side stderr"; tail -n 20 "$OSK_WORK/engine-$side.err"
    echo "--- engine $side log"; tail -n 40 "$OSK_WORK/engine-$side.log"
  done
}
# The command that stopped the script, for the report (functions inherit the trap: set -E).
E2E_STOPPED_AT=""
set -E
trap 'E2E_STOPPED_AT=$BASH_COMMAND' ERR
e2e_finish() {
  local rc=$?
  set +e  # the teardown runs to its end whatever fails in it
  trap - ERR
  # A reader that went away must not cut the teardown short.
  trap '' PIPE
  # Standard error: standard output may be redirected where the script stopped.
  if [ "$rc" -ne 0 ]; then echo "FAIL: stopped at '$E2E_STOPPED_AT' with status $rc" >&2; fi
  if [ "$rc" -ne 0 ] || [ "$E2E_FAILS" -ne 0 ]; then e2e_dump >&2; fi
  osk_teardown
  if [ "$E2E_FAILS" -ne 0 ]; then exit 1; fi
  exit "$rc"
}
trap e2e_finish EXIT

ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; E2E_FAILS=$((E2E_FAILS + 1)); }
check() { local what=$1; shift; if "$@"; then ok "$what"; else fail "$what"; fi; }

tun_of() { if [ "$1" = a ]; then echo "$OSK_TUN_A"; else echo "$OSK_TUN_B"; fi; }
ns_of() { if [ "$1" = a ]; then echo "$OSK_NS_A"; else echo "$OSK_NS_B"; fi; }

# Engines that `oskavelctl up` started are not the script's children: ended by the pid up recorded.
end_up_engines() {
  local side pid
  for side in a b; do
    [ -n "$OSK_WORK" ] && [ -f "$OSK_WORK/run-$side/$(tun_of "$side").up" ] || continue
    pid=$(awk '$1 == "pid" { print $2 }' "$OSK_WORK/run-$side/$(tun_of "$side").up")
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
}

# side_lines SIDE: the side's key and port, then a [peer] block for the other side (its key, the
# shared key, its underlay endpoint and its inner IPv4 address), for a configuration file.
side_lines() {
  local side=$1 other peer_under peer_in
  if [ "$side" = a ]; then other=b; peer_under=$OSK_UNDER_B; peer_in=$OSK_IN_B
  else other=a; peer_under=$OSK_UNDER_A; peer_in=$OSK_IN_A; fi
  echo "private_key = $(cat "$OSK_WORK/$side.key")"
  echo "listen_port = $OSK_PORT"
  echo "[peer]"
  echo "public_key = $(cat "$OSK_WORK/$other.pub")"
  echo "preshared_key = $(cat "$OSK_WORK/psk")"
  echo "endpoint = $peer_under:$OSK_PORT"
  echo "allowed_ip = $peer_in/32"
}

# ping_ok NS ADDR [count]: true when at least one reply arrives within a few seconds.
ping_ok() { ip netns exec "$1" ping -c "${3:-3}" -i 0.2 -W 2 -w 6 "$2" >/dev/null 2>&1; }

# The standard pair: namespaces up, keys, both engines configured with every obfuscation feature.
e2e_pair() {
  osk_ns_up
  osk_keys
  osk_start a --log info --parent $$
  osk_start b --log info --parent $$
  osk_configure a >/dev/null
  osk_configure b >/dev/null
  osk_addresses
}
