#!/usr/bin/env bash
# Two engines with every obfuscation feature on carry ping and TCP, over IPv4 and IPv6 inside.
. "$(dirname "$0")/lib.sh"
command -v iperf3 >/dev/null || { echo "FAIL: iperf3 is not installed (scripts/test.sh installs it)"; exit 1; }

# transfer FROM_NS TO_ADDR SECONDS: a TCP transfer with iperf3; echoes the receiver's Mbit/s.
transfer() {
  local from=$1 to=$2 secs=$3 to_ns out srv
  if [ "$from" = "$OSK_NS_A" ]; then to_ns=$OSK_NS_B; else to_ns=$OSK_NS_A; fi
  ip netns exec "$to_ns" timeout 30 iperf3 -s -1 -B "$to" >/dev/null 2>&1 &
  srv=$!
  for _ in $(seq 1 50); do
    ip netns exec "$to_ns" ss -ltn 2>/dev/null | grep -q ":5201 " && break
    sleep 0.1
  done
  out=$(ip netns exec "$from" timeout 30 iperf3 -c "$to" -t "$secs" -f m 2>&1 || true)
  wait "$srv" 2>/dev/null || true
  awk '/receiver/ { for (i = 1; i <= NF; i++) if ($i ~ /bits\/sec/) print $(i - 1) }' <<<"$out" | tail -n 1
}
moved() { awk -v r="${1:-0}" 'BEGIN { exit !(r > 1) }'; }

# intact FROM_NS TO_ADDR MIB: a TCP stream of MIB mebibytes of seeded random bytes arrives byte
# for byte (length and SHA-256 as sent). The bulk goes through the adapters' segmentation
# offloads both ways: split on read, coalesced on write.
intact() {
  local from=$1 to=$2 mib=$3 to_ns got sent srv
  if [ "$from" = "$OSK_NS_A" ]; then to_ns=$OSK_NS_B; else to_ns=$OSK_NS_A; fi
  ip netns exec "$to_ns" timeout 30 python3 -c '
import hashlib, socket, sys
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET)
s.bind((sys.argv[1], 5202)); s.listen(1); s.settimeout(25)
c, _ = s.accept(); c.settimeout(25)
h, n = hashlib.sha256(), 0
while True:
    b = c.recv(1 << 20)
    if not b: break
    h.update(b); n += len(b)
print(n, h.hexdigest())' "$to" >"$OSK_WORK/intact.out" 2>&1 &
  srv=$!
  for _ in $(seq 1 50); do
    ip netns exec "$to_ns" ss -ltn 2>/dev/null | grep -q ":5202 " && break
    sleep 0.1
  done
  sent=$(ip netns exec "$from" timeout 30 python3 -c '
import hashlib, random, socket, sys
data = random.Random(7).randbytes(int(sys.argv[2]) << 20)
c = socket.create_connection((sys.argv[1], 5202), timeout=25)
c.sendall(data); c.close()
print(len(data), hashlib.sha256(data).hexdigest())' "$to" "$mib" 2>&1 || true)
  wait "$srv" 2>/dev/null || true
  got=$(cat "$OSK_WORK/intact.out")
  [ -n "$sent" ] && [ "$got" = "$sent" ]
}

e2e_pair
check "IPv4 ping a -> b" ping_ok "$OSK_NS_A" "$OSK_IN_B" 5
check "IPv4 ping b -> a" ping_ok "$OSK_NS_B" "$OSK_IN_A" 3
check "IPv6 ping a -> b" ip netns exec "$OSK_NS_A" ping -6 -c 3 -i 0.2 -W 2 -w 6 "$OSK_IN6_B"
check "IPv6 ping b -> a" ip netns exec "$OSK_NS_B" ping -6 -c 3 -i 0.2 -W 2 -w 6 "$OSK_IN6_A"
# Full-size packets: the largest that fits the adapter's MTU crosses whole.
check "IPv4 ping of 1352 bytes, not fragmented" ip netns exec "$OSK_NS_A" ping -M do -s 1352 -c 2 -W 2 -w 6 "$OSK_IN_B"

rate=$(transfer "$OSK_NS_A" "$OSK_IN_B" 3)
check "TCP over IPv4 a -> b (${rate:-none} Mbit/s)" moved "$rate"
rate=$(transfer "$OSK_NS_B" "$OSK_IN6_A" 2)
check "TCP over IPv6 b -> a (${rate:-none} Mbit/s)" moved "$rate"
check "64 MiB over TCP/IPv4 a -> b arrive byte for byte" intact "$OSK_NS_A" "$OSK_IN_B" 64
check "64 MiB over TCP/IPv6 b -> a arrive byte for byte" intact "$OSK_NS_B" "$OSK_IN6_A" 64

# Both sides report the session and count the traffic; no secret reaches a log.
for side in a b; do
  get=$(osk_get "$side")
  check "$side: handshake completed" grep -q -E '^last_handshake_time_sec=[1-9]' <<<"$get"
  check "$side: received bytes counted" grep -q -E '^rx_bytes=[1-9]' <<<"$get"
  check "$side: sent bytes counted" grep -q -E '^tx_bytes=[1-9]' <<<"$get"
done
secrets=("$(osk_ctl hex <"$OSK_WORK/a.key")" "$(osk_ctl hex <"$OSK_WORK/b.key")" "$(osk_ctl hex <"$OSK_WORK/psk")"
  "$(cat "$OSK_WORK/hp.key")" "$(cat "$OSK_WORK/a.key")" "$(cat "$OSK_WORK/b.key")" "$(cat "$OSK_WORK/psk")")
leaked=0
for s in "${secrets[@]}"; do
  grep -q -F -- "$s" "$OSK_WORK"/engine-*.log "$OSK_WORK"/engine-*.err && leaked=1
done
check "no key material in the engines' output" test "$leaked" = 0
