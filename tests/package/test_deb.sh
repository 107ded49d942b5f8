#!/usr/bin/env bash
# Checks a built package: its files and their modes, its metadata, its systemd unit, and that the
# programs it installs bring a tunnel up, show it and take it down between two namespaces.
#   tests/package/test_deb.sh <package.deb> [build-dir]
# The build dir (default: build) gives what its install rules install, which the package must carry.
set -euo pipefail
OSKAVEL_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
deb=$(realpath "${1:?usage: test_deb.sh <package.deb> [build-dir]}")
build=$(realpath "${2:-$OSKAVEL_ROOT/build}")

# Unpacked into a scratch root: the programs run from there, never from this machine's /usr.
OSK_PKG_ROOT=$(mktemp -d /tmp/osk-pkg.XXXXXX)
trap 'rm -rf "$OSK_PKG_ROOT"' EXIT
dpkg -x "$deb" "$OSK_PKG_ROOT"
ctl_bin=$OSK_PKG_ROOT/usr/bin/oskavelctl
# The package's checks need neither root nor TUN; up/show/down need both, and are skipped without.
if [ "$(id -u)" -eq 0 ] && [ -c /dev/net/tun ]; then
  e2e_can_run=1
  export OSKAVEL_BIN=$OSK_PKG_ROOT/usr/sbin
  # shellcheck source=../e2e/lib.sh
  . "$OSKAVEL_ROOT/tests/e2e/lib.sh"
else
  e2e_can_run=0
  OSK_WORK=""
  E2E_FAILS=0
  ok() { echo "ok: $*"; }
  fail() { echo "FAIL: $*"; E2E_FAILS=$((E2E_FAILS + 1)); }
  check() { local what=$1; shift; if "$@"; then ok "$what"; else fail "$what"; fi; }
  e2e_finish() { local rc=$?; [ "$E2E_FAILS" -eq 0 ] || exit 1; exit "$rc"; }
fi

pkg_cleanup() {
  [ "$e2e_can_run" = 0 ] || end_up_engines
  rm -rf "$OSK_PKG_ROOT" "${OSK_STAGE:-}"
}
trap 'rc=$?; pkg_cleanup; (exit $rc); e2e_finish' EXIT

echo "== contents"
listing=$(dpkg-deb -c "$deb")
# mode owner path, with the leading "." and a directory's trailing "/" kept
entries=$(awk '{ print $1, $2, $6 }' <<<"$listing")
has_entry() { grep -q -x -F -e "$1 root/root $2" <<<"$entries"; }
while read -r mode path; do
  check "$path is there as $mode root/root" has_entry "$mode" "$path"
done <<'TABLE'
-rwxr-xr-x ./usr/sbin/oskavel-engine
-rwxr-xr-x ./usr/bin/oskavelctl
drwx------ ./etc/oskavel/
-rw-r--r-- ./lib/systemd/system/oskavel@.service
-rw-r--r-- ./usr/share/doc/oskavel/copyright
TABLE
check "every entry is root's" test -z "$(awk '$2 != "root/root"' <<<"$entries")"
check "nothing is writable by group or others" test -z "$(awk 'substr($1, 6, 1) == "w" || substr($1, 9, 1) == "w"' <<<"$entries")"
check "nothing outside the package's places" test -z "$(awk '{ print $3 }' <<<"$entries" | grep -v -E \
  '^\./((etc|lib|lib/systemd|lib/systemd/system|usr|usr/bin|usr/sbin|usr/share|usr/share/doc)/)?$|^\./etc/oskavel/$|^\./lib/systemd/system/oskavel@\.service$|^\./usr/(s?bin)/oskavel(-engine|ctl)$|^\./usr/share/(man|bash-completion|doc/oskavel)(/.*)?$')"
check "the engine is not in /usr/bin" bash -c "! grep -q -F ' ./usr/bin/oskavel-engine' <<<\"\$0\"" "$entries"
check "the programs carry no debug sections" bash -c "! readelf -S '$OSK_PKG_ROOT/usr/sbin/oskavel-engine' '$ctl_bin' | grep -q '\.debug_'"
check "the manual pages are compressed" test -z "$(awk '$1 ~ /^-/ && $3 ~ /^\.\/usr\/share\/man\// && $3 !~ /\.gz$/' <<<"$entries")"

# What the build's install rules install (manual pages, completion) is in the package: a manual
# page compressed, every other file as it is.
OSK_STAGE=$(mktemp -d /tmp/osk-stage.XXXXXX)
cmake --install "$build" --prefix "$OSK_STAGE/usr" >/dev/null
installed=0
while IFS= read -r f; do
  rel=.${f#"$OSK_STAGE"}
  case $rel in
    ./usr/bin/oskavel-engine) continue ;;  # placed in /usr/sbin, checked above
    ./usr/share/man/*) [[ $rel == *.gz ]] || rel=$rel.gz ;;
  esac
  installed=$((installed + 1))
  check "installed by the build: $rel" grep -q -x -F "$rel" <<<"$(awk '{ print $3 }' <<<"$entries")"
done < <(find "$OSK_STAGE" -type f -o -type l)
echo "   ($installed files from the build's install rules)"

echo "== metadata"
field() { dpkg-deb -f "$deb" "$1"; }
copyright=$OSK_PKG_ROOT/usr/share/doc/oskavel/copyright
name=$(basename "$deb")
project_version=$(sed -n -E 's/^project\([^)]*VERSION ([0-9][0-9.]*).*/\1/p' "$OSKAVEL_ROOT/CMakeLists.txt" | head -n 1)
check "Package: oskavel (got $(field Package))" test "$(field Package)" = oskavel
check "Architecture: $(dpkg --print-architecture) (got $(field Architecture))" test "$(field Architecture)" = "$(dpkg --print-architecture)"
check "Version $(field Version) starts with the project version $project_version" \
  bash -c '[[ $0 == "$1" || $0 == "$1"[+~.]* ]]' "$(field Version)" "$project_version"
check "Version is a valid Debian version" dpkg --validate-version "$(field Version)"
check "the file is named oskavel_<version>_<arch>.deb ($name)" test "$name" = "oskavel_$(field Version)_$(field Architecture).deb"
depends=$(field Depends)
echo "   Depends: $depends"
check "Depends is not empty" test -n "$depends"
# The package names alone, one a line (versions and alternatives taken apart).
dep_names=$(sed 's/([^)]*)//g; s/|/,/g' <<<"$depends" | tr ',' '\n' | tr -d ' ')
linked_names=$(sed -n 's/^Files: (linked) //p' "$copyright" | tr ' ' '\n')
# Each library the programs need comes from a package Depends names (and the copyright file too).
needed=$(readelf -d "$OSK_PKG_ROOT/usr/sbin/oskavel-engine" "$ctl_bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
for lib in $needed; do
  path=$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64|x86_64/ { print $NF; exit }')
  pkg=$(dpkg -S "$(realpath "$path")" 2>/dev/null | head -n 1 | cut -d: -f1) || true
  [ -n "$pkg" ] || pkg=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1) || true
  check "$lib: its package ${pkg:-?} is in Depends" grep -q -x -F "${pkg:-?}" <<<"$dep_names"
  check "$lib: its package ${pkg:-?} is in the copyright file" grep -q -x -F "${pkg:-?}" <<<"$linked_names"
done
check "copyright: libsodium's licence is ISC" grep -q -x 'License: ISC' "$copyright"
check "copyright: libb2's licence is CC0-1.0" grep -q -x 'License: CC0-1.0' "$copyright"
check "copyright: libcrypto's licence is Apache-2.0" grep -q -x 'License: Apache-2.0' "$copyright"
for s in postinst prerm postrm; do
  check "$s is a valid shell script" bash -c "dpkg-deb --ctrl-tarfile '$deb' | tar -xO ./$s | sh -n"
done

echo "== the systemd unit"
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is missing (Debian: systemd); the unit is not verified"
else
  # The scratch root gets this machine's units too, for the targets the unit names.
  mkdir -p "$OSK_PKG_ROOT/usr/lib/systemd/system"
  cp -a /lib/systemd/system/. "$OSK_PKG_ROOT/usr/lib/systemd/system/"
  # --man=no: the pages the unit names are not installed on this machine. A warning (an unknown key,
  # a bad value) fails the check as an error does.
  out=$(systemd-analyze verify --man=no --root="$OSK_PKG_ROOT" oskavel@tunnel.service 2>&1) && vrc=0 || vrc=$?
  [ -z "$out" ] || echo "$out" | sed 's/^/   /'
  check "systemd-analyze verify oskavel@tunnel.service: exit 0 (got $vrc) and no warning" test "$vrc" -eq 0 -a -z "$out"
  unit=$OSK_PKG_ROOT/lib/systemd/system/oskavel@.service
  check "the unit brings /etc/oskavel/%i.conf up" grep -q -x 'ExecStart=/usr/bin/oskavelctl up /etc/oskavel/%i.conf' "$unit"
  check "the unit takes it down" grep -q -x 'ExecStop=/usr/bin/oskavelctl down %i' "$unit"
  sec=$(systemd-analyze security --offline=yes --root="$OSK_PKG_ROOT" --threshold=25 oskavel@tunnel.service 2>&1) && src=0 || src=$?
  grep 'Overall exposure' <<<"$sec" | sed 's/^/   /' || true
  check "sandbox: exposure at most 2.5 of 10, what this unit has today (exit $src)" test "$src" -eq 0
  check "sandbox: CAP_NET_ADMIN and CAP_NET_BIND_SERVICE only" grep -q -x 'CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_BIND_SERVICE' "$unit"
fi

echo "== up, show and down with the unpacked programs"
if [ "$e2e_can_run" = 0 ]; then
  echo "SKIP: up/show/down need root and /dev/net/tun"
  exit 0
fi
osk_ns_up
ctl() { "$ctl_bin" "$@"; }
for side in a b; do
  ctl genkey >"$OSK_WORK/$side.key"
  ctl pubkey <"$OSK_WORK/$side.key" >"$OSK_WORK/$side.pub"
done
ctl genpsk >"$OSK_WORK/psk"
ctl genpsk | ctl hex >"$OSK_WORK/hp.key"
chmod 600 "$OSK_WORK"/*.key "$OSK_WORK/psk"
write_conf() {
  local side=$1 in f
  if [ "$side" = a ]; then in=$OSK_IN_A; else in=$OSK_IN_B; fi
  f="$OSK_WORK/$(tun_of "$side").conf"
  {
    echo "[device]"
    echo "address = $in/24"
    osk_obf_lines | sed 's/=/ = /'
    side_lines "$side"
  } >"$f"
  chmod 600 "$f"
  echo "$f"
}
# As installed: oskavelctl in /usr/bin finds the engine in /usr/sbin through PATH.
ctl_in() { local side=$1 ns; shift; if [ "$side" = a ]; then ns=$OSK_NS_A; else ns=$OSK_NS_B; fi
  env -u OSKAVEL_ENGINE PATH="$OSK_PKG_ROOT/usr/sbin:$PATH" OSKAVEL_RUN_DIR="$OSK_WORK/run-$side" \
    timeout 30 ip netns exec "$ns" "$ctl_bin" "$@"; }
conf_a=$(write_conf a)
conf_b=$(write_conf b)
check "up a" ctl_in a up "$conf_a"
check "up b" ctl_in b up "$conf_b"
pid_a=$(awk '$1 == "pid" { print $2 }' "$OSK_WORK/run-a/$OSK_TUN_A.up" 2>/dev/null || true)
check "a's engine is the unpacked one" test "$(readlink "/proc/${pid_a:-0}/exe" 2>/dev/null)" = "$OSK_PKG_ROOT/usr/sbin/oskavel-engine"
check "IPv4 ping a -> b" ping_ok "$OSK_NS_A" "$OSK_IN_B" 5
show=$(ctl_in a show "$OSK_TUN_A" || true)
echo "$show" | sed 's/^/   /'
check "show: the peer" grep -q "peer: $(cat "$OSK_WORK/b.pub")" <<<"$show"
check "show: a handshake" grep -q -E "latest handshake: (now|[0-9]+ seconds? ago)" <<<"$show"
check "down a" ctl_in a down "$conf_a"
check "down b" ctl_in b down "$OSK_TUN_B"
check "a: the engine ended" bash -c "! kill -0 ${pid_a:-0} 2>/dev/null"
check "a: no adapter left" bash -c "! ip -n '$OSK_NS_A' link show '$OSK_TUN_A' >/dev/null 2>&1"
check "b: no adapter left" bash -c "! ip -n '$OSK_NS_B' link show '$OSK_TUN_B' >/dev/null 2>&1"
check "a: only the engine's log is left" test "$(ls -A "$OSK_WORK/run-a")" = "$OSK_TUN_A.log"
