#!/usr/bin/env bash
# Two engines with every obfuscation feature on carry ping (IPv4 and IPv6) and a TCP transfer.
. "$(dirname "$0")/lib.sh"
command -v iperf3 >/dev/null || { echo "FAIL: iperf3 is not installed"; exit 1; }

e2e_pair
check "IPv4 ping through the tunnel" ping_ok "$OSK_NS_A" "$OSK_IN_B" 5
check "IPv4 ping back the other way" ping_ok "$OSK_NS_B" "$OSK_IN_A" 3
check "IPv6 ping through the tunnel" ip netns exec "$OSK_NS_A" ping -6 -c 3 -i 0.2 -W 2 -w 6 "$OSK_IN6_B"

ip netns exec "$OSK_NS_B" iperf3 -s -1 -B "$OSK_IN_B" >/dev/null 2>&1 &
srv=$!
sleep 0.5
out=$(ip netns exec "$OSK_NS_A" timeout 30 iperf3 -c "$OSK_IN_B" -t 3 -f m 2>&1 || true)
wait "$srv" 2>/dev/null || true
echo "$out" | grep -E "sender|receiver" || true
rate=$(echo "$out" | awk '/receiver/ {for (i=1;i<=NF;i++) if ($i ~ /bits\/sec/) print $(i-1)}' | tail -n 1)
check "TCP transfer through the tunnel (${rate:-none} Mbit/s)" test -n "$rate"
check "TCP transfer moved data" awk -v r="${rate:-0}" 'BEGIN { exit !(r > 1) }'

# The get output shows the session and counters, and never a private key in the log.
get_a=$(osk_get a)
check "peer has a completed handshake" grep -q -E '^last_handshake_time_sec=[1-9]' <<<"$get_a"
check "peer counted received bytes" grep -q -E '^rx_bytes=[1-9]' <<<"$get_a"
check "no private key in the logs" bash -c "! grep -q -F '$(osk_ctl hex <"$OSK_WORK/a.key")' '$OSK_WORK/engine-a.log' '$OSK_WORK/engine-a.err'"
