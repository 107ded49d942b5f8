#!/usr/bin/env bash
# Engines whose obfuscation settings differ in one respect carry nothing; identical settings do.
. "$(dirname "$0")/lib.sh"

osk_ns_up
osk_keys

# run_case NAME EXPECT(pass|none) [device lines for side b, applied after the shared profile]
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
    check "$name: nothing gets through" bash -c "! ip netns exec '$OSK_NS_A' ping -c 3 -i 0.3 -W 1 -w 4 '$OSK_IN_B' >/dev/null 2>&1"
  fi
  osk_stop_engine a >/dev/null
  osk_stop_engine b >/dev/null
}

run_case "identical settings" pass
run_case "different header protection key" none "header_protection_key=$(osk_ctl genpsk | osk_ctl hex)
"
run_case "different header ranges" none "h1=1137000000-1137999999
h4=4018000000-4018999999
"
run_case "different initiation prefix" none "s1=33
"
