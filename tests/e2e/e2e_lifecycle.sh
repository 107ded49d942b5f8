#!/usr/bin/env bash
# The ways an engine ends (SIGTERM, parent exit, adapter deleted) and the control channel's rules.
. "$(dirname "$0")/e2e_lib.sh"

adapter_gone() { ! ip -n "$1" link show "$2" >/dev/null 2>&1; }
socket_gone() { [ ! -e "$OSK_WORK/run-$1/$2.sock" ]; }

osk_ns_up
osk_keys

# SIGTERM: orderly shutdown, status 0, adapter and socket gone.
osk_start a --log info
check "socket exists while running" test -S "$OSK_WORK/run-a/$OSK_TUN_A.sock"
rc=$(osk_stop_engine a TERM)
check "SIGTERM ends the engine with status 0 (got $rc)" test "$rc" = 0
check "adapter removed after SIGTERM" adapter_gone "$OSK_NS_A" "$OSK_TUN_A"
check "control socket removed after SIGTERM" socket_gone a "$OSK_TUN_A"

# Parent exit: a short-lived parent; the engine notices at once.
sleep 3 &
parent=$!
osk_start a --log info --parent "$parent"
kill "$parent"; wait "$parent" 2>/dev/null || true
rc=$(osk_wait_exit a)
check "parent exit ends the engine with status 0 (got $rc)" test "$rc" = 0
check "parent-closed line printed" grep -q "родительский процесс закрылся — снимаю туннель" "$OSK_WORK/engine-a.err"
check "adapter removed after parent exit" adapter_gone "$OSK_NS_A" "$OSK_TUN_A"

# Deleting the adapter under the engine ends it.
osk_start a --log info
ip -n "$OSK_NS_A" link del "$OSK_TUN_A"
rc=$(osk_wait_exit a)
check "ip link del ends the engine with status 0 (got $rc)" test "$rc" = 0
check "control socket removed after adapter deletion" socket_gone a "$OSK_TUN_A"

# A bad request gets its errno and the engine goes on serving.
osk_start a --log info
reply=$(printf 'no_such_key=1\n' | osk_set a 2>&1 || true)
check "unknown key answered with errno=-22" grep -q "errno=-22" <<<"$reply"
reply=$(printf 'listen_port=notaport\n' | osk_set a 2>&1 || true)
check "bad listen_port answered with errno=-22" grep -q "errno=-22" <<<"$reply"
check "engine still answers get after bad requests" bash -c "OSKAVEL_RUN_DIR='$OSK_WORK/run-a' '$OSKAVEL_BIN/oskavelctl' get '$OSK_TUN_A' | grep -q '^errno=0'"

# A client that is neither root nor the engine's user is refused.
if id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null; then
  chmod 755 "$OSK_WORK"
  out=$(OSKAVEL_RUN_DIR="$OSK_WORK/run-a" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    "$OSKAVEL_BIN/oskavelctl" get "$OSK_TUN_A" 2>&1 || true)
  chmod 700 "$OSK_WORK"
  check "non-root client gets no configuration" bash -c "! grep -q '^errno=0' <<<'$out'"
else
  echo "note: no 'nobody' user or setpriv; non-root refusal not exercised here"
fi
rc=$(osk_stop_engine a INT)
check "SIGINT ends the engine with status 0 (got $rc)" test "$rc" = 0
