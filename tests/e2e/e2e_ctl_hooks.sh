#!/usr/bin/env bash
# What up does beyond the engine: the hooks run in their order with %i replaced, table = off
# adds no route, dns goes through resolvconf or resolvectl (stand-ins that keep their records in
# the scratch directory, so the host's resolver is never touched) and down puts it back exactly;
# a failing pre_up or post_up leaves nothing behind.
. "$(dirname "$0")/lib.sh"
[ -x "$OSKAVEL_BIN/oskavelctl" ] || { echo "FAIL: no oskavelctl at $OSKAVEL_BIN"; exit 1; }

RUN=""
# up and down in namespace a; extra environment (the DNS stand-in) comes first as NAME=value.
ctl_a() { (export OSKAVEL_RUN_DIR="$RUN"; while [[ $1 == *=* ]]; do export "${1?}"; shift; done; "$@"); }
ctl() { timeout 30 ip netns exec "$OSK_NS_A" "$OSKAVEL_BIN/oskavelctl" "$@"; }

# Engines that up started are not this script's children: end them by the pid up recorded.
ctl_cleanup() {
  local f pid
  [ -n "$OSK_WORK" ] || return 0
  for f in "$OSK_WORK"/run-*/"$OSK_TUN_A".up; do
    [ -f "$f" ] || continue
    pid=$(awk '$1 == "pid" { print $2 }' "$f")
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
}
trap 'rc=$?; ctl_cleanup; (exit $rc); e2e_finish' EXIT

osk_ns_up
osk_keys

# The stand-ins log their arguments and standard input, and keep one record per name the way
# the real programs do, so that "put back exactly" is a comparison of the records directory.
stand=$OSK_WORK/stand-in
mkdir -p "$stand/records"
cat >"$stand/resolvconf" <<'EOF'
#!/bin/sh
dir=$(dirname "$0")
input=$(cat)
{ echo "args: $*"; [ -n "$input" ] && printf '%s\n' "$input" | sed 's/^/stdin: /'; } >>"$dir/calls"
case $1 in
  -a) printf '%s\n' "$input" >"$dir/records/$2" ;;
  -d) rm -f "$dir/records/$2" ;;
  *) exit 2 ;;
esac
EOF
cat >"$stand/resolvectl" <<'EOF'
#!/bin/sh
dir=$(dirname "$0")
echo "args: $*" >>"$dir/calls"
cmd=$1 link=$2
shift 2
case $cmd in
  dns|domain) echo "$*" >"$dir/records/$link.$cmd" ;;
  revert) rm -f "$dir/records/$link.dns" "$dir/records/$link.domain" ;;
  *) exit 2 ;;
esac
EOF
chmod 755 "$stand/resolvconf" "$stand/resolvectl"
records() { (cd "$stand/records" && for f in *; do [ -e "$f" ] && echo "$f: $(cat "$f")"; done; true); }

hooks=$OSK_WORK/hooks.log
# conf FILE LINES...: a's configuration with the given extra [device] lines.
conf() {
  local f=$1
  shift
  {
    echo "[device]"
    echo "private_key = $(cat "$OSK_WORK/a.key")"
    echo "listen_port = $OSK_PORT"
    echo "address = $OSK_IN_A/24"
    printf '%s\n' "$@"
    echo
    echo "[peer]"
    echo "public_key = $(cat "$OSK_WORK/b.pub")"
    echo "endpoint = $OSK_UNDER_B:$OSK_PORT"
    echo "allowed_ip = $OSK_IN_B/32, 198.18.7.0/24"
  } >"$f"
  chmod 600 "$f"
}
fresh_run() { RUN=$OSK_WORK/run-$1; mkdir -m 700 "$RUN"; : >"$hooks"; : >"$stand/calls"; }
no_tunnel_left() {
  local what=$1
  check "$what: no adapter" bash -c "! ip -n '$OSK_NS_A' link show '$OSK_TUN_A' >/dev/null 2>&1"
  check "$what: no address" bash -c "! ip -n '$OSK_NS_A' address show | grep -q '$OSK_IN_A/'"
  check "$what: no route" bash -c "! ip -n '$OSK_NS_A' route show | grep -q -e '$OSK_TUN_A' -e '198.18.7.0'"
  check "$what: nothing in the run directory but the engine's log" \
    bash -c "[ -z \"\$(ls -A '$RUN' | grep -v -x '$OSK_TUN_A.log')\" ]"
}
# An unrelated resolver record that must outlive every up and down.
echo "nameserver 198.18.0.9" >"$stand/records/oskveth0"
records_before=$(records)

# 1. Every hook kind twice, table = off, dns through resolvconf.
f="$OSK_WORK/$OSK_TUN_A.conf"
conf "$f" \
  "table = off" \
  "dns = 198.18.0.53, 2001:db8::53, corp.example, lab.example" \
  "pre_up = ip link show %i >/dev/null 2>&1 || echo \"pre_up 1 %i (no adapter yet)\" >>$hooks" \
  "post_up = ip link show %i | grep -q UP && echo \"post_up 1 %i (link up)\" >>$hooks" \
  "pre_down = ip link show %i >/dev/null && echo \"pre_down 1 %i (adapter still there)\" >>$hooks" \
  "post_down = ip link show %i >/dev/null 2>&1 || echo \"post_down 1 %i (adapter gone)\" >>$hooks" \
  "pre_up = echo pre_up 2 %i%i >>$hooks # the shell skips this" \
  "post_up = echo post_up 2 \${#HOME} >/dev/null; echo post_up 2 %i >>$hooks" \
  "pre_down = echo pre_down 2 %i >>$hooks" \
  "post_down = echo post_down 2 %i >>$hooks"
fresh_run hooks
up_out=$(ctl_a OSKAVEL_RESOLVCONF="$stand/resolvconf" ctl up "$f" 2>&1) && up_rc=0 || up_rc=$?
echo "$up_out" | sed 's/^/   /'
check "up with hooks, dns and table = off (got $up_rc)" test "$up_rc" -eq 0
check "table = off: no route through the adapter but its address's own" \
  test "$(ip -n "$OSK_NS_A" route show dev "$OSK_TUN_A" | awk '{ print $1 }')" = "198.18.1.0/24"
check "table = off: the peer's prefix has no route" bash -c "! ip -n '$OSK_NS_A' route show | grep -q 198.18.7.0"
check "resolvconf got the servers and search domains for tun.$OSK_TUN_A" \
  test "$(cat "$stand/calls")" = "args: -a tun.$OSK_TUN_A -m 0 -x
stdin: nameserver 198.18.0.53
stdin: nameserver 2001:db8::53
stdin: search corp.example lab.example"
check "up's state records how DNS is put back" grep -q -x "undo $stand/resolvconf -d tun.$OSK_TUN_A -f" "$RUN/$OSK_TUN_A.up"
: >"$stand/calls"
down_out=$(ctl_a ctl down "$f" 2>&1) && down_rc=0 || down_rc=$?
echo "$down_out" | sed 's/^/   /'
check "down (got $down_rc)" test "$down_rc" -eq 0
check "the hooks ran in their order with %i replaced" test "$(cat "$hooks")" = "pre_up 1 $OSK_TUN_A (no adapter yet)
pre_up 2 $OSK_TUN_A$OSK_TUN_A
post_up 1 $OSK_TUN_A (link up)
post_up 2 $OSK_TUN_A
pre_down 1 $OSK_TUN_A (adapter still there)
pre_down 2 $OSK_TUN_A
post_down 1 $OSK_TUN_A (adapter gone)
post_down 2 $OSK_TUN_A"
check "down: resolvconf removed exactly up's record" test "$(cat "$stand/calls")" = "args: -d tun.$OSK_TUN_A -f"
check "down: the resolver records are as before up" test "$(records)" = "$records_before"
no_tunnel_left "down after hooks"

# 2. The same through resolvectl, and with the file changed while the tunnel is up: down does
# what up recorded.
conf "$f" "dns = 198.18.0.53, 2001:db8::53, corp.example, lab.example" \
  "post_down = echo post_down %i >>$hooks"
fresh_run resolvectl
check "up with dns through resolvectl" ctl_a OSKAVEL_RESOLVECTL="$stand/resolvectl" ctl up "$f" >/dev/null
check "table auto: the peer's prefix has its route" grep -q "198.18.7.0/24 dev $OSK_TUN_A" <<<"$(ip -n "$OSK_NS_A" route show)"
check "resolvectl got the servers, then the domains" test "$(cat "$stand/calls")" = "args: dns $OSK_TUN_A 198.18.0.53 2001:db8::53
args: domain $OSK_TUN_A corp.example lab.example"
conf "$f" "post_down = echo edited >>$hooks"
: >"$stand/calls"
check "down through resolvectl" ctl_a ctl down "$f" >/dev/null
check "down: resolvectl reverted the link" test "$(cat "$stand/calls")" = "args: revert $OSK_TUN_A"
check "down: the resolver records are as before up (resolvectl)" test "$(records)" = "$records_before"
check "down ran the post_down up recorded, not the edited file's" test "$(cat "$hooks")" = "post_down $OSK_TUN_A"
no_tunnel_left "down after resolvectl"

# 3. A failing post_up after DNS, routes and a first post_up: everything is undone.
conf "$f" "dns = 198.18.0.53" \
  "post_up = awk '\$1 == \"pid\" { print \$2 }' $OSK_WORK/run-post_up/%i.up >$OSK_WORK/engine.pid" \
  "post_up = echo failing >>$hooks; exit 3" \
  "post_up = echo never >>$hooks" \
  "pre_down = echo pre_down >>$hooks" "post_down = echo post_down >>$hooks"
fresh_run post_up
rc=0; out=$(ctl_a OSKAVEL_RESOLVCONF="$stand/resolvconf" ctl up "$f" 2>&1) || rc=$?
echo "$out" | grep oskavelctl: | sed 's/^/   /' || true
check "up with a failing post_up exits 1 (got $rc)" test "$rc" -eq 1
check "it says which post_up failed" grep -q "post_up failed (exit status 3): echo failing" <<<"$out"
check "the hooks after it and the down hooks did not run" test "$(cat "$hooks")" = "failing"
engine_pid=$(cat "$OSK_WORK/engine.pid" 2>/dev/null || true)
check "the engine that up started ($engine_pid) ended" bash -c "[ -n '$engine_pid' ] && ! kill -0 '$engine_pid' 2>/dev/null"
check "DNS was set and taken back" test "$(grep -c '^args' "$stand/calls")" -eq 2
check "the resolver records are as before up (failed post_up)" test "$(records)" = "$records_before"
no_tunnel_left "failed post_up"

# 4. A failing pre_up: nothing was started, so nothing at all is left.
conf "$f" "dns = 198.18.0.53" "pre_up = echo first >>$hooks" "pre_up = false" "post_up = echo post_up >>$hooks"
fresh_run pre_up
rc=0; out=$(ctl_a OSKAVEL_RESOLVCONF="$stand/resolvconf" ctl up "$f" 2>&1) || rc=$?
check "up with a failing pre_up exits 1 (got $rc)" test "$rc" -eq 1
check "it says which pre_up failed" grep -q "pre_up failed (exit status 1): false" <<<"$out"
check "only the first pre_up ran" test "$(cat "$hooks")" = "first"
check "no engine was started" bash -c "! grep -q -- '--log error' <<<\"\$0\"" "$out"
check "DNS was not touched" test ! -s "$stand/calls"
check "the run directory is empty" test -z "$(ls -A "$RUN")"
no_tunnel_left "failed pre_up"

# 5. A bad value stops up before anything runs, with the file's name and line.
conf "$f" "table = main"
fresh_run bad
rc=0; out=$(ctl_a ctl up "$f" 2>&1) || rc=$?
check "up of a file with a bad table value exits 1 (got $rc)" test "$rc" -eq 1
check "the error names the file and line" grep -q -F "$f:5: table must be off (no routes) or auto" <<<"$out"
check "nothing was made for a bad file" test -z "$(ls -A "$RUN")"
