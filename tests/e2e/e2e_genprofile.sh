#!/usr/bin/env bash
# Two engines configured with one profile from `oskavelctl genprofile` pass traffic, for every --like
# (a fresh handshake each time: setconf replaces the peer); two different profiles do not.
# The profiles hold a header protection key: they are written to files of the scratch dir, never printed.
. "$(dirname "$0")/lib.sh"
[ -x "$OSKAVEL_BIN/oskavelctl" ] || { echo "FAIL: no oskavelctl at $OSKAVEL_BIN"; exit 1; }

osk_ns_up
osk_keys
osk_start a --log info --parent $$
osk_start b --log info --parent $$
osk_addresses

# conf_with SIDE PROFILE: the side's file: the profile's [device] block, the side's key and port, the peer.
conf_with() {
  local side=$1 profile=$2 f
  f="$OSK_WORK/$(tun_of "$side")-$(basename "$profile" .profile).conf"
  {
    cat "$profile"
    side_lines "$side"
  } >"$f"
  chmod 600 "$f"
  echo "$f"
}

setconf() {
  local side=$1 file=$2
  OSKAVEL_RUN_DIR="$OSK_WORK/run-$side" timeout 10 ip netns exec "$(ns_of "$side")" \
    "$OSKAVEL_BIN/oskavelctl" setconf "$(tun_of "$side")" "$file"
}

# in_force SIDE PROFILE: every header range and prefix of the profile is what the engine reports.
in_force() {
  local side=$1 profile=$2 key got want
  got=$(osk_get "$1")
  for key in s1 s2 s3 s4 h1 h2 h3 h4 jc; do
    want=$(sed -n "s/^$key = //p" "$profile")
    grep -q -x "$key=$want" <<<"$got" || return 1
  done
}

# profile NAME ARGS...: a new profile in the scratch dir (readable by root only).
profile() {
  local f="$OSK_WORK/$1.profile"; shift
  (umask 077 && osk_ctl genprofile "$@" >"$f")
  echo "$f"
}

for like in tls quic dns none; do
  args=(--like "$like")
  [ "$like" != none ] || args+=(--no-header-protection)
  p=$(profile "$like" "${args[@]}")
  check "$like: setconf a" setconf a "$(conf_with a "$p")"
  check "$like: setconf b" setconf b "$(conf_with b "$p")"
  check "$like: a has the profile in force" in_force a "$p"
  check "$like: b has the profile in force" in_force b "$p"
  check "$like: IPv4 ping a -> b through a new handshake" ping_ok "$OSK_NS_A" "$OSK_IN_B" 3
done

# Two profiles: the handshake cannot complete.
p1=$(profile one --like quic)
p2=$(profile two --like quic)
check "different profiles: setconf a" setconf a "$(conf_with a "$p1")"
check "different profiles: setconf b" setconf b "$(conf_with b "$p2")"
check "different profiles: no ping gets through" bash -c "! ip netns exec '$OSK_NS_A' ping -c 2 -i 0.5 -W 1 -w 3 '$OSK_IN_B' >/dev/null 2>&1"
check "the engines' logs hold no header protection key" bash -c "! grep -q -i -F -f <(sed -n 's/^header_protection_key = //p' '$OSK_WORK'/*.profile) '$OSK_WORK'/engine-*.log"
