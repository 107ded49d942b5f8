#!/usr/bin/env bash
# Engines whose obfuscation settings differ carry nothing: each case changes one setting on side b.
. "$(dirname "$0")/e2e_lib.sh"

osk_ns_up
osk_keys
osk_start a --log info --parent $$
osk_start b --log info --parent $$
osk_configure a >/dev/null
osk_configure b >/dev/null
osk_addresses
check "matching settings carry traffic" ping_ok "$OSK_NS_A" "$OSK_IN_B" 3

# header_protection_key differs: every datagram is unreadable to the other side.
osk_ctl genpsk | osk_ctl hex >"$OSK_WORK/other.hp"
printf 'header_protection_key=%s\n' "$(cat "$OSK_WORK/other.hp")" | osk_set b >/dev/null
printf 'public_key=%s\nupdate_only=true\n' "$(cat "$OSK_WORK/a.pub")" | osk_set b >/dev/null || true
# Drop the sessions so a new handshake must happen under the mismatched settings.
printf 'replace_peers=true\n' | osk_set a >/dev/null
osk_configure a >/dev/null
check "different header protection keys carry nothing" bash -c "! ip netns exec '$OSK_NS_A' ping -c 3 -i 0.3 -W 1 -w 4 '$OSK_IN_B' >/dev/null 2>&1"

# Header ranges differ (protection keys equal again).
printf 'header_protection_key=%s\nh4=4018000000-4018999999\nh1=1137000000-1137999999\n' "$(cat "$OSK_WORK/hp.key")" | osk_set b >/dev/null
printf 'replace_peers=true\n' | osk_set a >/dev/null
osk_configure a >/dev/null
check "different header ranges carry nothing" bash -c "! ip netns exec '$OSK_NS_A' ping -c 3 -i 0.3 -W 1 -w 4 '$OSK_IN_B' >/dev/null 2>&1"
