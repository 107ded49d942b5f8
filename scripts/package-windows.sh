#!/usr/bin/env bash
# Builds oskavel-<version>-windows-amd64.zip from a Windows build (scripts/windows-test.sh makes one).
#   scripts/package-windows.sh [build-dir [output-dir]]   (defaults: build/windows, the build dir)
# The archive holds oskavel-<version>-windows-amd64/ with both programs (stripped), README-windows.txt,
# LICENSE-Apache-2.0.txt (libcrypto's licence, which must go with every copy) and SHA256SUMS of those
# four. The same build gives the same bytes: the programs carry no link time, the archive's entries
# are sorted and dated SOURCE_DATE_EPOCH (default 1980-01-01) with fixed modes.
# Prints the archive's path.
set -euo pipefail
OSKAVEL_ROOT=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$OSKAVEL_ROOT/build/windows}" && pwd)
out=$(cd "${2:-$build}" && pwd)
die() { echo "package-windows.sh: $*" >&2; exit 1; }
strip=x86_64-w64-mingw32-strip
for tool in "$strip" python3 sha256sum; do
  command -v "$tool" >/dev/null || die "$tool is missing (Debian: binutils-mingw-w64-x86-64, python3, coreutils)"
done
for prog in oskavel-engine oskavelctl; do
  [ -f "$build/bin/$prog.exe" ] || die "no $build/bin/$prog.exe: build the Windows programs first"
done

# The version the programs were built with, from the build's own version header.
header=$build/generated/base/version.h
[ -f "$header" ] || die "no $header: not a build directory of this project"
version=$(sed -n -E 's/.*kVersion = "([^"]*)".*/\1/p' "$header")
version_text=$(sed -n -E 's/.*kVersionText = "([^"]*)".*/\1/p' "$header")
[ -n "$version" ] || die "no version in $header"

name=oskavel-$version-windows-amd64
work=$(mktemp -d /tmp/osk-winpkg.XXXXXX)
trap 'rm -rf "$work"' EXIT
stage=$work/$name
mkdir -p "$stage"
# strip writes the time into the PE header unless SOURCE_DATE_EPOCH says otherwise: 0, as the link left it.
for prog in oskavel-engine oskavelctl; do
  SOURCE_DATE_EPOCH=0 "$strip" --strip-all -o "$stage/$prog.exe" "$build/bin/$prog.exe"
done
# Windows line ends, for every editor there.
sed -e "s|@VERSION_TEXT@|$version_text|" -e 's/$/\r/' "$OSKAVEL_ROOT/packaging/windows/README-windows.txt" \
  >"$stage/README-windows.txt"
sed -e 's/$/\r/' /usr/share/common-licenses/Apache-2.0 >"$stage/LICENSE-Apache-2.0.txt"
(cd "$stage" && LC_ALL=C sha256sum oskavel-engine.exe oskavelctl.exe README-windows.txt LICENSE-Apache-2.0.txt >SHA256SUMS)

zip=$out/$name.zip
python3 - "$work" "$name" "$zip.tmp" <<'PY'
import os, sys, time, zipfile
work, name, dest = sys.argv[1:4]
epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
stamp = time.gmtime(max(epoch, 315532800))[:6]  # zip dates start in 1980
with zipfile.ZipFile(dest, "w") as z:
    entries = [name + "/"] + sorted(name + "/" + f for f in os.listdir(os.path.join(work, name)))
    for entry in entries:
        info = zipfile.ZipInfo(entry, stamp)
        info.create_system = 3  # Unix, so the modes below are what unzip restores
        if entry.endswith("/"):
            info.external_attr = (0o40755 << 16) | 0x10
            z.writestr(info, b"")
            continue
        info.external_attr = (0o100755 if entry.endswith(".exe") else 0o100644) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        with open(os.path.join(work, entry), "rb") as f:
            z.writestr(info, f.read(), compresslevel=9)
PY
mv "$zip.tmp" "$zip"
echo "$zip"
