#!/usr/bin/env bash
# Multi-peer benchmark: one server engine and K client engines, each client in a namespace of its
# own, all on one bridge, with the obfuscated profile of the end-to-end tests. For K = 1, 2, 4, 8
# (or the counts given) it runs one iperf3 TCP stream per client at once, client to server and
# server to client, through the tunnel and, in the same run, over the plain bridge; it reads the
# server's CPU per thread from /proc and the TUN drops on every adapter, and prints one table.
# The server engine is pinned to one processor set and everything else (clients, iperf3) to
# another, so that the clients' work does not hide the server's. Needs root, iproute2, iperf3,
# python3 and a built tree (OSKAVEL_BIN, default build/bin).
#
# usage: bench/multipeer.sh [seconds per run, default 10] [client counts, default "1 2 4 8"]
# OSK_SERVER_CPUS / OSK_CLIENT_CPUS: the two sets (default: the first 7 processors / the rest);
# OSKAVEL_QUEUES is passed to the server engine, OSK_CLIENT_QUEUES (as OSKAVEL_QUEUES) to the clients.
set -euo pipefail
OSKAVEL_ROOT=$(cd "$(dirname "$0")/.." && pwd)
: "${OSKAVEL_BIN:=$OSKAVEL_ROOT/build/bin}"
SECS=${1:-10}
COUNTS=${2:-"1 2 4 8"}
KMAX=0
for k in $COUNTS; do [ "$k" -gt "$KMAX" ] && KMAX=$k; done
NCPU=$(nproc)
SPLIT=$(( NCPU / 2 ))
SERVER_CPUS=${OSK_SERVER_CPUS:-0-$((SPLIT - 1))}
CLIENT_CPUS=${OSK_CLIENT_CPUS:-$SPLIT-$((NCPU - 1))}
TAG=${OSK_BENCH_TAG:-mp}
NS_S="osk-$TAG-s"
BR="osk${TAG}br"
SERVER_UNDER=198.18.0.1
SERVER_IN=198.18.1.1
PORT=51820
MTU=1380
WORK=$(mktemp -d /tmp/osk-mp.XXXXXX)
chmod 700 "$WORK"
PIDS=()

ctl() { timeout 10 "$OSKAVEL_BIN/oskavelctl" "$@"; }
ns_c() { echo "osk-$TAG-c$1"; }

cleanup() {
  local pid i
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for i in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for i in $(seq 1 "$KMAX"); do ip netns del "$(ns_c "$i")" 2>/dev/null || true; done
  ip netns del "$NS_S" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# One run at a time on a machine: two at once would each measure the other's load.
exec 9>/tmp/oskavel-bench.lock
flock 9

# The obfuscation profile of the end-to-end tests.
OSK_WORK=$WORK
# shellcheck source=../scripts/netns-lib.sh
. "$OSKAVEL_ROOT/scripts/netns-lib.sh"
OSK_WORK=$WORK

# start NS RUNDIR TUN CPUS [env...]: an engine, pinned; waits for its ready line; prints its pid.
start() {
  local ns=$1 run=$2 tun=$3 cpus=$4; shift 4
  mkdir -m 700 -p "$run"
  env OSKAVEL_RUN_DIR="$run" "$@" ip netns exec "$ns" taskset -c "$cpus" "$OSKAVEL_BIN/oskavel-engine" "$tun" \
    --log silent >"$run.log" 2>"$run.err" &
  local pid=$! i
  for i in $(seq 1 100); do
    grep -q "oskavel-engine ready" "$run.err" 2>/dev/null && { echo "$pid"; return 0; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "engine in $ns did not come up:" >&2
  cat "$run.err" >&2
  return 1
}

ip netns add "$NS_S"
ip -n "$NS_S" link set lo up
ip -n "$NS_S" link add "$BR" type bridge
ip -n "$NS_S" addr add "$SERVER_UNDER/24" dev "$BR"
ip -n "$NS_S" link set "$BR" up
ctl genpsk | ctl hex >"$WORK/hp.key"
ctl genkey >"$WORK/s.key"
ctl pubkey <"$WORK/s.key" >"$WORK/s.pub"
for i in $(seq 1 "$KMAX"); do
  ns=$(ns_c "$i")
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip link add "osk${TAG}c$i" type veth peer name "osk${TAG}b$i"
  ip link set "osk${TAG}c$i" netns "$ns"
  ip link set "osk${TAG}b$i" netns "$NS_S"
  ip -n "$NS_S" link set "osk${TAG}b$i" master "$BR" up
  ip -n "$ns" addr add "198.18.0.$((10 + i))/24" dev "osk${TAG}c$i"
  ip -n "$ns" link set "osk${TAG}c$i" up
  ctl genkey >"$WORK/c$i.key"
  ctl pubkey <"$WORK/c$i.key" >"$WORK/c$i.pub"
done
chmod 600 "$WORK"/*.key

SERVER_PID=$(start "$NS_S" "$WORK/run-s" osk-s0 "$SERVER_CPUS" ${OSKAVEL_QUEUES:+OSKAVEL_QUEUES=$OSKAVEL_QUEUES})
PIDS+=("$SERVER_PID")
{
  echo "private_key=$(cat "$WORK/s.key")"
  echo "listen_port=$PORT"
  osk_obf_lines
  for i in $(seq 1 "$KMAX"); do
    echo "public_key=$(cat "$WORK/c$i.pub")"
    echo "allowed_ip=198.18.1.$((10 + i))/32"
  done
} | OSKAVEL_RUN_DIR="$WORK/run-s" ctl set osk-s0 - >/dev/null
ip -n "$NS_S" addr add "$SERVER_IN/24" dev osk-s0
ip -n "$NS_S" link set osk-s0 mtu "$MTU" up
CLIENT_PIDS=()
for i in $(seq 1 "$KMAX"); do
  ns=$(ns_c "$i")
  pid=$(start "$ns" "$WORK/run-c$i" "osk-c$i" "$CLIENT_CPUS" ${OSK_CLIENT_QUEUES:+OSKAVEL_QUEUES=$OSK_CLIENT_QUEUES})
  PIDS+=("$pid")
  CLIENT_PIDS+=("$pid")
  {
    echo "private_key=$(cat "$WORK/c$i.key")"
    osk_obf_lines
    echo "public_key=$(cat "$WORK/s.pub")"
    echo "endpoint=$SERVER_UNDER:$PORT"
    echo "allowed_ip=$SERVER_IN/32"
    echo "persistent_keepalive_interval=15"
  } | OSKAVEL_RUN_DIR="$WORK/run-c$i" ctl set "osk-c$i" - >/dev/null
  ip -n "$ns" addr add "198.18.1.$((10 + i))/24" dev "osk-c$i"
  ip -n "$ns" link set "osk-c$i" mtu "$MTU" up
  # One iperf3 server per client on the server's side, on the clients' processors.
  ip netns exec "$NS_S" taskset -c "$CLIENT_CPUS" iperf3 -s -p $((5200 + i)) >/dev/null 2>&1 &
  PIDS+=("$!")
done
for i in $(seq 1 "$KMAX"); do
  for _ in $(seq 1 100); do
    ip netns exec "$(ns_c "$i")" ping -n -c 1 -W 1 "$SERVER_IN" >/dev/null 2>&1 && break
    sleep 0.1
  done
done

# tun_drops: packets dropped at every adapter of the run.
tun_drops() {
  local s i
  s=$(ip netns exec "$NS_S" cat /sys/class/net/osk-s0/statistics/tx_dropped /sys/class/net/osk-s0/statistics/rx_dropped)
  for i in $(seq 1 "$KMAX"); do
    s="$s $(ip netns exec "$(ns_c "$i")" cat "/sys/class/net/osk-c$i/statistics/tx_dropped" \
      "/sys/class/net/osk-c$i/statistics/rx_dropped")"
  done
  echo "$s" | tr ' ' '\n' | awk '{t += $1} END {print t}'
}

# threads PID: "name ticks" per thread of the process.
threads() {
  local t
  for t in /proc/"$1"/task/*; do
    awk '{c = $0; sub(/^[^(]*\(/, "", c); sub(/\).*/, "", c); gsub(/ /, "_", c); n = split($0, f, ") ");
          split(f[n], g, " "); print c, g[12] + g[13]}' "$t/stat" 2>/dev/null || true
  done
}

# run K ADDR REVERSE: K streams at once, client i to ADDR:5200+i (reverse: server to client);
# prints "gbit retransmits".
run() {
  local k=$1 addr=$2 rev=$3 i pids=()
  for i in $(seq 1 "$k"); do
    ip netns exec "$(ns_c "$i")" taskset -c "$CLIENT_CPUS" timeout $((SECS + 20)) \
      iperf3 -c "$addr" -p $((5200 + i)) -t "$SECS" $rev -J >"$WORK/iperf.$i.json" 2>/dev/null &
    pids+=("$!")
  done
  for i in "${pids[@]}"; do wait "$i" 2>/dev/null || true; done
  python3 - "$k" "$WORK" <<'PY'
import json, sys
k, work = int(sys.argv[1]), sys.argv[2]
g = r = 0.0
for i in range(1, k + 1):
    try:
        e = json.load(open(f"{work}/iperf.{i}.json"))["end"]
        g += e["sum_received"]["bits_per_second"] / 1e9
        r += e["sum_sent"].get("retransmits", 0)
    except Exception:
        pass
print("%.3f %d" % (g, r))
PY
}

# tunnel K REVERSE: one tunnel run with the server's per-thread CPU; one line to $WORK/rows.
tunnel() {
  local k=$1 rev=$2 d0 d1 g r
  threads "$SERVER_PID" >"$WORK/t0"
  d0=$(tun_drops)
  read -r g r < <(run "$k" "$SERVER_IN" "$rev")
  d1=$(tun_drops)
  threads "$SERVER_PID" >"$WORK/t1"
  python3 - "$WORK/t0" "$WORK/t1" "$SECS" "$(getconf CLK_TCK)" <<'PY' >"$WORK/busy"
import collections, sys
# Names repeat (workers of one kind): threads are matched by name and order of appearance.
def load(p):
    return [l.split() for l in open(p)]
a, b = load(sys.argv[1]), load(sys.argv[2])
secs, hz = float(sys.argv[3]), float(sys.argv[4])
before = collections.defaultdict(list)
for name, t in a:
    before[name].append(int(t))
use = []
total = 0
for name, t in b:
    t0 = before[name].pop(0) if before[name] else 0
    pct = (int(t) - t0) / hz / secs * 100
    total += pct
    use.append((pct, name))
use.sort(reverse=True)
top = ", ".join(f"{n} {p:.0f}%" for p, n in use[:3])
print(f"{total / 100:.2f}|{top}")
PY
  echo "$k ${rev:-fwd} $g $r $((d1 - d0)) $(cat "$WORK/busy")" >>"$WORK/rows"
}

for k in $COUNTS; do
  tunnel "$k" ""
  read -r pg _ < <(run "$k" "$SERVER_UNDER" "")
  echo "$k plain-fwd $pg" >>"$WORK/rows"
  tunnel "$k" "-R"
  read -r pg _ < <(run "$k" "$SERVER_UNDER" "-R")
  echo "$k plain--R $pg" >>"$WORK/rows"
done

python3 - "$WORK/rows" "$SECS" "$SERVER_CPUS" "$CLIENT_CPUS" "${OSKAVEL_QUEUES:-default} (clients ${OSK_CLIENT_QUEUES:-default})" <<'PY'
import sys
rows = [l.rstrip("\n").split(" ", 5) for l in open(sys.argv[1]) if l.strip()]
secs, scpu, ccpu, q = sys.argv[2:6]
t, p = {}, {}
for r in rows:
    k, kind = int(r[0]), r[1]
    if kind.startswith("plain"):
        p[(k, kind[6:])] = float(r[2])
    else:
        load, top = r[5].split("|", 1)
        t[(k, kind)] = (float(r[2]), int(r[3]), int(r[4]), float(load), top)
ks = sorted({k for k, _ in t})
print(f"multi-peer benchmark: obfuscated profile, one TCP stream per client, {secs} s per run, "
      f"server on CPUs {scpu}, clients on {ccpu}, queues {q}")
print("| K | c→s Gbit/s (plain) | s→c Gbit/s (plain) | S(K) c→s / s→c | TUN drops | server cores c→s / s→c | busiest server threads c→s ; s→c |")
print("|---|---|---|---|---|---|---|")
for k in ks:
    f, rv = t[(k, "fwd")], t[(k, "-R")]
    # S(K): the K streams together over the first count's (K = 1: one stream).
    s1f, s1r = t[(ks[0], "fwd")][0], t[(ks[0], "-R")][0]
    print(f"| {k} | {f[0]:.2f} ({p.get((k, 'fwd'), float('nan')):.2f}) | {rv[0]:.2f} ({p.get((k, '-R'), float('nan')):.2f}) | "
          f"{f[0] / s1f:.2f} / {rv[0] / s1r:.2f} | {f[2] + rv[2]} | {f[3]:.2f} / {rv[3]:.2f} | {f[4]} ; {rv[4]} |")
PY
