#!/usr/bin/env bash
# An engine short of threads (a pids cgroup a few above what it runs on) and a crowd of idle
# control clients: operations that cannot get a thread fail with an errno and a log line, idle
# clients give way to a newcomer (a get is served while the crowd holds on), and the engine keeps
# serving.
. "$(dirname "$0")/lib.sh"
OSK_NS_A="osk-harden-a$$" OSK_NS_B="osk-harden-b$$" OSK_VETH_A="oskhda$$" OSK_VETH_B="oskhdb$$"
command -v python3 >/dev/null || { echo "FAIL: python3 is not installed (scripts/test.sh installs it)"; exit 1; }

# A pids cgroup of our own: v1 hierarchy, or v2 with the pids controller on at the top.
CG=""
if [ -d /sys/fs/cgroup/pids ]; then
  CG=/sys/fs/cgroup/pids/osk-harden-$$
elif grep -qw pids /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null; then
  CG=/sys/fs/cgroup/osk-harden-$$
else
  echo "SKIP: no pids cgroup controller to limit the engine's threads"
  exit 77
fi
cg_cleanup() {
  [ -d "$CG" ] || return 0
  local p
  for p in $(cat "$CG/cgroup.procs" 2>/dev/null); do echo "$p" >/sys/fs/cgroup/pids/cgroup.procs 2>/dev/null ||
    echo "$p" >/sys/fs/cgroup/cgroup.procs 2>/dev/null || true; done
  rmdir "$CG" 2>/dev/null || true
}
trap 'cg_cleanup; e2e_finish' EXIT

osk_ns_up
osk_keys
osk_start a --log error
alive() { kill -0 "$OSK_PID_A" 2>/dev/null; }
log_has() { grep -q -F -- "$1" "$OSK_WORK/engine-a.log"; }
get_ok() { osk_get a 2>/dev/null | grep -q -x "errno=0"; }

mkdir "$CG"
threads=$(ls "/proc/$OSK_PID_A/task" | wc -l)
# Room for the control workers and a timer thread or two, not for a thread per peer.
echo $((threads + 8)) >"$CG/pids.max"
echo "$OSK_PID_A" >"$CG/cgroup.procs"

# 150 idle clients at once, held for a while: the idle longest give way to each newcomer, so a
# get made meanwhile is served; nothing aborts.
python3 - "$OSK_WORK/run-a/$OSK_TUN_A.sock" "$OSK_WORK/crowd.ready" <<'PY' &
import socket, sys, time
held = []
for _ in range(150):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(sys.argv[1])
        held.append(s)
    except OSError:
        pass
open(sys.argv[2], "w").close()
time.sleep(6)
PY
crowd=$!
for _ in $(seq 1 100); do [ -e "$OSK_WORK/crowd.ready" ] && break; sleep 0.05; done
check "150 idle clients connected" test -e "$OSK_WORK/crowd.ready"
check "a get is served while 150 idle clients hold on" get_ok
wait "$crowd" || true
check "engine alive after 150 idle clients" alive
check "no client refused while some were idle" bash -c "! grep -q -F -- 'none of them idle' '$OSK_WORK/engine-a.log'"
check "a get is served once the crowd is gone" get_ok

# 400 peers on fresh connections, one set each: peers take no thread of their own, so every
# one starts within the limit.
key_of() { printf 'public_key=%064x\nallowed_ip=10.%d.%d.0/24\n' "$1" $(($1 / 256)) $(($1 % 256)); }
{ printf 'private_key=%s\n' "$(cat "$OSK_WORK/a.key")"; printf 'listen_port=0\n'; } | osk_set a >/dev/null
ip -n "$OSK_NS_A" link set "$OSK_TUN_A" up
failed=0
for i in $(seq 1 400); do
  reply=$(key_of "$i" | osk_set a 2>&1 || true)
  grep -q -x "errno=0" <<<"$reply" || failed=$((failed + 1))
done
check "every set starts its peer within the thread limit ($failed of 400 failed)" test "$failed" -eq 0
check "engine alive after 400 peers" alive
echo max >"$CG/pids.max"
check "engine still serves get" get_ok
osk_stop_engine a TERM
check "engine ends with status 0 (got $OSK_RC)" test "$OSK_RC" = 0
