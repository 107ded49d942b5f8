#!/usr/bin/env bash
# The Windows release archive: scripts/package-windows.sh from the given Windows build, then the two programs
# built once more from a second copy of the same source at another path, in another build directory, later and
# under another umask, and packaged again: the two archives must be the same bytes. Also what the archive holds:
# its entries, checksums that verify, and programs that still carry their version resource.
#   tests/package/test_windows_zip.sh <windows-build-dir>
set -euo pipefail
OSKAVEL_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: test_windows_zip.sh <windows-build-dir>}" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

work=$(mktemp -d /tmp/osk-winzip.XXXXXX)
trap 'rm -rf "$work"' EXIT
keep=${OSKAVEL_KEEP_WORK:-0}
[ "$keep" = 0 ] || trap 'echo "kept $work" >&2' EXIT

zip_a=$("$OSKAVEL_ROOT/scripts/package-windows.sh" "$build" "$work")
name=$(basename "$zip_a" .zip)

# What the archive holds.
mkdir "$work/a"
(cd "$work/a" && unzip -q "$zip_a")
entries=$(cd "$work/a" && find . -mindepth 1 | sort | tr '\n' ' ')
want="./$name ./$name/LICENSE-Apache-2.0.txt ./$name/README-windows.txt ./$name/SHA256SUMS ./$name/oskavel-engine.exe ./$name/oskavelctl.exe "
[ "$entries" = "$want" ] || fail "archive entries are '$entries', not '$want'"
(cd "$work/a/$name" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not verify"
[ "$(wc -l <"$work/a/$name/SHA256SUMS")" -eq 4 ] || fail "SHA256SUMS does not list the four files"
for word in wintun.dll 'ProtectedPrefix\Administrators\Oskavel' 'set=1' 'errno=' genprofile; do
  grep -q -F "$word" "$work/a/$name/README-windows.txt" || fail "README-windows.txt does not mention $word"
done
version_text=$(sed -n -E 's/.*kVersionText = "([^"]*)".*/\1/p' "$build/generated/base/version.h")
for prog in oskavel-engine oskavelctl; do
  pv=$(x86_64-w64-mingw32-windres -i "$work/a/$name/$prog.exe" -O rc | sed -n 's/.*VALUE "ProductVersion", "\(.*\)"$/\1/p')
  [ "$pv" = "$version_text" ] || fail "$prog.exe in the archive has ProductVersion '$pv', not '$version_text'"
done

# The second tree: a checkout of the same commit with the same uncommitted changes (so git describe says the
# same of it), or a plain copy when the source is no checkout.
copy=$work/elsewhere/source-copy
mkdir -p "$(dirname "$copy")"
if git -C "$OSKAVEL_ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1 &&
   [ "$(cd "$(git -C "$OSKAVEL_ROOT" rev-parse --show-toplevel)" && pwd -P)" = "$(cd "$OSKAVEL_ROOT" && pwd -P)" ]; then
  git clone -q --shared --no-checkout "$OSKAVEL_ROOT" "$copy"
  git -C "$copy" checkout -q --detach "$(git -C "$OSKAVEL_ROOT" rev-parse HEAD)"
  git -C "$OSKAVEL_ROOT" diff --binary HEAD >"$work/changes.diff"
  [ ! -s "$work/changes.diff" ] || git -C "$copy" apply --whitespace=nowarn "$work/changes.diff"
  (cd "$OSKAVEL_ROOT" && git ls-files -z --others --exclude-standard | xargs -0 -r cp --parents -t "$copy")
else
  (cd "$OSKAVEL_ROOT" && tar --exclude=./build -cf - .) | (cd "$copy" && tar -xf -)
fi

# Only the two programs, with the first build's settings: no tests, no Wine.
build_b=$work/another/place/build-b
cmake -S "$copy" -B "$build_b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$copy/cmake/mingw-w64.cmake" \
  -DOSKAVEL_WIN_DEPS="$(cache OSKAVEL_WIN_DEPS)" -DCMAKE_BUILD_TYPE="$(cache CMAKE_BUILD_TYPE)" \
  -DOSKAVEL_WERROR="$(cache OSKAVEL_WERROR)" -DOSKAVEL_BENCH=OFF >"$work/configure-b.log" 2>&1 ||
  { tail -n 30 "$work/configure-b.log"; fail "the second build does not configure"; }
cmake --build "$build_b" -j "${OSKAVEL_JOBS:-$(nproc)}" --target oskavel-engine oskavelctl >"$work/build-b.log" 2>&1 ||
  { tail -n 30 "$work/build-b.log"; fail "the second build failed"; }
# The programs as built, debug information and all, are the same bytes too: no path or time in them.
for prog in oskavel-engine oskavelctl; do
  cmp -s "$build/bin/$prog.exe" "$build_b/bin/$prog.exe" || fail "$prog.exe differs between the two builds"
done
zip_b=$(umask 077 && "$copy/scripts/package-windows.sh" "$build_b" "$build_b")

if ! cmp -s "$zip_a" "$zip_b"; then
  mkdir "$work/b"
  (cd "$work/b" && unzip -q "$zip_b")
  for f in "$work/a/$name"/*; do
    cmp -s "$f" "$work/b/$name/$(basename "$f")" || echo "differs: $(basename "$f")" >&2
  done
  fail "two builds of one source give different archives"
fi
echo "ok: $name.zip is the same bytes from $build and from $build_b ($(stat -c %s "$zip_a") bytes)"
