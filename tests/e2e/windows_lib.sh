# The Windows engine under Wine beside the Linux test set-up (lib.sh): finds the Windows build,
# a private Wine prefix whose server runs in a network namespace of the test's own, and a test
# directory with copies of the engine (with and without the wintun.dll stand-in next to it).
# Skips (exit 77) with the reason when there is no Windows build or no Wine.
# shellcheck shell=bash
: "${OSKAVEL_WIN_BUILD:=$OSKAVEL_ROOT/build/windows}"
if [ ! -x "$OSKAVEL_WIN_BUILD/bin/oskavel-engine.exe" ]; then
  echo "SKIP: no Windows build at $OSKAVEL_WIN_BUILD (scripts/windows-test.sh makes it)"
  exit 77
fi
command -v wine >/dev/null || { echo "SKIP: wine is not installed"; exit 77; }
WIN_STANDIN="$OSKAVEL_WIN_BUILD/tests/tun/wintun.dll"
WIN_DRIVER="$OSKAVEL_WIN_BUILD/tests/e2e/oskavel-e2e-driver.exe"
[ -f "$WIN_STANDIN" ] || { echo "FAIL: the Windows build has no wintun.dll stand-in at $WIN_STANDIN"; exit 1; }
[ -f "$WIN_DRIVER" ] || { echo "FAIL: the Windows build has no $WIN_DRIVER"; exit 1; }

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# One prefix for these scripts (they run one at a time), kept between runs: making one takes seconds.
: "${OSKAVEL_E2E_WINEPREFIX:=$OSKAVEL_BIN/../e2e-wine}"
export WINEPREFIX=$OSKAVEL_E2E_WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
WIN_NS="osk-we-$OSK_ID"
WIN_DIR=""
WIN_DRIVER_PID=""
WIN_HOST_NS="osk-wh-$OSK_ID"
WIN_HOST_TUN=oskwh0
WIN_BRIDGE_PID=""
WIN_HOST_UP=0

# win_up: the namespace (loopback only), the prefix's server inside it, the test directory.
win_up() {
  OSK_WORK=$(mktemp -d /tmp/osk-work.XXXXXX)
  chmod 700 "$OSK_WORK"
  mkdir -m 700 "$OSK_WORK/run-a"
  ip netns add "$WIN_NS"
  ip -n "$WIN_NS" link set lo up
  # Sockets belong to the server: it must start in the namespace, so stop one left elsewhere.
  mkdir -p "$WINEPREFIX"
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  ip netns exec "$WIN_NS" wineserver -p </dev/null >/dev/null 2>&1
  # The first program starts the prefix's services, which keep the descriptors they inherit.
  ip netns exec "$WIN_NS" timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  WIN_DIR="$OSK_WORK/win"
  mkdir -p "$WIN_DIR/engine" "$WIN_DIR/nodll"
  cp "$OSKAVEL_WIN_BUILD/bin/oskavel-engine.exe" "$WIN_DIR/engine/"
  cp "$WIN_STANDIN" "$WIN_DIR/engine/wintun.dll"
  cp "$OSKAVEL_WIN_BUILD/bin/oskavel-engine.exe" "$WIN_DIR/nodll/"
  cp "$WIN_DRIVER" "$WIN_DIR/"
  WIN_CTL=""
  if [ -f "$OSKAVEL_WIN_BUILD/bin/oskavelctl.exe" ]; then
    cp "$OSKAVEL_WIN_BUILD/bin/oskavelctl.exe" "$WIN_DIR/"
    WIN_CTL="$WIN_DIR/oskavelctl.exe"
  fi
}

# win_run ARGS...: a Windows program in the namespace (wine execs it: same pid).
win_run() { ip netns exec "$WIN_NS" wine "$@"; }

# win_driver_start: the driver as a coprocess; WIN_CHANNEL is its channel port.
win_driver_start() {
  coproc WINDRV { exec ip netns exec "$WIN_NS" wine "$WIN_DIR/oskavel-e2e-driver.exe" 2>"$OSK_WORK/driver.err"; }
  WIN_DRIVER_PID=$WINDRV_PID
  local line
  win_driver_read line 20 || return 1
  [[ "$line" == channel\ * ]] || { echo "driver: $line" >&2; return 1; }
  WIN_CHANNEL=${line#channel }
}

# win_driver_read VAR [seconds]: one answer line of the driver.
win_driver_read() {
  local -n into=$1
  IFS= read -r -t "${2:-30}" into <&"${WINDRV[0]}" || return 1
  into=${into%$'\r'}
}

# win_ask COMMAND...: sends one command, echoes the one-line answer.
win_ask() {
  local line
  echo "$*" >&"${WINDRV[1]}"
  win_driver_read line 60 || { echo "no answer"; return 0; }
  echo "$line"
}

# win_get ADAPTER: the raw get reply, through oskavelctl.exe when the build has it, else the driver.
win_get() {
  local line
  if [ -n "$WIN_CTL" ]; then
    win_run "$WIN_CTL" get "$1" </dev/null 2>>"$OSK_WORK/ctl.err" | tr -d '\r'
    return 0
  fi
  echo "get $1" >&"${WINDRV[1]}"
  while win_driver_read line 20; do
    [ "$line" = end ] && return 0
    echo "$line"
  done
}

# win_engine_start ADAPTER [args...]: engine.exe with the stand-in, reporting to the driver's
# channel; waits for the ready line. WIN_ENGINE_PID is its (Linux) pid.
win_engine_start() {
  : >"$OSK_WORK/win-engine.log"
  : >"$OSK_WORK/win-engine.err"
  OSKAVEL_WINTUN_TEST_PORT=$WIN_CHANNEL ip netns exec "$WIN_NS" wine "$WIN_DIR/engine/oskavel-engine.exe" "$@" \
    </dev/null >>"$OSK_WORK/win-engine.log" 2>>"$OSK_WORK/win-engine.err" &
  WIN_ENGINE_PID=$!
  local i
  for i in $(seq 1 200); do
    grep -q "oskavel-engine ready" "$OSK_WORK/win-engine.err" 2>/dev/null && return 0
    kill -0 "$WIN_ENGINE_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "the Windows engine did not come up:" >&2
  cat "$OSK_WORK/win-engine.err" >&2
  return 1
}

# win_host_up: a Linux kernel as the network stack behind the Windows adapter. tun_bridge.py, in
# the prefix's namespace, answers the stand-in's channel (WIN_CHANNEL becomes its port) and carries
# the adapter's packets to and from the TUN device WIN_HOST_TUN, which moves to the namespace
# WIN_HOST_NS (loopback and that device, down: the caller gives it addresses).
win_host_up() {
  command -v python3 >/dev/null || { echo "FAIL: python3 is not installed (scripts/test.sh installs it)"; return 1; }
  ip netns add "$WIN_HOST_NS"
  WIN_HOST_UP=1
  ip -n "$WIN_HOST_NS" link set lo up
  ip netns exec "$WIN_NS" python3 "$(dirname "${BASH_SOURCE[0]}")/tun_bridge.py" "$WIN_HOST_TUN" 600 \
    </dev/null >"$OSK_WORK/bridge.out" 2>"$OSK_WORK/bridge.err" &
  WIN_BRIDGE_PID=$!
  local port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^channel \([0-9]*\)$/\1/p' "$OSK_WORK/bridge.out")
    [ -n "$port" ] && break
    kill -0 "$WIN_BRIDGE_PID" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "the bridge did not come up:" >&2; cat "$OSK_WORK/bridge.err" >&2; return 1; }
  ip -n "$WIN_NS" link set "$WIN_HOST_TUN" netns "$WIN_HOST_NS"
  WIN_CHANNEL=$port
}

# win_host_seen EVENT: waits up to 20 s for the bridge's line EVENT (e.g. "adapter").
win_host_seen() {
  for _ in $(seq 1 200); do
    grep -q -x "$1" "$OSK_WORK/bridge.out" && return 0
    sleep 0.1
  done
  return 1
}

# win_wait_exit PID: waits up to 20 s; WIN_RC is the status, "timeout" when it still runs.
win_wait_exit() {
  local pid=$1 i
  WIN_RC=timeout
  for i in $(seq 1 200); do
    if ! kill -0 "$pid" 2>/dev/null; then
      WIN_RC=0
      wait "$pid" || WIN_RC=$?
      return 0
    fi
    sleep 0.1
  done
}

# win_configure ADAPTER FILE: sends the file's key=value lines as one set; true when errno=0.
win_configure() {
  if [ -n "$WIN_CTL" ]; then
    win_run "$WIN_CTL" set "$1" "Z:$2" </dev/null >/dev/null 2>>"$OSK_WORK/ctl.err"
  else
    test "$(win_ask configure "$1" "Z:$2")" = "errno=0"
  fi
}

win_cleanup() {
  local pid
  for pid in ${WIN_ENGINE_PID:-} ${WIN_PARENT_PID:-} $WIN_DRIVER_PID $WIN_BRIDGE_PID; do
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  WIN_ENGINE_PID=""; WIN_DRIVER_PID=""; WIN_PARENT_PID=""; WIN_BRIDGE_PID=""
  wineserver -k >/dev/null 2>&1 || true
  "$OSKAVEL_ROOT/scripts/wine-reap.sh" "$WINEPREFIX"
  if [ "$WIN_HOST_UP" = 1 ]; then ip netns del "$WIN_HOST_NS" 2>/dev/null || true; fi
  WIN_HOST_UP=0
  ip netns del "$WIN_NS" 2>/dev/null || true
}
win_finish() {
  local rc=$?
  if [ "$rc" -ne 0 ] || [ "$E2E_FAILS" -ne 0 ]; then
    for f in win-engine.err win-engine.log driver.err ctl.err bridge.out bridge.err; do
      [ -n "$OSK_WORK" ] && [ -f "$OSK_WORK/$f" ] && { echo "--- $f"; tail -n 30 "$OSK_WORK/$f"; } >&2
    done
  fi
  win_cleanup
  (exit "$rc")
  e2e_finish
}
trap win_finish EXIT
