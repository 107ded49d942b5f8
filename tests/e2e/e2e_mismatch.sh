#!/usr/bin/env bash
# Engines whose obfuscation settings differ in one respect carry nothing; identical settings do.
. "$(dirname "$0")/lib.sh"

osk_ns_up
osk_keys

# Nothing from the other side was taken: not a byte received.
nothing_taken() { osk_get "$1" | grep -q -x 'rx_bytes=0'; }
no_handshake() { osk_get "$1" | grep -q -x 'last_handshake_time_sec=0'; }

# run_case NAME EXPECT [device lines for side b, applied after the shared profile]
# EXPECT: pass; none (neither side takes a datagram of the other); nohandshake (initiations are
# taken, no handshake completes); nodata (the handshake may complete, data does not pass).
run_case() {
  local name=$1 expect=$2 extra="$OSK_WORK/extra-b"
  printf '%s' "${3:-}" >"$extra"
  osk_start a --log info --parent $$
  osk_start b --log info --parent $$
  osk_configure a >/dev/null
  osk_configure b "$extra" >/dev/null
  osk_addresses
  if [ "$expect" = pass ]; then
    check "$name: traffic flows" ping_ok "$OSK_NS_A" "$OSK_IN_B" 3
  else
    check "$name: nothing gets through" \
      bash -c "! ip netns exec '$OSK_NS_A' ping -c 3 -i 0.3 -W 1 -w 3 '$OSK_IN_B' >/dev/null 2>&1"
    if [ "$expect" = none ]; then
      check "$name: a took nothing from b" nothing_taken a
      check "$name: b took nothing from a" nothing_taken b
    elif [ "$expect" = nohandshake ]; then
      check "$name: no handshake on a" no_handshake a
      check "$name: no handshake on b" no_handshake b
    fi
  fi
  osk_stop_engine a
  osk_stop_engine b
}

while IFS='|' read -r name expect lines; do
  run_case "$name" "$expect" "$(printf '%b' "$lines")" </dev/null
done <<CASES
identical settings|pass|
different header protection key|none|header_protection_key=$(osk_ctl genpsk | osk_ctl hex)\n
different initiation header range|none|h1=1137000000-1137999999\n
different transport header range|nodata|h4=4018000000-4018999999\n
different initiation prefix|none|s1=33\n
different response prefix|nohandshake|s2=41\n
CASES
