#!/usr/bin/env bash
# engine.exe under Wine and the Linux engine carry TCP streams of 16 MiB byte for byte both ways,
# IPv4 and IPv6 inside, with every obfuscation feature on. Behind the Windows adapter sits a real
# TCP stack: the stand-in's packets are bridged to a Linux TUN device in a namespace of its own.
. "$(dirname "$0")/windows_lib.sh"

win_up
win_driver_start                # configures when the build has no oskavelctl.exe; the engine's parent
win_host_up                     # from here the engine's adapter reports to the bridge, not the driver
OSK_NS_A=$WIN_NS                # the Linux engine and its TUN live beside the prefix's server
OSK_TUN_A=oskws-l0
WA=oskws0                       # the Windows engine's adapter
L_IN=198.18.8.1 W_IN=198.18.8.2 L_IN6=2001:db8:8::1 W_IN6=2001:db8:8::2
L_PORT=51820 W_PORT=51821
STREAM_BYTES=$((16 << 20))
STREAM_SECONDS=40               # per stream: far above what the slowest machine needs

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
# The Windows host's addresses are on the bridged device: the tunnel is its only way out.
ip -n "$WIN_HOST_NS" addr add "$W_IN/24" dev "$WIN_HOST_TUN"
ip -n "$WIN_HOST_NS" addr add "$W_IN6/64" dev "$WIN_HOST_TUN" nodad
ip -n "$WIN_HOST_NS" link set "$WIN_HOST_TUN" mtu 1380 up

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

win_engine_start "$WA" --log info --parent "$(win_ask pid)"
check "Windows adapter created, reporting to the bridge" win_host_seen adapter
check "Windows engine configured" win_configure "$WA" "$OSK_WORK/win.conf"
check "Windows adapter's session started" win_host_seen session

# The host stack behind the Windows adapter answers through the tunnel (the kernel, not the driver).
check "ping Linux -> Windows host, IPv4" ping_ok "$WIN_NS" "$W_IN" 5
check "ping Linux -> Windows host, IPv6" ip netns exec "$WIN_NS" ping -q -6 -c 3 -i 0.2 -W 2 -w 10 "$W_IN6"

# stream FROM_NS TO_NS TO_ADDR SEED: STREAM_BYTES of the seed's bytes over TCP; true when they
# arrive whole and in order. STREAM_RESULT is the receiver's line.
stream() {
  local from=$1 to_ns=$2 to=$3 seed=$4 srv sent rc=0
  : >"$OSK_WORK/recv.out"
  ip netns exec "$to_ns" timeout $((STREAM_SECONDS + 10)) python3 "$OSKAVEL_ROOT/tests/e2e/tcp_stream.py" \
    recv "$to" 5301 "$STREAM_BYTES" "$seed" "$STREAM_SECONDS" >"$OSK_WORK/recv.out" 2>&1 &
  srv=$!
  for _ in $(seq 1 100); do
    grep -q -x listening "$OSK_WORK/recv.out" && break
    kill -0 "$srv" 2>/dev/null || break
    sleep 0.1
  done
  sent=$(ip netns exec "$from" timeout $((STREAM_SECONDS + 10)) python3 "$OSKAVEL_ROOT/tests/e2e/tcp_stream.py" \
    send "$to" 5301 "$STREAM_BYTES" "$seed" "$STREAM_SECONDS" 2>&1) || rc=1
  wait "$srv" || rc=1
  STREAM_RESULT=$(grep -v -x listening "$OSK_WORK/recv.out" | tail -n 1)
  [ "$rc" = 0 ] || echo "  sender: $sent; receiver: $STREAM_RESULT"
  [ "$rc" = 0 ] && [[ "$STREAM_RESULT" == "ok $STREAM_BYTES "* ]]
}

before=$(win_get "$WA" | grep -E '^(rx|tx)_bytes=')
t0=$(date +%s.%N)
# A seed per stream: one stream's bytes are never mistaken for another's.
seed=0
for dir in "Linux Windows $WIN_NS $WIN_HOST_NS $W_IN 4" "Windows Linux $WIN_HOST_NS $WIN_NS $L_IN 4" \
  "Linux Windows $WIN_NS $WIN_HOST_NS $W_IN6 6" "Windows Linux $WIN_HOST_NS $WIN_NS $L_IN6 6"; do
  read -r from to from_ns to_ns addr ver <<<"$dir"
  seed=$((seed + 1))
  ok=0
  stream "$from_ns" "$to_ns" "$addr" "$seed" && ok=1
  read -r _ _ secs mbits <<<"$STREAM_RESULT"
  [ "$ok" = 1 ] && echo "  $from -> $to, TCP/IPv$ver: $STREAM_BYTES bytes in $secs s, $mbits Mbit/s"
  check "16 MiB over TCP/IPv$ver $from -> $to arrive byte for byte" test "$ok" = 1
done
echo "  four streams in $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"

# The bytes went through the Windows engine's tunnel, not around it.
after=$(win_get "$WA" | grep -E '^(rx|tx)_bytes=')
for key in rx_bytes tx_bytes; do
  b=$(sed -n "s/^$key=//p" <<<"$before" | head -n 1)
  a=$(sed -n "s/^$key=//p" <<<"$after" | head -n 1)
  what=received; [ "$key" = tx_bytes ] && what=sent
  check "Windows engine: $key grew by at least the two streams it $what (by $((${a:-0} - ${b:-0})))" \
    test "$((${a:-0} - ${b:-0}))" -ge $((2 * STREAM_BYTES))
done

leaked=0
for s in "$(hex "$OSK_WORK/a.key")" "$(hex "$OSK_WORK/b.key")" "$(hex "$OSK_WORK/psk")" "$(cat "$OSK_WORK/hp.key")" \
  "$(cat "$OSK_WORK/a.key")" "$(cat "$OSK_WORK/b.key")" "$(cat "$OSK_WORK/psk")"; do
  grep -q -F -- "$s" "$OSK_WORK"/engine-*.log "$OSK_WORK"/engine-*.err "$OSK_WORK"/win-engine.* \
    "$OSK_WORK"/bridge.* && leaked=1
done
check "no key material in the engines' or the bridge's output" test "$leaked" = 0

kill -INT "$WIN_ENGINE_PID"
win_wait_exit "$WIN_ENGINE_PID"; WIN_ENGINE_PID=""
check "Windows engine: Ctrl+C, status 0 (got $WIN_RC)" test "$WIN_RC" = 0
check "Windows adapter closed" win_host_seen "adapter closed"
kill -TERM "$WIN_BRIDGE_PID"
wait "$WIN_BRIDGE_PID" || true
WIN_BRIDGE_PID=""
echo "  bridge: $(sed -n 's/^counters //p' "$OSK_WORK/bridge.out")"
