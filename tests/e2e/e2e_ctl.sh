#!/usr/bin/env bash
# The control tool brings a two-engine obfuscated tunnel up from two configuration files,
# shows it, changes it with syncconf and takes it down, leaving nothing behind but the engines'
# logs; a killed engine and a stale socket are cleaned up; an up interrupted after any of its
# steps undoes them all.
. "$(dirname "$0")/lib.sh"
[ -x "$OSKAVEL_BIN/oskavelctl" ] || { echo "FAIL: no oskavelctl at $OSKAVEL_BIN"; exit 1; }

ctl_in() { local side=$1 ns; shift; if [ "$side" = a ]; then ns=$OSK_NS_A; else ns=$OSK_NS_B; fi
  OSKAVEL_RUN_DIR="$OSK_WORK/run-$side" timeout 30 ip netns exec "$ns" "$OSKAVEL_BIN/oskavelctl" "$@"; }

trap 'rc=$?; end_up_engines; (exit $rc); e2e_finish' EXIT

osk_ns_up
osk_keys

# write_conf SIDE KEEPALIVE: the side's configuration file, named after its adapter.
write_conf() {
  local side=$1 keepalive=$2 other in in6 peer_under peer_in peer_in6 f
  if [ "$side" = a ]; then other=b; in=$OSK_IN_A; in6=$OSK_IN6_A; peer_under=$OSK_UNDER_B; peer_in=$OSK_IN_B; peer_in6=$OSK_IN6_B
  else other=a; in=$OSK_IN_B; in6=$OSK_IN6_B; peer_under=$OSK_UNDER_A; peer_in=$OSK_IN_A; peer_in6=$OSK_IN6_A; fi
  f="$OSK_WORK/$(tun_of "$side").conf"
  {
    echo "[device]"
    echo "private_key = $(cat "$OSK_WORK/$side.key")"
    echo "listen_port = $OSK_PORT"
    echo "address = $in/24, $in6/64"
    echo "mtu = 1380"
    osk_obf_lines | sed 's/=/ = /'
    echo
    echo "[peer]"
    echo "public_key = $(cat "$OSK_WORK/$other.pub")"
    echo "preshared_key = $(cat "$OSK_WORK/psk")"
    echo "endpoint = $peer_under:$OSK_PORT"
    echo "allowed_ip = $peer_in/32, $peer_in6/128"
    echo "allowed_ip = 198.18.7.0/24"
    # b also routes a's underlay address: a's endpoint must keep its path outside the tunnel.
    [ "$side" = b ] && echo "allowed_ip = $OSK_UNDER_A/32"
    echo "persistent_keepalive_interval = $keepalive"
  } >"$f"
  chmod 600 "$f"
  echo "$f"
}

conf_a=$(write_conf a 15)
conf_b=$(write_conf b 15)
check "up a" ctl_in a up "$conf_a"
check "up b" ctl_in b up "$conf_b"
check "IPv4 ping a -> b" ping_ok "$OSK_NS_A" "$OSK_IN_B" 5
check "IPv6 ping b -> a" ip netns exec "$OSK_NS_B" ping -6 -c 3 -i 0.2 -W 2 -w 6 "$OSK_IN6_A"
check "route for a peer's allowed prefix" grep -q "198.18.7.0/24 dev $OSK_TUN_A" <<<"$(ip -n "$OSK_NS_A" route show)"
check "b: the endpoint keeps its underlay route" grep -q "^$OSK_UNDER_A dev $OSK_VETH_B" <<<"$(ip -n "$OSK_NS_B" route show)"
check "up of a running adapter is refused" bash -c "! OSKAVEL_RUN_DIR='$OSK_WORK/run-a' ip netns exec '$OSK_NS_A' '$OSKAVEL_BIN/oskavelctl' up '$conf_a' 2>/dev/null"

show=$(ctl_in a show "$OSK_TUN_A")
echo "$show" | sed 's/^/   /'
check "show: the peer" grep -q "peer: $(cat "$OSK_WORK/b.pub")" <<<"$show"
check "show: a handshake" grep -q -E "latest handshake: (now|[0-9]+ seconds? ago)" <<<"$show"
check "show: traffic counted" grep -q -E "transfer: [0-9.]+ (B|KiB) received" <<<"$show"
check "show: no private key" bash -c "! grep -q -F '$(cat "$OSK_WORK/a.key")' <<<\"\$0\"" "$show"
check "show: no preshared key" bash -c "! grep -q -F '$(cat "$OSK_WORK/psk")' <<<\"\$0\"" "$show"

hs_before=$(ctl_in a show "$OSK_TUN_A" dump | awk -F'\t' 'NR == 2 { print $5 }')
conf_a2=$(write_conf a 25)
check "syncconf with a changed peer" ctl_in a syncconf "$OSK_TUN_A" "$conf_a2"
check "show: the new keepalive" grep -q "every 25 seconds" <<<"$(ctl_in a show "$OSK_TUN_A")"
hs_after=$(ctl_in a show "$OSK_TUN_A" dump | awk -F'\t' 'NR == 2 { print $5 }')
check "syncconf kept the session (handshake $hs_before -> $hs_after)" test "$hs_before" = "$hs_after"
check "IPv4 ping a -> b after syncconf" ping_ok "$OSK_NS_A" "$OSK_IN_B" 3

# A socket left by an engine that died (bound, then its process gone) beside a running tunnel.
stale="$OSK_WORK/run-a/oskstale.sock"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$stale"
show_rc=0
show_all=$(ctl_in a show 2>"$OSK_WORK/show.err") || show_rc=$?
check "show with a stale socket beside: exit 0 (got $show_rc)" test "$show_rc" -eq 0
check "show with a stale socket beside: the running tunnel" grep -q "interface: $OSK_TUN_A" <<<"$show_all"
check "show with a stale socket beside: a note on it" grep -q "oskstale has a control endpoint but no engine" "$OSK_WORK/show.err"
check "show of the stale one names it plainly" grep -q "no engine is running for adapter oskstale" <<<"$(ctl_in a show oskstale 2>&1 || true)"
check "down of a bare stale socket removes it" ctl_in a down oskstale
check "the stale socket is gone" test ! -e "$stale"

pid_a=$(awk '$1 == "pid" { print $2 }' "$OSK_WORK/run-a/$OSK_TUN_A.up")
check "down a" ctl_in a down "$conf_a"
check "a: the engine ended" bash -c "! kill -0 $pid_a 2>/dev/null"
check "a: no adapter left" bash -c "! ip -n '$OSK_NS_A' link show '$OSK_TUN_A' >/dev/null 2>&1"
check "a: no route left" bash -c "! ip -n '$OSK_NS_A' route show | grep -q '$OSK_TUN_A'"
check "a: only the engine's log is left" test "$(ls -A "$OSK_WORK/run-a")" = "$OSK_TUN_A.log"
check "a: the log holds the engine's ready line" grep -q "oskavel-engine ready" "$OSK_WORK/run-a/$OSK_TUN_A.log"

# b's engine is killed outright: down says so, and removes what it left (socket, state, the
# endpoint route outside the adapter).
pid_b=$(awk '$1 == "pid" { print $2 }' "$OSK_WORK/run-b/$OSK_TUN_B.up")
kill -KILL "$pid_b"
for _ in $(seq 50); do kill -0 "$pid_b" 2>/dev/null || break; sleep 0.1; done
check "b: a stale socket was left" test -S "$OSK_WORK/run-b/$OSK_TUN_B.sock"
down_b=$(ctl_in b down "$conf_b" 2>&1) && down_rc=0 || down_rc=$?
echo "$down_b" | sed 's/^/   /'
check "down after a killed engine: exit 0 (got $down_rc)" test "$down_rc" -eq 0
check "down after a killed engine: it says the engine was gone" grep -q "was already gone" <<<"$down_b"
check "b: only the engine's log is left" test "$(ls -A "$OSK_WORK/run-b")" = "$OSK_TUN_B.log"
check "b: no adapter left" bash -c "! ip -n '$OSK_NS_B' link show '$OSK_TUN_B' >/dev/null 2>&1"
check "b: the endpoint's extra route is gone" bash -c "! ip -n '$OSK_NS_B' route show | grep -q '^$OSK_UNDER_A '"
check "down again says it is not up" bash -c "! OSKAVEL_RUN_DIR='$OSK_WORK/run-a' ip netns exec '$OSK_NS_A' '$OSKAVEL_BIN/oskavelctl' down '$conf_a' 2>/dev/null"

# up on b, stopped after each of its steps (the tool waits at the named step for a signal, so
# nothing depends on timing), by SIGINT and SIGTERM in turn: nothing of it is left.
sig=INT
for step in engine ready setconf address link endpoint_route route; do
  pause="$OSK_WORK/pause-$step"
  OSKAVEL_CTL_TEST_PAUSE="$step:$pause" OSKAVEL_RUN_DIR="$OSK_WORK/run-b" \
    ip netns exec "$OSK_NS_B" "$OSKAVEL_BIN/oskavelctl" up "$conf_b" >"$OSK_WORK/up.out" 2>"$OSK_WORK/up.err" &
  bg=$!
  for _ in $(seq 200); do [ -s "$pause" ] && break; sleep 0.05; done
  if [ ! -s "$pause" ]; then
    fail "up did not reach step $step"; kill "$bg" 2>/dev/null || true; wait "$bg" || true; continue
  fi
  tool=$(cat "$pause")
  engine_pid=$(awk '$1 == "pid" { print $2 }' "$OSK_WORK/run-b/$OSK_TUN_B.up")
  # What the step made is there while up waits, so its absence afterwards is the undo's doing.
  case $step in
    address) there=(bash -c "ip -n '$OSK_NS_B' address show | grep -q '$OSK_IN_B/'") ;;
    endpoint_route) there=(bash -c "ip -n '$OSK_NS_B' route show | grep -q '^$OSK_UNDER_A '") ;;
    route) there=(bash -c "ip -n '$OSK_NS_B' route show | grep -q '198.18.7.0/24 dev $OSK_TUN_B'") ;;
    engine) there=(test -n "$engine_pid") ;;
    *) there=(ip -n "$OSK_NS_B" link show "$OSK_TUN_B") ;;
  esac
  check "at step $step its work is there" "${there[@]}" >/dev/null
  kill -"$sig" "$tool"
  up_rc=0; wait "$bg" || up_rc=$?
  what="up stopped by SIG$sig after $step"
  check "$what: exit non-zero (got $up_rc)" test "$up_rc" -ne 0
  check "$what: it says it undid its work" grep -q "was interrupted by SIG$sig" "$OSK_WORK/up.err"
  check "$what: the tool ended" bash -c "! kill -0 $tool 2>/dev/null"
  check "$what: the engine ended" bash -c "[ -n '$engine_pid' ] && ! kill -0 '$engine_pid' 2>/dev/null"
  check "$what: no adapter" bash -c "! ip -n '$OSK_NS_B' link show '$OSK_TUN_B' >/dev/null 2>&1"
  check "$what: no address" bash -c "! ip -n '$OSK_NS_B' address show | grep -q -e '$OSK_IN_B/' -e '$OSK_IN6_B/'"
  check "$what: no route" bash -c "! ip -n '$OSK_NS_B' route show | grep -q -e '$OSK_TUN_B' -e '^$OSK_UNDER_A '"
  check "$what: no socket or state" test ! -e "$OSK_WORK/run-b/$OSK_TUN_B.sock" -a ! -e "$OSK_WORK/run-b/$OSK_TUN_B.up"
  rm -f "$pause"
  if [ "$sig" = INT ]; then sig=TERM; else sig=INT; fi
done
# A file the engine refuses (its port is taken, which no check of the file can know): up says
# which key, keeps the engine's text beside, and leaves nothing.
ip netns exec "$OSK_NS_B" python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", int(sys.argv[1])))
open(sys.argv[2], "w").close(); time.sleep(60)' "$OSK_PORT" "$OSK_WORK/port-taken" &
holder=$!
for _ in $(seq 100); do [ -e "$OSK_WORK/port-taken" ] && break; sleep 0.05; done
bad_rc=0; bad_out=$(ctl_in b up "$conf_b" 2>&1) || bad_rc=$?
kill "$holder"; wait "$holder" 2>/dev/null || true
grep "refused" <<<"$bad_out" | sed "s|^|   |" || true
check "up on a taken port fails (got $bad_rc)" test "$bad_rc" -eq 1
check "up on a taken port names the key" grep -q "(errno=-98; listen_port: " <<<"$bad_out"
check "up on a taken port keeps the engine's text" grep -q "the engine: IPC error -98: failed to set listen_port: " <<<"$bad_out"
check "up on a taken port leaves no adapter" bash -c "! ip -n '$OSK_NS_B' link show '$OSK_TUN_B' >/dev/null 2>&1"
check "up on a taken port leaves no socket or state" test ! -e "$OSK_WORK/run-b/$OSK_TUN_B.sock" -a ! -e "$OSK_WORK/run-b/$OSK_TUN_B.up"
check "after the interruptions up still works" ctl_in b up "$conf_b"
check "and down takes it down" ctl_in b down "$conf_b"
check "b's log keeps every run's lines (down and up never cut it)" test "$(grep -c 'oskavel-engine ready' "$OSK_WORK/run-b/$OSK_TUN_B.log")" -ge 3
