#!/usr/bin/env bash
# Builds oskavel_<version>_amd64.deb from a Linux release build.
#   scripts/package-deb.sh [build-dir [output-dir]]   (defaults: build, the build dir)
# The version is the one the built oskavelctl prints (--version), else the project version in
# CMakeLists.txt. What the build's install rules install (manual pages, completion) goes in as it is,
# beside the two programs, /etc/oskavel and the systemd unit. Prints the package's path.
set -euo pipefail
OSKAVEL_ROOT=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$OSKAVEL_ROOT/build}" && pwd)
out=$(cd "${2:-$build}" && pwd)
die() { echo "package-deb.sh: $*" >&2; exit 1; }
for tool in dpkg-deb dpkg-shlibdeps cmake strip; do
  command -v "$tool" >/dev/null || die "$tool is missing (Debian: dpkg-dev, cmake, binutils)"
done
for prog in oskavel-engine oskavelctl; do
  [ -x "$build/bin/$prog" ] || die "no $build/bin/$prog: build the release first"
done

# A Debian version: git describe's 1.2.3-4-gabc[-dirty] becomes 1.2.3+4.gabc[.dirty] (a hyphen would
# start a Debian revision).
deb_version() {
  local v
  v=$("$build/bin/oskavelctl" --version 2>/dev/null | grep -o -E '[0-9]+\.[0-9]+[0-9A-Za-z.+~-]*' | head -n 1) || true
  if [ -z "$v" ]; then
    v=$(sed -n -E 's/^project\([^)]*VERSION ([0-9][0-9.]*).*/\1/p' "$OSKAVEL_ROOT/CMakeLists.txt" | head -n 1)
  fi
  [ -n "$v" ] || die "no version: neither oskavelctl --version nor project(... VERSION ...) gave one"
  v=${v/-/+}
  echo "${v//-/.}"
}
version=$(deb_version)
arch=$(dpkg --print-architecture)

work=$(mktemp -d /tmp/osk-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
stage="$work/root"
mkdir -p "$stage/usr"

# Whatever the build installs, then the programs where an administrator's tools belong: the engine is
# started by oskavelctl up or by the unit, never by a user's shell.
cmake --install "$build" --prefix "$stage/usr" >/dev/null
rm -f "$stage/usr/bin/oskavel-engine"
install -D -m 0755 "$build/bin/oskavel-engine" "$stage/usr/sbin/oskavel-engine"
install -D -m 0755 "$build/bin/oskavelctl" "$stage/usr/bin/oskavelctl"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/usr/sbin/oskavel-engine" \
  "$stage/usr/bin/oskavelctl"
# Debian keeps manual pages compressed.
if [ -d "$stage/usr/share/man" ]; then
  find "$stage/usr/share/man" -type f ! -name '*.gz' -exec gzip -9n {} +
fi
install -d -m 0700 "$stage/etc/oskavel"
install -D -m 0644 "$OSKAVEL_ROOT/packaging/oskavel@.service" "$stage/lib/systemd/system/oskavel@.service"
install -D -m 0644 "$OSKAVEL_ROOT/packaging/copyright" "$stage/usr/share/doc/oskavel/copyright"
find "$stage" -type d -exec chmod go-w {} +

# Depends from the libraries the programs link; dpkg-shlibdeps wants a source tree's debian/control.
mkdir -p "$work/src/debian"
printf 'Source: oskavel\n\nPackage: oskavel\nArchitecture: any\n' >"$work/src/debian/control"
depends=$(cd "$work/src" && dpkg-shlibdeps -O -e"$stage/usr/sbin/oskavel-engine" -e"$stage/usr/bin/oskavelctl" \
  2>"$work/shlibdeps.err" | sed -n 's/^shlibs:Depends=//p') || { cat "$work/shlibdeps.err" >&2; die "dpkg-shlibdeps failed"; }
[ -n "$depends" ] || die "dpkg-shlibdeps found no dependencies"

mkdir -p "$stage/DEBIAN"
size=$(du -k -s --exclude=DEBIAN "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<CONTROL
Package: oskavel
Version: $version
Architecture: $arch
Maintainer: oskavel-engine developers <oskavel@localhost>
Section: net
Priority: optional
Installed-Size: $size
Depends: $depends, iproute2
Description: encrypted, obfuscated layer-3 tunnel
 oskavel-engine runs one encrypted tunnel (a Noise IKpsk2 handshake over UDP)
 on a TUN adapter and disguises its traffic. oskavelctl brings a tunnel up
 from a configuration file in /etc/oskavel, shows and changes it, and takes it
 down; the systemd unit oskavel@NAME does that for /etc/oskavel/NAME.conf at
 boot.
CONTROL
for s in postinst prerm postrm; do install -m 0755 "$OSKAVEL_ROOT/packaging/$s" "$stage/DEBIAN/$s"; done

deb="$out/oskavel_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
