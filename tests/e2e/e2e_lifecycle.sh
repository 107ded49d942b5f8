#!/usr/bin/env bash
# The ways an engine starts, fails to start and ends, and the control channel's rules.
. "$(dirname "$0")/lib.sh"

adapter_gone() { ! ip -n "$OSK_NS_A" link show "$OSK_TUN_A" >/dev/null 2>&1; }
adapter_there() { ip -n "$OSK_NS_A" link show "$OSK_TUN_A" >/dev/null 2>&1; }
socket_gone() { [ ! -e "$OSK_WORK/run-a/$OSK_TUN_A.sock" ]; }
err_has() { grep -q -F -- "$1" "$OSK_WORK/engine-a.err"; }
err_lacks() { ! grep -q -F -- "$1" "$OSK_WORK/engine-a.err"; }
ready_line="oskavel-engine ready: адаптер $OSK_TUN_A, обёртка 1.0.0, ядро 3.1.20260814"
parent_line="родительский процесс закрылся — снимаю туннель"
no_parent_line="номер родителя не передан — сторож выключен"

# after_exit WHAT: the engine ended with status 0 and left nothing behind.
after_exit() {
  check "$1: status 0 (got $OSK_RC)" test "$OSK_RC" = 0
  check "$1: adapter removed" adapter_gone
  check "$1: control socket removed" socket_gone
}

osk_ns_up

# Start-up failures: usage, an adapter that cannot be made, a control socket that is taken.
rc=0; out=$("$OSKAVEL_BIN/oskavel-engine" 2>&1) || rc=$?
check "no arguments: usage line and status 1 (got $rc)" \
  test "$rc" = 1 -a "$out" = "использование: oskavel-engine <имя-адаптера> [--log info|error|silent] [--parent <pid>]"
rc=0; out=$(OSKAVEL_RUN_DIR="$OSK_WORK/run-a" ip netns exec "$OSK_NS_A" timeout 10 \
  "$OSKAVEL_BIN/oskavel-engine" osk-name-far-too-long-for-linux 2>&1) || rc=$?
check "adapter name the kernel refuses: status 1 (got $rc)" test "$rc" = 1
check "adapter failure line" grep -q "^не удалось создать адаптер osk-name-far-too-long-for-linux: " <<<"$out"

osk_start a
check "ready line" err_has "$ready_line"
check "watchdog notice without --parent" err_has "$no_parent_line"
check "control socket is there while running" test -S "$OSK_WORK/run-a/$OSK_TUN_A.sock"
# Same control directory from the other namespace: the adapter can be made, the socket not.
rc=0; out=$(OSKAVEL_RUN_DIR="$OSK_WORK/run-a" ip netns exec "$OSK_NS_B" timeout 10 \
  "$OSKAVEL_BIN/oskavel-engine" "$OSK_TUN_A" 2>&1) || rc=$?
check "control socket taken: status 1 (got $rc)" test "$rc" = 1
check "control socket failure line" grep -q "^не удалось открыть канал управления: " <<<"$out"
check "control socket failure removes its adapter" bash -c "! ip -n '$OSK_NS_B' link show '$OSK_TUN_A' >/dev/null 2>&1"
served() { osk_get a >/dev/null; }
check "the running engine keeps its socket" served

# Bad requests get their errno; the engine goes on serving.
port_before=$(osk_get a | grep '^listen_port=' || true)
while IFS='|' read -r what request want; do
  reply=$(printf '%b' "$request" | osk_set a 2>&1 || true)
  check "$what answered with errno=$want" grep -q -x "errno=$want" <<<"$reply"
done <<'CASES'
unknown device key|no_such_key=1\n|-22
listen_port that is no number|listen_port=notaport\n|-22
private_key of the wrong length|private_key=abcd\n|-22
allowed_ip before any peer|allowed_ip=198.18.1.0/24\n|-22
CASES
get_a=$(osk_get a 2>&1 || true)
check "engine still answers get after bad requests" grep -q -x "errno=0" <<<"$get_a"
check "no setting was taken from the bad requests" \
  bash -c "grep -q -x -F '$port_before' <<<'$get_a' && ! grep -q '^private_key=' <<<'$get_a'"

# A client that is neither root nor the engine's user is refused: first by the directory and
# socket modes, and with those opened up, by the peer credential check.
if id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null; then
  # A copy nobody can run wherever the build tree lives.
  install -m 755 "$OSKAVEL_BIN/oskavelctl" "$OSK_WORK/oskavelctl"
  as_nobody() {
    OSKAVEL_RUN_DIR="$OSK_WORK/run-a" timeout 10 setpriv --reuid=nobody --regid=nogroup --clear-groups \
      "$OSK_WORK/oskavelctl" "$@" 2>&1 || true
  }
  chmod 711 "$OSK_WORK"
  key=$(as_nobody genkey)
  check "the client runs as nobody" test "${#key}" = 44
  out=$(as_nobody get "$OSK_TUN_A")
  check "non-root client stopped by the directory mode" bash -c "grep -q -i 'permission denied' <<<'$out' && ! grep -q '^errno=' <<<'$out'"
  chmod 711 "$OSK_WORK/run-a"
  chmod 666 "$OSK_WORK/run-a/$OSK_TUN_A.sock"
  out=$(as_nobody get "$OSK_TUN_A")
  # Closed unserved: the client sees the end of the stream or a broken pipe, never a reply.
  check "non-root client refused by the credential check" \
    bash -c "grep -q -E 'closed the connection|broken pipe|connection reset' <<<'$out' && ! grep -q '^errno=' <<<'$out'"
  chmod 700 "$OSK_WORK" "$OSK_WORK/run-a"
  check "root is still served" served
else
  fail "non-root refusal needs the user nobody and setpriv"
fi

# Signals (the terminal's hang-up counts as terminate): each ends the engine in order, without
# a line of its own. The engine of the checks above takes the first.
for sig in TERM INT HUP; do
  [ -n "$OSK_PID_A" ] || osk_start a
  osk_stop_engine a "$sig"
  after_exit "SIG$sig"
  check "SIG$sig: no parent-closed line" err_lacks "$parent_line"
done

# The log level: verbose shows DEBUG lines; silent shows nothing at all.
osk_start a --log info
osk_stop_engine a TERM
check "--log info: DEBUG lines in the log" grep -q "^DEBUG: ($OSK_TUN_A) .* Device closed" "$OSK_WORK/engine-a.log"
osk_start a --log SILENT
osk_stop_engine a TERM
check "--log SILENT: empty log" test ! -s "$OSK_WORK/engine-a.log"

# The parent ends while the engine runs.
sleep 30 &
parent=$!
osk_start a --parent "$parent"
check "watchdog on with --parent: no notice" err_lacks "$no_parent_line"
kill "$parent"; wait "$parent" 2>/dev/null || true
osk_wait_exit a
after_exit "parent exit"
check "parent exit: parent-closed line" err_has "$parent_line"

# A parent that does not exist: the open failure, then the same shutdown.
sleep 0 & gone=$!; wait "$gone"
osk_start a --parent "$gone"
osk_wait_exit a
after_exit "missing parent"
check "missing parent: open failure line" err_has "не открыл родительский процесс $gone: "
check "missing parent: parent-closed line" err_has "$parent_line"

# Deleting the adapter under the engine: the device closes itself, quietly.
osk_start a
ip -n "$OSK_NS_A" link del "$OSK_TUN_A"
osk_wait_exit a
after_exit "ip link del"
check "ip link del: no parent-closed line" err_lacks "$parent_line"
