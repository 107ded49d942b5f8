#!/usr/bin/env bash
# engine.exe under Wine (the wintun.dll stand-in as its adapter, configured over its control pipe by
# a Windows client) and the Linux engine, both on the loopback of one namespace, carry ping-sized and
# MTU-sized packets both ways, IPv4 and IPv6 inside, with every obfuscation feature on.
. "$(dirname "$0")/windows_lib.sh"

win_up
OSK_NS_A=$WIN_NS                # the Linux engine and its TUN live in the same namespace
OSK_TUN_A=oskwe-l0
WA=oskwe0                       # the Windows engine's adapter
L_IN=198.18.7.1 W_IN=198.18.7.2 L_IN6=2001:db8:7::1 W_IN6=2001:db8:7::2
L_PORT=51820 W_PORT=51821

osk_keys  # a = Linux side, b = Windows side
hex() { osk_ctl hex <"$1"; }

osk_start a --log info --parent $$
{
  echo "private_key=$(cat "$OSK_WORK/a.key")"
  echo "listen_port=$L_PORT"
  osk_obf_lines
  echo "public_key=$(cat "$OSK_WORK/b.pub")"
  echo "preshared_key=$(cat "$OSK_WORK/psk")"
  echo "endpoint=127.0.0.1:$W_PORT"
  echo "allowed_ip=$W_IN/32"
  echo "allowed_ip=$W_IN6/128"
} | osk_set a >/dev/null
ip -n "$WIN_NS" addr add "$L_IN/24" dev "$OSK_TUN_A"
ip -n "$WIN_NS" addr add "$L_IN6/64" dev "$OSK_TUN_A" nodad
ip -n "$WIN_NS" link set "$OSK_TUN_A" mtu 1380 up

# The Windows side speaks the protocol itself: keys in hex.
{
  echo "private_key=$(hex "$OSK_WORK/b.key")"
  echo "listen_port=$W_PORT"
  osk_obf_lines
  echo "public_key=$(hex "$OSK_WORK/a.pub")"
  echo "preshared_key=$(hex "$OSK_WORK/psk")"
  echo "endpoint=127.0.0.1:$L_PORT"
  echo "allowed_ip=$L_IN/32"
  echo "allowed_ip=$L_IN6/128"
  echo "persistent_keepalive_interval=15"
} >"$OSK_WORK/win.conf"
chmod 600 "$OSK_WORK/win.conf"

# Counters on what reaches the Linux engine's port, to see the Windows engine's handshake batch:
# all datagrams, and the two signature templates by their first bytes (i1 <b 0x16030100>, i2 "GET / ").
nft_ok=0
if command -v nft >/dev/null && ip netns exec "$WIN_NS" nft -f - <<NFT
table inet oskwe {
  chain input {
    type filter hook input priority 0; policy accept;
    udp dport $L_PORT counter comment "all"
    udp dport $L_PORT @th,64,32 0x16030100 counter comment "i1"
    udp dport $L_PORT @th,64,48 0x474554202f20 counter comment "i2"
  }
}
NFT
then nft_ok=1; fi
nft_count() {
  ip netns exec "$WIN_NS" nft list chain inet oskwe input |
    sed -n "s/.*counter packets \([0-9]*\) bytes.*comment \"$1\".*/\1/p"
}

win_driver_start
win_engine_start "$WA" --log info --parent "$(win_ask pid)"
check "Windows adapter created" test "$(win_ask wait A)" = "seen A"
client="the test driver"; [ -n "$WIN_CTL" ] && client=oskavelctl.exe
check "Windows engine configured over its control pipe by $client" win_configure "$WA" "$OSK_WORK/win.conf"

# The handshake batch the Windows engine sent: signature datagrams, the junk train, the initiation.
# Its persistent keepalive starts the handshake as soon as it is configured: counted before any data.
if [ "$nft_ok" = 1 ]; then
  for _ in $(seq 1 30); do
    all=$(nft_count all) i1=$(nft_count i1) i2=$(nft_count i2)
    [ "${i1:-0}" -ge 1 ] && [ "${all:-0}" -ge 7 ] && break
    sleep 0.1
  done
  echo "  datagrams to the Linux engine after the handshake: $all, of them i1 signatures $i1, i2 signatures $i2"
  check "Windows engine sent the i1 signature datagram" test "${i1:-0}" -ge 1
  check "Windows engine sent the i2 signature datagram" test "${i2:-0}" -ge 1
  # The initiation batch: 2 signatures, 4 junk datagrams, the initiation (3 without the junk train).
  check "Windows engine's handshake batch carries the junk train (at least 7 datagrams)" test "${all:-0}" -ge 7
else
  echo "SKIP: nft is not available here: the Windows engine's signature and junk datagrams are not counted"
fi

# Windows -> Linux: echo requests put into the Windows adapter, answered by the Linux kernel.
r=$(win_ask ping "$W_IN" "$L_IN" 56 5); echo "  Windows -> Linux IPv4, 56 bytes: $r"
check "IPv4 ping Windows -> Linux" grep -q -E '^ping 56 [45]/5 ' <<<"$r"
r=$(win_ask ping "$W_IN" "$L_IN" 1352 3); echo "  Windows -> Linux IPv4, 1380-byte packets: $r"
check "IPv4 MTU-sized ping Windows -> Linux" grep -q -E '^ping 1352 3/3 ' <<<"$r"
r=$(win_ask ping "$W_IN6" "$L_IN6" 56 3); echo "  Windows -> Linux IPv6, 56 bytes: $r"
check "IPv6 ping Windows -> Linux" grep -q -E '^ping 56 3/3 ' <<<"$r"
r=$(win_ask ping "$W_IN6" "$L_IN6" 1332 3); echo "  Windows -> Linux IPv6, 1380-byte packets: $r"
check "IPv6 MTU-sized ping Windows -> Linux" grep -q -E '^ping 1332 3/3 ' <<<"$r"

# Linux -> Windows: the kernel's pings, answered by the driver behind the Windows adapter.
out=$(ip netns exec "$WIN_NS" ping -c 5 -i 0.2 -W 2 -w 10 "$W_IN" 2>&1 || true)
echo "  Linux -> Windows IPv4: $(tail -n 1 <<<"$out")"
check "IPv4 ping Linux -> Windows" grep -q -E ' [45] received' <<<"$out"
check "IPv4 MTU-sized ping Linux -> Windows, not fragmented" \
  ip netns exec "$WIN_NS" ping -q -M do -s 1352 -c 3 -i 0.2 -W 2 -w 10 "$W_IN"
check "IPv6 ping Linux -> Windows" ip netns exec "$WIN_NS" ping -q -6 -c 3 -i 0.2 -W 2 -w 10 "$W_IN6"
check "IPv6 MTU-sized ping Linux -> Windows" ip netns exec "$WIN_NS" ping -q -6 -M do -s 1332 -c 3 -i 0.2 -W 2 -w 10 "$W_IN6"

# A stream of full-size packets both ways, 32 requests in flight (each one answered): loss and rate.
out=$(ip netns exec "$WIN_NS" ping -q -f -l 32 -c 5000 -s 1352 -w 60 "$W_IN" 2>&1 || true)
sent=$(sed -n 's/^\([0-9]*\) packets transmitted.*/\1/p' <<<"$out")
got=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' <<<"$out")
ms=$(sed -n 's/.* time \([0-9]*\)ms.*/\1/p' <<<"$out")
rate=$(awk -v n="${got:-0}" -v t="${ms:-0}" 'BEGIN { if (t > 0) printf "%.1f", n * 1380 * 8 * 2 / t / 1000; else print 0 }')
echo "  flood of 1380-byte packets: $got/$sent answered in ${ms:-?} ms, $rate Mbit/s both ways together"
check "flood: at least 95% answered" awk -v s="${sent:-0}" -v g="${got:-0}" 'BEGIN { exit !(s > 0 && g * 100 >= s * 95) }'

# The underlay moves to IPv6 loopback: the Windows engine's IPv6 socket sends, the Linux engine
# follows the new source, and its answers come back on that socket.
printf 'public_key=%s\nendpoint=[::1]:%s\n' "$(hex "$OSK_WORK/a.pub")" "$L_PORT" >"$OSK_WORK/win6.conf"
check "Windows engine's endpoint set to [::1]:$L_PORT" win_configure "$WA" "$OSK_WORK/win6.conf"
r=$(win_ask ping "$W_IN" "$L_IN" 1352 3); echo "  Windows -> Linux over IPv6 underlay: $r"
check "MTU-sized ping Windows -> Linux over the IPv6 underlay" grep -q -E '^ping 1352 3/3 ' <<<"$r"
check "Linux engine follows to the IPv6 underlay" grep -q -x "endpoint=\[::1\]:$W_PORT" <(osk_get a)
check "ping Linux -> Windows over the IPv6 underlay" ip netns exec "$WIN_NS" ping -q -c 3 -i 0.2 -W 2 -w 10 "$W_IN"

# Both engines report the session and count the traffic; no secret reaches an output.
wget=$(win_get "$WA")
lget=$(osk_get a)
for side in Windows Linux; do
  if [ "$side" = Windows ]; then g=$wget; else g=$lget; fi
  check "$side: handshake completed" grep -q -E '^last_handshake_time_sec=[1-9]' <<<"$g"
  check "$side: received bytes counted" grep -q -E '^rx_bytes=[1-9]' <<<"$g"
  check "$side: sent bytes counted" grep -q -E '^tx_bytes=[1-9]' <<<"$g"
done
echo "$wget" | grep -v -E '^(private_key|preshared_key|header_protection_key)=' >"$OSK_WORK/win.get"
for line in jc=4 s1=32 s4=16 h4=4017000000-4017999999 content_padding_addition=0-24 random_trailers=1; do
  check "Windows side runs with $line" grep -q -x "$line" "$OSK_WORK/win.get"
done
check "Windows side runs with the signature template i1" grep -q '^i1=<b 0x16030100>' "$OSK_WORK/win.get"
check "Windows side runs with header protection" grep -q -E '^header_protection_key=[0-9a-f]{64}$' <<<"$wget"
leaked=0
for s in "$(hex "$OSK_WORK/a.key")" "$(hex "$OSK_WORK/b.key")" "$(hex "$OSK_WORK/psk")" "$(cat "$OSK_WORK/hp.key")" \
  "$(cat "$OSK_WORK/a.key")" "$(cat "$OSK_WORK/b.key")" "$(cat "$OSK_WORK/psk")"; do
  grep -q -F -- "$s" "$OSK_WORK"/engine-*.log "$OSK_WORK"/engine-*.err "$OSK_WORK"/win-engine.* && leaked=1
done
check "no key material in the engines' output" test "$leaked" = 0

# Ctrl+C ends the Windows engine in order; the Linux engine keeps running.
kill -INT "$WIN_ENGINE_PID"
win_wait_exit "$WIN_ENGINE_PID"; WIN_ENGINE_PID=""
check "Windows engine: Ctrl+C, status 0 (got $WIN_RC)" test "$WIN_RC" = 0
check "Windows adapter closed" test "$(win_ask wait C)" = "seen C"
check "Linux engine still runs" kill -0 "$OSK_PID_A"
