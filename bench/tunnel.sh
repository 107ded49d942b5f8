#!/usr/bin/env bash
# Tunnel benchmark: two engines in network namespaces joined by a veth pair, with the obfuscated
# profile of the end-to-end tests; beside them, in the same run, a naive one-thread sealed relay
# (bench/relay_linux.cpp) and the plain veth. Measures iperf3 TCP with 1 and 4 streams, ping RTT
# (median and p99) at idle and under one TCP stream, the tunnel's CPU time from /proc, TUN drops and TCP retransmits, and prints
# one table. Needs root, iproute2, iperf3, ping, python3 and a built tree (OSKAVEL_BIN, default
# build/bin).
#
# usage: bench/tunnel.sh [seconds per iperf3 run, default 5] [rounds, default 1]
# With OSK_BENCH_COSTS=1 it measures instead what one ping costs each tunnel, per thread: system
# calls, context switches, wake-ups it gave and CPU migrations (perf), and which calls.
# With several rounds each figure is the median over them, each ratio the median of the ratios
# within a round (veth alone swings several-fold between minutes).
set -euo pipefail
OSKAVEL_ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../scripts/netns-lib.sh
. "$OSKAVEL_ROOT/scripts/netns-lib.sh"
SECS=${1:-5}
ROUNDS=${2:-1}
OSK_ID=bench$$
# OSK_BENCH_TAG names the namespaces and links, so that copies in other trees do not collide.
TAG=${OSK_BENCH_TAG:-fast}
OSK_NS_A="osk-$TAG-a"
OSK_NS_B="osk-$TAG-b"
OSK_VETH_A="osk${TAG}a"
OSK_VETH_B="osk${TAG}b"
RELAY_TUN=osk-relay0
RELAY_A=198.18.2.1
RELAY_B=198.18.2.2
RELAY_PORT=51821
TUNNEL_MTU=${TUNNEL_MTU:-1380}
RELAY_PID_A="" RELAY_PID_B="" IPERF_PID=""

cleanup() {
  for pid in $RELAY_PID_A $RELAY_PID_B $IPERF_PID; do kill "$pid" 2>/dev/null || true; done
  for pid in $RELAY_PID_A $RELAY_PID_B $IPERF_PID; do wait "$pid" 2>/dev/null || true; done
  osk_teardown
}
trap cleanup EXIT

# One run at a time on a machine: two at once would each measure the other's load.
exec 9>/tmp/oskavel-bench.lock
flock 9

# cpu_ticks PID...: user + system clock ticks of the processes (all their threads).
cpu_ticks() {
  local t=0 pid
  for pid in "$@"; do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$t"
}

# tun_drops NS DEV: packets the kernel dropped at the adapter (queue to the reader full, or failed writes).
tun_drops() {
  ip netns exec "$1" sh -c "cat /sys/class/net/$2/statistics/tx_dropped /sys/class/net/$2/statistics/rx_dropped" |
    awk '{s += $1} END {print s}'
}

# iperf LABEL ADDR STREAMS PIDS...: one iperf3 run from A to B; prints "gbit retransmits cpu_seconds".
iperf() {
  local addr=$1 streams=$2; shift 2
  local before after json
  before=$(cpu_ticks "$@" 2>/dev/null || echo 0)
  json=$(ip netns exec "$OSK_NS_A" timeout $((SECS + 20)) iperf3 -c "$addr" -t "$SECS" -P "$streams" -J 2>/dev/null)
  after=$(cpu_ticks "$@" 2>/dev/null || echo 0)
  python3 -c '
import json, sys
d = json.loads(sys.stdin.read())
e = d["end"]
print("%.3f %d %.3f" % (e["sum_received"]["bits_per_second"] / 1e9, e["sum_sent"].get("retransmits", 0),
                       (int(sys.argv[2]) - int(sys.argv[1])) / float(sys.argv[3])))
' "$before" "$after" "$(getconf CLK_TCK)" <<<"$json"
}

# rtt ADDR: "median p99" in ms of 2,000 pings 5 ms apart. The p99 of a few hundred is the worst
# handful, and on a shared host a woken thread now and then waits ~1 ms behind a kernel thread
# (memory monitoring, compaction) on its core, most often early in a ping run: ten seconds keep
# that to the share it has in steady use.
rtt() {
  ip netns exec "$OSK_NS_A" ping -n -c "${OSK_BENCH_PINGS:-2000}" -i 0.005 -W 1 "$1" 2>/dev/null | python3 -c '
import re, sys
t = sorted(float(m.group(1)) for m in re.finditer(r"time=([0-9.]+)", sys.stdin.read()))
if not t: print("nan nan"); sys.exit()
print("%.3f %.3f" % (t[len(t) // 2], t[min(len(t) - 1, int(len(t) * 0.99))]))
'
}

# loaded_rtt ADDR: "median p99" in ms of pings 5 ms apart while one iperf3 TCP stream fills the
# same tunnel: the queueing a flow's packets meet behind the bulk flow's.
loaded_rtt() {
  local addr=$1 pid out
  ip netns exec "$OSK_NS_A" timeout $((SECS + 20)) iperf3 -c "$addr" -t "$((SECS + 1))" >/dev/null 2>&1 &
  pid=$!
  sleep 0.5
  out=$(OSK_BENCH_PINGS=$((SECS * 190)) rtt "$addr")
  wait "$pid" 2>/dev/null || true
  echo "$out"
}

osk_ns_up
osk_keys
osk_start a --log silent
osk_start b --log silent
osk_configure a >/dev/null
osk_configure b >/dev/null
osk_addresses
ip -n "$OSK_NS_A" link set "$OSK_TUN_A" mtu "$TUNNEL_MTU"
ip -n "$OSK_NS_B" link set "$OSK_TUN_B" mtu "$TUNNEL_MTU"

head -c 32 /dev/urandom >"$OSK_WORK/relay.key"
ip netns exec "$OSK_NS_A" "$OSKAVEL_BIN/tunnel_relay" "$RELAY_TUN" "$RELAY_PORT" "$OSK_UNDER_B" "$RELAY_PORT" \
  "$OSK_WORK/relay.key" &
RELAY_PID_A=$!
ip netns exec "$OSK_NS_B" "$OSKAVEL_BIN/tunnel_relay" "$RELAY_TUN" "$RELAY_PORT" "$OSK_UNDER_A" "$RELAY_PORT" \
  "$OSK_WORK/relay.key" &
RELAY_PID_B=$!
for i in $(seq 1 50); do
  ip -n "$OSK_NS_A" link show "$RELAY_TUN" >/dev/null 2>&1 && ip -n "$OSK_NS_B" link show "$RELAY_TUN" >/dev/null 2>&1 && break
  sleep 0.1
done
ip -n "$OSK_NS_A" addr add "$RELAY_A/24" dev "$RELAY_TUN"
ip -n "$OSK_NS_B" addr add "$RELAY_B/24" dev "$RELAY_TUN"
ip -n "$OSK_NS_A" link set "$RELAY_TUN" mtu "$TUNNEL_MTU" up
ip -n "$OSK_NS_B" link set "$RELAY_TUN" mtu "$TUNNEL_MTU" up

ip netns exec "$OSK_NS_B" iperf3 -s >/dev/null 2>&1 &
IPERF_PID=$!
# The handshake, and the server, before anything is timed.
for i in $(seq 1 100); do
  ip netns exec "$OSK_NS_A" ping -n -c 1 -W 1 "$OSK_IN_B" >/dev/null 2>&1 && break
  sleep 0.1
done
ip netns exec "$OSK_NS_A" ping -n -c 3 -W 1 "$RELAY_B" >/dev/null 2>&1 || true

# ping_costs LABEL ADDR PIDS...: per ping of 1,000 (10 ms apart), for every thread of the
# tunnel's processes that did something: system calls, context switches, wake-ups it made
# (of any task, ping included), migrations; then the calls by name.
ping_costs() {
  local label=$1 addr=$2; shift 2
  local pids n=${OSK_BENCH_PINGS:-1000}
  pids=$(IFS=,; echo "$*")
  perf stat --per-thread -x, -e raw_syscalls:sys_enter,context-switches,sched:sched_wakeup,cpu-migrations \
    -p "$pids" -o "$OSK_WORK/stat-$label" -- \
    ip netns exec "$OSK_NS_A" ping -n -q -c "$n" -i 0.01 -W 1 "$addr" >/dev/null 2>&1
  perf trace -s -p "$pids" -o "$OSK_WORK/trace-$label" -- \
    ip netns exec "$OSK_NS_A" ping -n -q -c "$n" -i 0.01 -W 1 "$addr" >/dev/null 2>&1 || true
  python3 - "$label" "$n" "$OSK_WORK/stat-$label" "$OSK_WORK/trace-$label" <<'PY'
import collections, re, sys
label, n = sys.argv[1], float(sys.argv[2])
rows = collections.defaultdict(dict)
for line in open(sys.argv[3]):
    f = line.strip().split(",")
    if len(f) < 4 or not f[1].replace(".", "").isdigit():
        continue
    thread = re.sub(r"-[0-9]+$", "", f[0])  # threads of one name add up
    rows[thread][f[3]] = rows[thread].get(f[3], 0) + float(f[1])
ev = ["raw_syscalls:sys_enter", "context-switches", "sched:sched_wakeup", "cpu-migrations"]
print(f"{label}: per ping (both ends)")
print("| thread | syscalls | switches | wake-ups made | migrations |")
print("|---|---|---|---|---|")
tot = [0.0] * 4
for t, v in sorted(rows.items(), key=lambda kv: -kv[1].get(ev[0], 0)):
    x = [v.get(e, 0) / n for e in ev]
    if sum(x) < 0.01:
        continue
    tot = [a + b for a, b in zip(tot, x)]
    print(f"| {t} | " + " | ".join(f"{a:.2f}" for a in x) + " |")
print("| all | " + " | ".join(f"{a:.2f}" for a in tot) + " |")
calls = collections.Counter()
for line in open(sys.argv[4]):
    m = re.match(r"\s+([a-z_0-9]+)\s+(\d+)\s+\d+\s+[0-9.]+", line)
    if m:
        calls[m.group(1)] += int(m.group(2))
print("calls per ping: " + ", ".join(f"{c} {k / n:.2f}" for c, k in calls.most_common(8) if k / n >= 0.01))
print()
PY
}

if [ -n "${OSK_BENCH_COSTS:-}" ]; then
  ping_costs engine "$OSK_IN_B" "$OSK_PID_A" "$OSK_PID_B"
  ping_costs relay "$RELAY_B" "$RELAY_PID_A" "$RELAY_PID_B"
  exit 0
fi

# One round: engine, relay and veth back to back; a line of its figures goes to $OSK_WORK/rounds.
round() {
  local drops0 drops1 drops4 e1 er1 ec1 e4 er4 ec4 em ep r1 rr1 rc1 r4 rr4 rc4 rm rp v1 vr1 v4 vr4 vm vp
  local elm elp rlm rlp
  drops0=$(( $(tun_drops "$OSK_NS_A" "$OSK_TUN_A") + $(tun_drops "$OSK_NS_B" "$OSK_TUN_B") ))
  read -r e1 er1 ec1 < <(iperf "$OSK_IN_B" 1 "$OSK_PID_A" "$OSK_PID_B")
  drops1=$(( $(tun_drops "$OSK_NS_A" "$OSK_TUN_A") + $(tun_drops "$OSK_NS_B" "$OSK_TUN_B") ))
  read -r e4 er4 ec4 < <(iperf "$OSK_IN_B" 4 "$OSK_PID_A" "$OSK_PID_B")
  drops4=$(( $(tun_drops "$OSK_NS_A" "$OSK_TUN_A") + $(tun_drops "$OSK_NS_B" "$OSK_TUN_B") ))
  read -r em ep < <(rtt "$OSK_IN_B")
  read -r elm elp < <(loaded_rtt "$OSK_IN_B")
  read -r r1 rr1 rc1 < <(iperf "$RELAY_B" 1 "$RELAY_PID_A" "$RELAY_PID_B")
  read -r r4 rr4 rc4 < <(iperf "$RELAY_B" 4 "$RELAY_PID_A" "$RELAY_PID_B")
  read -r rm rp < <(rtt "$RELAY_B")
  read -r rlm rlp < <(loaded_rtt "$RELAY_B")
  read -r v1 vr1 _ < <(iperf "$OSK_UNDER_B" 1)
  read -r v4 vr4 _ < <(iperf "$OSK_UNDER_B" 4)
  read -r vm vp < <(rtt "$OSK_UNDER_B")
  echo "$e1 $er1 $ec1 $e4 $er4 $ec4 $em $ep $r1 $rr1 $rc1 $r4 $rr4 $rc4 $rm $rp $v1 $vr1 $v4 $vr4 $vm $vp" \
    "$((drops1 - drops0)) $((drops4 - drops1)) $elm $elp $rlm $rlp" >>"$OSK_WORK/rounds"
}
for _ in $(seq 1 "$ROUNDS"); do round; done

python3 - "$OSK_WORK/rounds" "$SECS" "$TUNNEL_MTU" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
secs, mtu = float(sys.argv[2]), sys.argv[3]
# Ratios are taken within each round, then the median over the rounds; figures are medians too.
med = lambda xs: statistics.median(xs)
col = lambda i: [float(r[i]) for r in rows]
ratio = lambda i, j: med([float(r[i]) / float(r[j]) for r in rows])
e1, er1, ec1, e4, er4, ec4, em, ep = (med(col(i)) for i in range(0, 8))
r1, rr1, rc1, r4, rr4, rc4, rm, rp = (med(col(i)) for i in range(8, 16))
v1, vr1, v4, vr4, vm, vp = (med(col(i)) for i in range(16, 22))
d1, d4 = sum(int(r[22]) for r in rows), sum(int(r[23]) for r in rows)
elm, elp, rlm, rlp = (med(col(i)) for i in range(24, 28))
per_cpu = lambda g, c: g * secs / c if c > 0 else float("nan")
n = len(rows)
print(f"tunnel benchmark: obfuscated profile, tunnel MTU {mtu}, {secs:.0f} s per iperf3 run" +
      (f", median of {n} rounds (ratios taken within each round)" if n > 1 else ""))
print("| | engine | naive sealed relay | veth |")
print("|---|---|---|---|")
print(f"| TCP×1 Gbit/s | {e1:.2f} ({ratio(0, 16):.2f}× veth, {ratio(0, 8):.2f}× relay) | {r1:.2f} | {v1:.2f} |")
print(f"| TCP×4 Gbit/s | {e4:.2f} ({ratio(3, 18):.2f}× veth, {ratio(3, 11):.2f}× relay) | {r4:.2f} | {v4:.2f} |")
print(f"| retransmits ×1 / ×4 | {er1:.0f} / {er4:.0f} | {rr1:.0f} / {rr4:.0f} | {vr1:.0f} / {vr4:.0f} |")
print(f"| RTT median / p99 ms | {em:.3f} / {ep:.3f} ({ratio(6, 14):.2f}× relay) | {rm:.3f} / {rp:.3f} | {vm:.3f} / {vp:.3f} |")
print(f"| RTT under TCP×1 median / p99 ms | {elm:.3f} / {elp:.3f} ({ratio(24, 6):.2f}× idle) | "
      f"{rlm:.3f} / {rlp:.3f} ({ratio(26, 14):.2f}× idle) | |")
print(f"| tunnel CPU ×1: cores, Gbit per CPU-s | {ec1 / secs:.2f}, {per_cpu(e1, ec1):.2f} | {rc1 / secs:.2f}, {per_cpu(r1, rc1):.2f} | |")
print(f"| tunnel CPU ×4: cores, Gbit per CPU-s | {ec4 / secs:.2f}, {per_cpu(e4, ec4):.2f} | {rc4 / secs:.2f}, {per_cpu(r4, rc4):.2f} | |")
print(f"| TUN drops ×1 / ×4 | {d1} / {d4} | | |")
if n > 1:
    print()
    print("| round | TCP×1 × veth | TCP×4 × veth | RTT × relay | engine p99 ms | p99 × relay | loaded RTT × idle "
          "| Gbit per CPU-s ×1 / ×4 |")
    print("|---|---|---|---|---|---|---|---|")
    for k, r in enumerate(rows, 1):
        x = [float(v) for v in r]
        print(f"| {k} | {x[0] / x[16]:.2f} | {x[3] / x[18]:.2f} | {x[6] / x[14]:.2f} | {x[7]:.3f} | "
              f"{x[7] / x[15]:.2f} | {x[24] / x[6]:.2f} | "
              f"{per_cpu(x[0], x[2]):.2f} / {per_cpu(x[3], x[5]):.2f} |")
PY
