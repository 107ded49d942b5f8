#!/usr/bin/env bash
# The tunnel under faults: 10% loss each way (nftables), rekeys every 3 s under iperf3, and a flood
# of spoofed-source initiations while the real peer connects. OSK_REKEY_SECONDS sets the length of
# the rekey run (default 15; scripts/soak.sh runs 120).
. "$(dirname "$0")/lib.sh"
OSK_NS_A="osk-harden-a$$" OSK_NS_B="osk-harden-b$$" OSK_VETH_A="oskhda$$" OSK_VETH_B="oskhdb$$"
for tool in nft iperf3 python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/test.sh installs it)"; exit 1; }
done
REKEY_SECONDS=${OSK_REKEY_SECONDS:-15}

# wait_port NS PORT: until something listens on the TCP port (bounded).
wait_port() {
  local i
  for i in $(seq 1 50); do
    ip netns exec "$1" ss -ltn 2>/dev/null | grep -q ":$2 " && return 0
    sleep 0.1
  done
  return 1
}

# loss NS on|off: drop 10% of the engine's outgoing datagrams in that namespace.
loss() {
  if [ "$2" = on ]; then
    ip netns exec "$1" nft -f - <<NFT
table inet osk_harden {
  chain out {
    type filter hook output priority 0; policy accept;
    udp dport $OSK_PORT counter
    udp dport $OSK_PORT numgen random mod 10 == 0 counter drop
  }
}
NFT
  else
    ip netns exec "$1" nft delete table inet osk_harden 2>/dev/null || true
  fi
}
# counts NS: "seen dropped" packets of the two counters.
counts() { ip netns exec "$1" nft list table inet osk_harden | sed -n 's/.*counter packets \([0-9]*\) .*/\1/p' | tr '\n' ' '; }
# about_a_tenth SEEN DROPPED: enough packets seen, and 3% to 20% of them dropped (a random tenth
# of a few hundred packets; the bind's segmentation offload makes each one many datagrams).
about_a_tenth() { [ "$1" -ge 100 ] && [ $(($2 * 100)) -ge $(($1 * 3)) ] && [ $(($2 * 100)) -le $(($1 * 20)) ]; }

e2e_pair
check "tunnel up" ping_ok "$OSK_NS_A" "$OSK_IN_B" 5

# --- 10% loss each way: a TCP transfer arrives whole --------------------------------------------
loss "$OSK_NS_A" on
loss "$OSK_NS_B" on
size=$((16 * 1024 * 1024))
ip netns exec "$OSK_NS_B" timeout 90 python3 -c '
import hashlib, socket, sys
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((sys.argv[1], 5301)); srv.listen(1)
c, _ = srv.accept(); h = hashlib.sha256(); n = 0
while True:
    b = c.recv(65536)
    if not b: break
    n += len(b); h.update(b)
print(n, h.hexdigest())
' "$OSK_IN_B" >"$OSK_WORK/received" &
srv=$!
wait_port "$OSK_NS_B" 5301
t0=$(date +%s)
sent=$(ip netns exec "$OSK_NS_A" timeout 90 python3 -c '
import hashlib, os, socket, sys
data = os.urandom(int(sys.argv[2]))
s = socket.create_connection((sys.argv[1], 5301), timeout=80)
s.sendall(data); s.close()
print(len(data), hashlib.sha256(data).hexdigest())
' "$OSK_IN_B" "$size" || echo "send failed")
wait "$srv" || true
received=$(cat "$OSK_WORK/received")
read -r seen_a lost_a <<<"$(counts "$OSK_NS_A")"
read -r seen_b lost_b <<<"$(counts "$OSK_NS_B")"
echo "transfer of $size bytes with 10% loss: $(($(date +%s) - t0)) s; packets dropped a->b $lost_a of $seen_a, b->a $lost_b of $seen_b"
check "16 MiB over TCP with 10% loss each way arrive whole" test -n "$received" -a "$received" = "$sent"
check "about a tenth dropped a->b ($lost_a of $seen_a)" about_a_tenth "${seen_a:-0}" "${lost_a:-0}"
check "about a tenth dropped b->a ($lost_b of $seen_b)" about_a_tenth "${seen_b:-0}" "${lost_b:-0}"
loss "$OSK_NS_A" off
loss "$OSK_NS_B" off

# --- rekeys every 3 s under iperf3: no stall over 1 s -------------------------------------------
handshakes() { osk_get "$1" | sed -n 's/^last_handshake_time_sec=//p'; }
# A handshake at most every rekey_timeout: shortened with the rekey time, or it would set the pace.
printf 'rekey_after_time=3\nrekey_timeout=2\n' | osk_set a >/dev/null
printf 'rekey_after_time=3\nrekey_timeout=2\n' | osk_set b >/dev/null
seen() { grep -c -E "Received handshake (response|initiation)" "$OSK_WORK/engine-a.log" || true; }
before=$(seen)
ip netns exec "$OSK_NS_B" timeout $((REKEY_SECONDS + 30)) iperf3 -s -1 -B "$OSK_IN_B" >/dev/null 2>&1 &
srv=$!
wait_port "$OSK_NS_B" 5201
first=$(handshakes a)
ip netns exec "$OSK_NS_A" timeout $((REKEY_SECONDS + 30)) iperf3 -c "$OSK_IN_B" -t "$REKEY_SECONDS" -i 0.1 -J \
  >"$OSK_WORK/iperf.json" 2>/dev/null || true
wait "$srv" 2>/dev/null || true
last=$(handshakes a)
# The longest run of 0.1 s intervals that carried nothing, and the total.
read -r stall mbits <<<"$(python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
run = worst = 0.0
for i in d["intervals"]:
    s = i["sum"]
    run = run + s["seconds"] if s["bytes"] == 0 else 0.0
    worst = max(worst, run)
print("%.1f %.0f" % (worst, d["end"]["sum_received"]["bits_per_second"] / 1e6))
' "$OSK_WORK/iperf.json" 2>/dev/null || echo "unknown 0")"
moved=$(( ${last:-0} - ${first:-0} ))
renewals=$(($(seen) - before))
echo "rekey run: $REKEY_SECONDS s at $mbits Mbit/s, longest stall $stall s, $renewals handshakes completed by a"
check "handshakes renewed every 3 to 4 s ($renewals in $REKEY_SECONDS s, the last one $moved s later)" \
  test "$renewals" -ge $((REKEY_SECONDS / 4)) -a "$moved" -ge $((REKEY_SECONDS / 2))
check "no stall over 1 s while rekeying every 3 s (longest $stall s)" \
  python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) <= 1.0 else 1)' "$stall"
printf 'rekey_after_time=0\nrekey_timeout=0\n' | osk_set a >/dev/null
printf 'rekey_after_time=0\nrekey_timeout=0\n' | osk_set b >/dev/null
check "default rekey times restored" bash -c "! grep -q -E '^rekey_(after_time|timeout)=' <<<\"\$(OSKAVEL_RUN_DIR='$OSK_WORK/run-a' '$OSKAVEL_BIN/oskavelctl' get '$OSK_TUN_A')\""

# --- a flood of spoofed initiations while the real peer connects --------------------------------
# The flood needs to reach the handshake workers: this part runs without header protection and
# prefixes, so a forged initiation with a valid MAC1 is one the receiver must look at.
osk_stop_engine a TERM
osk_stop_engine b TERM
plain=$OSK_WORK/plain
printf 'jc=0\njmin=0\njmax=0\ns1=0\ns2=0\ns3=0\ns4=0\nh1=1\nh2=2\nh3=3\nh4=4\ni1=\ni2=\nheader_protection_key=%064d\ncontent_padding_addition=0\nrandom_trailers=false\n' 0 >"$plain"
osk_start b --log info
osk_configure b "$plain" >/dev/null
b_pub=$(cat "$OSK_WORK/b.pub")
flood_until=$(($(date +%s) + 12))
ip netns exec "$OSK_NS_A" timeout 20 python3 - "$b_pub" "$OSK_UNDER_B" "$OSK_PORT" "$flood_until" "$OSK_WORK/flood.count" <<'PY' &
# Forged initiations from random sources inside 198.18.0.0/24, each with a valid MAC1 for the
# responder's key; bounded by time, rate (20,000 a second) and count.
import base64, hashlib, os, socket, struct, sys, time
pub = base64.b64decode(sys.argv[1]); dst = sys.argv[2]; port = int(sys.argv[3]); until = int(sys.argv[4])
mac1key = hashlib.blake2s(b"mac1----" + pub).digest()
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
dstb = socket.inet_aton(dst); sent = 0; start = time.time()
rate = 20000  # a second's worth keeps the receiver under load many times over
while time.time() < until and sent < 2_000_000:
    if sent > (time.time() - start) * rate:
        time.sleep(0.001)
        continue
    body = struct.pack("<I", 1) + os.urandom(112)
    msg = body + hashlib.blake2s(body, key=mac1key, digest_size=16).digest() + bytes(16)
    src = bytes([198, 18, 0, 10 + sent % 200])
    udp = struct.pack("!HHHH", 40000 + sent % 20000, port, 8 + len(msg), 0) + msg
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, src, dstb)
    s.sendto(ip + udp, (dst, 0)); sent += 1
open(sys.argv[5], "w").write(str(sent))
PY
flood=$!
sleep 2
osk_start a --log info
osk_configure a "$plain" >/dev/null
osk_addresses_a() {
  ip -n "$OSK_NS_A" addr add "$OSK_IN_A/24" dev "$OSK_TUN_A"
  ip -n "$OSK_NS_A" link set "$OSK_TUN_A" mtu 1380 up
}
osk_addresses_a
ip -n "$OSK_NS_B" addr add "$OSK_IN_B/24" dev "$OSK_TUN_B" 2>/dev/null || true
ip -n "$OSK_NS_B" link set "$OSK_TUN_B" mtu 1380 up
t0=$(date +%s.%N)
connected=no
# Under load a handshake message without MAC2 is answered with a cookie; the retry, a rekey
# timeout (5 s) later, carries it: one or two retries.
for _ in $(seq 1 60); do
  if ip netns exec "$OSK_NS_A" ping -c 1 -W 1 "$OSK_IN_B" >/dev/null 2>&1; then connected=yes; break; fi
done
took=$(python3 -c "import sys; print('%.1f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$t0" "$(date +%s.%N)")
wait "$flood" 2>/dev/null || true
echo "real peer under the flood of $(cat "$OSK_WORK/flood.count" 2>/dev/null || echo '?') forged initiations in 12 s: connected=$connected after $took s"
check "the real peer connects under the flood, within three handshake tries ($took s)" \
  python3 -c 'import sys; sys.exit(0 if sys.argv[1] == "yes" and float(sys.argv[2]) <= 20 else 1)' "$connected" "$took"
# Whether the flood puts the engine under load depends on how fast this machine drains it; cookies
# under load are covered by the device's unit tests, so here they are only reported.
if grep -q "Sending cookie response for denied handshake message" "$OSK_WORK/engine-b.log"; then
  echo "ok: the flooded engine came under load and answered with cookies"
else
  echo "note: the engine kept up with the flood here, so no cookie was needed"
fi
check "its flood lines were summarised, not written one by one" grep -q ": suppressed [0-9]" "$OSK_WORK/engine-b.log"
check "the flooded engine is alive" kill -0 "$OSK_PID_B"
