#!/usr/bin/env bash
# The Windows engine's entry point under Wine: usage, a missing wintun.dll or a function of it,
# Ctrl+C, SIGTERM and the parent watchdog, with the exact Russian status lines as bytes on a pipe.
. "$(dirname "$0")/windows_lib.sh"

win_up
A=oskwe0
E="$WIN_DIR/engine/oskavel-engine.exe"

# No adapter name: the usage line alone, status 1.
rc=0
win_run "$E" </dev/null >"$OSK_WORK/out" 2>"$OSK_WORK/err" || rc=$?
printf 'использование: oskavel-engine <имя-адаптера> [--log info|error|silent] [--parent <pid>]\n' >"$OSK_WORK/want"
check "usage line without arguments, status 1 (got $rc)" test "$rc" = 1
check "usage line is the exact UTF-8 bytes" cmp -s "$OSK_WORK/err" "$OSK_WORK/want"

# No wintun.dll next to the exe: the three nested texts, status 1, nothing else.
rc=0
win_run "$WIN_DIR/nodll/oskavel-engine.exe" "$A" </dev/null >"$OSK_WORK/out" 2>"$OSK_WORK/err" || rc=$?
check "missing wintun.dll: status 1 (got $rc)" test "$rc" = 1
check "missing wintun.dll: nested messages" grep -q -E \
  "^не удалось создать адаптер $A: Error creating interface: Error loading wintun(\.dll)? DLL: Unable to load library: .+$" \
  "$OSK_WORK/err"
check "missing wintun.dll: one line only" test "$(wc -l <"$OSK_WORK/err")" = 1
echo "  $(cat "$OSK_WORK/err")"

win_driver_start

# An adapter library lacking any one function the engine uses: the creation failure naming it,
# status 1, and no adapter made (so none left behind).
for fn in WintunCreateAdapter WintunCloseAdapter WintunStartSession WintunEndSession WintunGetReadWaitEvent \
  WintunReceivePacket WintunReleaseReceivePacket WintunAllocateSendPacket WintunSendPacket WintunSetLogger; do
  mkdir -p "$WIN_DIR/no-$fn"
  cp "$OSKAVEL_WIN_BUILD/bin/oskavel-engine.exe" "$WIN_DIR/no-$fn/"
  cp "$OSKAVEL_WIN_BUILD/tests/tun/wintun_no_$fn.dll" "$WIN_DIR/no-$fn/wintun.dll"
  rc=0
  # Bounded: an engine that stops itself may hang under Wine instead of exiting (124 then).
  OSKAVEL_WINTUN_TEST_PORT=$WIN_CHANNEL timeout -k 5 20 ip netns exec "$WIN_NS" wine \
    "$WIN_DIR/no-$fn/oskavel-engine.exe" "$A" </dev/null >"$OSK_WORK/out" 2>"$OSK_WORK/err" || rc=$?
  check "no $fn: status 1 (got $rc)" test "$rc" = 1
  check "no $fn: the creation failure naming it, one line" test "$(grep -c -E \
    "^не удалось создать адаптер $A: Error creating interface: Error getting $fn address: .+$" "$OSK_WORK/err")" = 1
  check "no $fn: nothing else on standard error" test "$(wc -l <"$OSK_WORK/err")" = 1
done
echo "  $(cat "$OSK_WORK/err")"
check "a library lacking a function: no adapter was made" test "$(win_ask wait A)" = "timeout A"

# Ctrl+C: SIGINT reaches a Wine process as CTRL_C_EVENT. Orderly shutdown, status 0, adapter removed.
win_engine_start "$A"
check "ready line" grep -q -x "oskavel-engine ready: адаптер $A, обёртка 1.0.0, ядро 3.1.20260814" \
  "$OSK_WORK/win-engine.err"
check "watchdog off without --parent" grep -q -x "номер родителя не передан — сторож выключен" \
  "$OSK_WORK/win-engine.err"
check "no carriage returns on a pipe" bash -c "! grep -q $'\r' '$OSK_WORK/win-engine.err'"
check "adapter created through the stand-in" test "$(win_ask wait A)" = "seen A"
kill -INT "$WIN_ENGINE_PID"
win_wait_exit "$WIN_ENGINE_PID"; WIN_ENGINE_PID=""
check "Ctrl+C: status 0 (got $WIN_RC)" test "$WIN_RC" = 0
check "Ctrl+C: adapter closed" test "$(win_ask wait C)" = "seen C"
check "Ctrl+C: no parent line" bash -c "! grep -q 'родительский процесс закрылся' '$OSK_WORK/win-engine.err'"
# Beside the adapter library's own lines (stamped with the date): the ready line and the notice only.
check "Ctrl+C: no other line of the engine's own" \
  test "$(grep -c -v -E '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ' "$OSK_WORK/win-engine.err")" = 2

# The control pipe cannot be made (a name that cannot name a pipe): its line, status 1, and the
# adapter made before is removed again.
rc=0
OSKAVEL_WINTUN_TEST_PORT=$WIN_CHANNEL win_run "$E" "x/y" </dev/null >"$OSK_WORK/out" 2>"$OSK_WORK/err" || rc=$?
check "control pipe fails: status 1 (got $rc)" test "$rc" = 1
check "control pipe fails: its line" grep -q -E "^не удалось открыть канал управления: .+$" "$OSK_WORK/err"
check "control pipe fails: no ready line" bash -c "! grep -q 'oskavel-engine ready' '$OSK_WORK/err'"
check "control pipe fails: adapter removed" test "$(win_ask wait C)" = "seen C"

# The adapter failing while the engine runs (its reads fail with ERROR_GEN_FAILURE, 31): the device
# closes itself, the four-way wait returns without a line, status 0.
win_engine_start "${A}f"
check "adapter made to fail" test "$(win_ask fail 31)" = "failing 31"
win_wait_exit "$WIN_ENGINE_PID"; WIN_ENGINE_PID=""
check "adapter failed: status 0 (got $WIN_RC)" test "$WIN_RC" = 0
check "adapter failed: the read failure logged" grep -q "Failed to read packet from TUN device: " "$OSK_WORK/win-engine.log"
check "adapter failed: no line of the entry point's own" \
  test "$(grep -c -v -E '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ' "$OSK_WORK/win-engine.err")" = 2

# SIGTERM: Wine ends a Windows process at once (status 143) and raises no console event, so the
# terminate path (console close, log-off, shutdown) cannot be shown here; its mapping and the
# handler holding the process are covered by the platform's unit tests.
win_engine_start "${A}t"
kill -TERM "$WIN_ENGINE_PID"
win_wait_exit "$WIN_ENGINE_PID"; WIN_ENGINE_PID=""
case "$WIN_RC" in
  143) ok "SIGTERM: Wine killed the engine without a console event (status 143), as stated" ;;
  0) ok "SIGTERM: this Wine delivered a console event; orderly shutdown with status 0" ;;
  *) fail "SIGTERM: status $WIN_RC" ;;
esac

# --parent naming no process: the open failure, then the parent line, then status 0.
win_engine_start "${A}p" --parent 999999 || true
win_wait_exit "$WIN_ENGINE_PID"; WIN_ENGINE_PID=""
check "parent cannot be opened: status 0 (got $WIN_RC)" test "$WIN_RC" = 0
check "parent cannot be opened: its line" grep -q -E "^не открыл родительский процесс 999999: OpenProcess: .+$" \
  "$OSK_WORK/win-engine.err"
check "parent cannot be opened: then the parent line" grep -q -x "родительский процесс закрылся — снимаю туннель" \
  "$OSK_WORK/win-engine.err"

# The parent watchdog: the driver is the parent; when it ends, the engine takes the tunnel down.
parent=$(win_ask pid)
win_engine_start "${A}w" --parent "$parent" --log info
check "watchdog on: no notice" bash -c "! grep -q 'сторож выключен' '$OSK_WORK/win-engine.err'"
echo quit >&"${WINDRV[1]}"
win_wait_exit "$WIN_DRIVER_PID"; WIN_DRIVER_PID=""
win_wait_exit "$WIN_ENGINE_PID"; WIN_ENGINE_PID=""
check "parent ended: status 0 (got $WIN_RC)" test "$WIN_RC" = 0
check "parent ended: its line" grep -q -x "родительский процесс закрылся — снимаю туннель" "$OSK_WORK/win-engine.err"
check "parent ended: the device closed (log)" grep -q "Device closed" "$OSK_WORK/win-engine.log"
