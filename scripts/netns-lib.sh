# Two engines in two network namespaces joined by a veth pair.
# Used by scripts/demo.sh and tests/e2e. Needs root, iproute2, a built engine.
# shellcheck shell=bash

: "${OSKAVEL_BIN:=$OSKAVEL_ROOT/build/bin}"
OSK_ID=${OSK_ID:-$$}
OSK_NS_A="osk-a-$OSK_ID"
OSK_NS_B="osk-b-$OSK_ID"
OSK_VETH_A="oskva$OSK_ID"
OSK_VETH_B="oskvb$OSK_ID"
OSK_TUN_A="osk-a0"
OSK_TUN_B="osk-b0"
OSK_UNDER_A=198.18.0.1
OSK_UNDER_B=198.18.0.2
OSK_IN_A=198.18.1.1
OSK_IN_B=198.18.1.2
OSK_IN6_A=2001:db8:1::1
OSK_IN6_B=2001:db8:1::2
OSK_PORT=51820
OSK_WORK=""
OSK_PID_A=""
OSK_PID_B=""

# Bounded: a wedged engine must not hang a script.
osk_ctl() { timeout 10 "$OSKAVEL_BIN/oskavelctl" "$@"; }

# osk_ns_up: namespaces, veth, underlay addresses; a scratch dir for keys, logs and sockets.
osk_ns_up() {
  OSK_WORK=$(mktemp -d /tmp/osk-work.XXXXXX)
  chmod 700 "$OSK_WORK"
  mkdir -m 700 "$OSK_WORK/run-a" "$OSK_WORK/run-b"
  ip netns add "$OSK_NS_A"
  ip netns add "$OSK_NS_B"
  ip link add "$OSK_VETH_A" type veth peer name "$OSK_VETH_B"
  ip link set "$OSK_VETH_A" netns "$OSK_NS_A"
  ip link set "$OSK_VETH_B" netns "$OSK_NS_B"
  ip -n "$OSK_NS_A" addr add "$OSK_UNDER_A/24" dev "$OSK_VETH_A"
  ip -n "$OSK_NS_B" addr add "$OSK_UNDER_B/24" dev "$OSK_VETH_B"
  ip -n "$OSK_NS_A" link set lo up
  ip -n "$OSK_NS_B" link set lo up
  ip -n "$OSK_NS_A" link set "$OSK_VETH_A" up
  ip -n "$OSK_NS_B" link set "$OSK_VETH_B" up
}

# osk_start SIDE(a|b) [extra engine args...]: starts the engine in its namespace, waits for the ready line.
osk_start() {
  local side=$1; shift
  local ns tun run pidvar
  if [ "$side" = a ]; then ns=$OSK_NS_A; tun=$OSK_TUN_A; else ns=$OSK_NS_B; tun=$OSK_TUN_B; fi
  run="$OSK_WORK/run-$side"
  # Emptied here, not by the redirection in the child: the wait below must not find the
  # ready line of an engine started before on this side.
  : >"$OSK_WORK/engine-$side.log"
  : >"$OSK_WORK/engine-$side.err"
  OSKAVEL_RUN_DIR="$run" ip netns exec "$ns" "$OSKAVEL_BIN/oskavel-engine" "$tun" "$@" \
    >>"$OSK_WORK/engine-$side.log" 2>>"$OSK_WORK/engine-$side.err" &
  local pid=$!
  if [ "$side" = a ]; then OSK_PID_A=$pid; else OSK_PID_B=$pid; fi
  local i
  for i in $(seq 1 100); do
    grep -q "oskavel-engine ready" "$OSK_WORK/engine-$side.err" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "engine $side did not come up:" >&2
  cat "$OSK_WORK/engine-$side.err" >&2
  return 1
}

# osk_set SIDE: sends the set lines on standard input to that side's engine.
osk_set() {
  local side=$1 tun
  if [ "$side" = a ]; then tun=$OSK_TUN_A; else tun=$OSK_TUN_B; fi
  OSKAVEL_RUN_DIR="$OSK_WORK/run-$side" osk_ctl set "$tun" -
}

osk_get() {
  local side=$1 tun
  if [ "$side" = a ]; then tun=$OSK_TUN_A; else tun=$OSK_TUN_B; fi
  OSKAVEL_RUN_DIR="$OSK_WORK/run-$side" osk_ctl get "$tun"
}

# osk_get_public SIDE: the get output without private material.
osk_get_public() {
  osk_get "$1" | grep -v -E '^(private_key|preshared_key|header_protection_key)='
}

# osk_keys: key pairs for both sides and a shared header protection key (hex), kept in the scratch dir.
osk_keys() {
  osk_ctl genkey >"$OSK_WORK/a.key"
  osk_ctl genkey >"$OSK_WORK/b.key"
  osk_ctl pubkey <"$OSK_WORK/a.key" >"$OSK_WORK/a.pub"
  osk_ctl pubkey <"$OSK_WORK/b.key" >"$OSK_WORK/b.pub"
  osk_ctl genpsk >"$OSK_WORK/psk"
  osk_ctl genpsk | osk_ctl hex >"$OSK_WORK/hp.key"
  chmod 600 "$OSK_WORK"/*.key "$OSK_WORK/psk"
}

# The obfuscation profile both sides share. Header protection needs every prefix >= 12 bytes.
osk_obf_lines() {
  cat <<CONF
jc=4
jmin=40
jmax=120
s1=32
s2=40
s3=24
s4=16
h1=1136000000-1136999999
h2=2271000000-2271999999
h3=3407000000-3407999999
h4=4017000000-4017999999
i1=<b 0x16030100><t><r 28><rc 8>
i2=<b 0x474554202f20><rd 6>
header_protection_key=$(cat "$OSK_WORK/hp.key")
content_padding_addition=0-24
random_trailers=true
CONF
}

# osk_configure SIDE [extra device lines file]: keys, port, obfuscation, the other side as peer.
osk_configure() {
  local side=$1 other peer_under peer_in peer_in6
  if [ "$side" = a ]; then other=b; peer_under=$OSK_UNDER_B; peer_in=$OSK_IN_B; peer_in6=$OSK_IN6_B
  else other=a; peer_under=$OSK_UNDER_A; peer_in=$OSK_IN_A; peer_in6=$OSK_IN6_A; fi
  {
    echo "private_key=$(cat "$OSK_WORK/$side.key")"
    echo "listen_port=$OSK_PORT"
    osk_obf_lines
    if [ -n "${2:-}" ]; then cat "$2"; echo; fi
    echo "public_key=$(cat "$OSK_WORK/$other.pub")"
    echo "preshared_key=$(cat "$OSK_WORK/psk")"
    echo "endpoint=$peer_under:$OSK_PORT"
    echo "allowed_ip=$peer_in/32"
    echo "allowed_ip=$peer_in6/128"
    echo "persistent_keepalive_interval=15"
  } | osk_set "$side"
}

# osk_addresses: inner addresses on both adapters; the MTU leaves room for prefix, padding and headers.
osk_addresses() {
  ip -n "$OSK_NS_A" addr add "$OSK_IN_A/24" dev "$OSK_TUN_A"
  ip -n "$OSK_NS_B" addr add "$OSK_IN_B/24" dev "$OSK_TUN_B"
  ip -n "$OSK_NS_A" addr add "$OSK_IN6_A/64" dev "$OSK_TUN_A" nodad
  ip -n "$OSK_NS_B" addr add "$OSK_IN6_B/64" dev "$OSK_TUN_B" nodad
  ip -n "$OSK_NS_A" link set "$OSK_TUN_A" mtu 1380 up
  ip -n "$OSK_NS_B" link set "$OSK_TUN_B" mtu 1380 up
}

# osk_stop_engine SIDE [signal]: signals the engine and waits (bounded) for it; its exit status
# is left in OSK_RC.
osk_stop_engine() {
  local side=$1 sig=${2:-TERM} pid
  pid=$(osk_pid "$side")
  [ -n "$pid" ] && kill -s "$sig" "$pid" 2>/dev/null
  osk_wait_exit "$side"
}

osk_pid() { if [ "$1" = a ]; then echo "$OSK_PID_A"; else echo "$OSK_PID_B"; fi; }

# osk_wait_exit SIDE: waits up to 10 s for the engine to end. OSK_RC is its exit status,
# "timeout" when it is still running, "none" when it was not started.
osk_wait_exit() {
  local side=$1 pid i
  pid=$(osk_pid "$side")
  OSK_RC=none
  [ -n "$pid" ] || return 0
  OSK_RC=timeout
  for i in $(seq 1 100); do
    if ! kill -0 "$pid" 2>/dev/null || [[ "$(ps -o stat= -p "$pid" 2>/dev/null)" == Z* ]]; then
      OSK_RC=0
      wait "$pid" || OSK_RC=$?
      if [ "$side" = a ]; then OSK_PID_A=""; else OSK_PID_B=""; fi
      return 0
    fi
    sleep 0.1
  done
}

osk_teardown() {
  local pid
  for pid in $OSK_PID_A $OSK_PID_B; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $OSK_PID_A $OSK_PID_B; do
    local i
    for i in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  OSK_PID_A=""; OSK_PID_B=""
  ip netns del "$OSK_NS_A" 2>/dev/null || true
  ip netns del "$OSK_NS_B" 2>/dev/null || true
  [ -n "$OSK_WORK" ] && rm -rf "$OSK_WORK"
  OSK_WORK=""
}
