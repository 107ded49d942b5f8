#!/usr/bin/env bash
# The Windows build: cross-builds the dependencies once (cached), builds build/windows with mingw-w64 and
# runs its tests under Wine. Exit status is the result.
set -euo pipefail
OSKAVEL_ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=common.sh
. "$OSKAVEL_ROOT/scripts/common.sh"
oskavel_need_root "$@"
cd "$OSKAVEL_ROOT"

OSKAVEL_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 autoconf automake
  libtool dpkg-dev googletest perl)
# DLLs every Windows has; anything else would have to be shipped beside the exe.
OSKAVEL_WINDOWS_SYSTEM_DLLS='^(kernel32|ntdll|msvcrt|advapi32|ws2_32|mswsock|iphlpapi|bcrypt|crypt32|user32|shell32|ole32|oleaut32|rpcrt4|secur32|userenv|setupapi|version|shlwapi|api-ms-win-[a-z0-9-]+)\.dll$'

# libsodium, libb2 and OpenSSL's libcrypto from Debian's source packages and GoogleTest from /usr/src/googletest,
# cross-built static into <prefix>; a prefix whose stamp names the same recipe and versions is reused as it is.
oskavel_windows_deps() {
  local prefix=$1 want lock
  oskavel_windows_deps_versions
  want="recipe=$(oskavel_windows_deps_recipe) $oskavel_deps_versions"
  if [ "$(cat "$prefix/stamp" 2>/dev/null)" = "$want" ]; then
    echo "== Windows dependencies: reusing $prefix"
    return 0
  fi
  mkdir -p "$(dirname "$prefix")"
  # One build of a prefix at a time; a second run waits for it and then reuses it.
  exec {lock}>"$prefix.lock"
  flock "$lock"
  if [ "$(cat "$prefix/stamp" 2>/dev/null)" = "$want" ]; then
    echo "== Windows dependencies: reusing $prefix"
    exec {lock}>&-
    return 0
  fi
  echo "== Windows dependencies: building into $prefix ($want)"
  # Built beside the prefix and moved into place at the end, so a build using the old prefix meanwhile
  # (or an interrupted run) never sees half of one.
  local t0 t1 work stage host=x86_64-w64-mingw32 jobs
  t0=$(date +%s)
  jobs=$(oskavel_jobs)
  work=$prefix.work
  stage=$work/stage
  rm -rf "$work"
  mkdir -p "$work"
  (
    cd "$work"
    apt-get source "libsodium=$oskavel_dep_sodium" "libb2=$oskavel_dep_b2" "openssl=$oskavel_dep_openssl" \
      >source.log 2>&1 || { tail -n 30 source.log; exit 1; }
    local common=(--host=$host --prefix="$prefix" --disable-shared --enable-static --disable-dependency-tracking
      CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib)
    cd "$work"/libsodium-*/
    autoreconf -fi >/dev/null 2>&1
    ./configure "${common[@]}" >configure.log 2>&1 || { tail -n 30 configure.log; exit 1; }
    make -j "$jobs" >make.log 2>&1 || { tail -n 30 make.log; exit 1; }
    make install DESTDIR="$stage" >install.log 2>&1 || { tail -n 30 install.log; exit 1; }
    cd "$work"/libb2-*/
    autoreconf -fi >/dev/null 2>&1
    ./configure "${common[@]}" --enable-fat --disable-native --disable-openmp >configure.log 2>&1 ||
      { tail -n 30 configure.log; exit 1; }
    make -j "$jobs" >make.log 2>&1 || { tail -n 30 make.log; exit 1; }
    make install DESTDIR="$stage" >install.log 2>&1 || { tail -n 30 install.log; exit 1; }
    # libcrypto alone, static, with its assembly (the mingw64 target emits GNU as for x86-64). What is left
    # out is what the engine never calls: no DSOs or engines loaded at run time, no configuration file read.
    t1=$(date +%s)
    cd "$work"/openssl-*/
    ./Configure mingw64 no-shared no-module no-dso no-engine no-tests no-autoload-config \
      --cross-compile-prefix=$host- CC=gcc-posix --prefix="$prefix" --libdir=lib >configure.log 2>&1 ||
      { tail -n 30 configure.log; exit 1; }
    make -j "$jobs" build_generated >make.log 2>&1 || { tail -n 30 make.log; exit 1; }
    make -j "$jobs" libcrypto.a >>make.log 2>&1 || { tail -n 30 make.log; exit 1; }
    install -d "$stage$prefix/include/openssl" "$stage$prefix/lib"
    install -m 0644 include/openssl/*.h "$stage$prefix/include/openssl/"
    install -m 0644 libcrypto.a "$stage$prefix/lib/"
    echo "libcrypto built in $(($(date +%s) - t1)) s"
    cmake -S /usr/src/googletest -B "$work/googletest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$OSKAVEL_ROOT/cmake/mingw-w64.cmake" -DOSKAVEL_WIN_DEPS="$stage$prefix" \
      -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
    cmake --build "$work/googletest" -j "$jobs" >/dev/null
    DESTDIR="$stage" cmake --install "$work/googletest" >/dev/null
  )
  echo "$want" >"$stage$prefix/stamp"
  rm -rf "$prefix.old"
  [ ! -e "$prefix" ] || mv "$prefix" "$prefix.old"
  mv "$stage$prefix" "$prefix"
  rm -rf "$prefix.old" "$work"
  exec {lock}>&-
  echo "Windows dependencies built in $(($(date +%s) - t0)) s"
}

oskavel_source_version() {
  apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n 1
}

# The versions a build of the dependencies takes: Debian's newest source of each library, the GoogleTest and
# mingw-w64 packages installed.
oskavel_windows_deps_versions() {
  local list=/etc/apt/sources.list.d/oskavel-deb-src.sources
  if [ ! -f "$list" ]; then
    cat >"$list" <<'SRC'
# Source packages of the crypto libraries, cross-built for the Windows engine (scripts/windows-test.sh).
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  fi
  local p
  for p in libsodium libb2 openssl; do
    if [ -z "$(oskavel_source_version $p)" ]; then
      apt-get update -qq
      break
    fi
  done
  oskavel_dep_sodium=$(oskavel_source_version libsodium)
  oskavel_dep_b2=$(oskavel_source_version libb2)
  oskavel_dep_openssl=$(oskavel_source_version openssl)
  oskavel_deps_versions="libsodium=$oskavel_dep_sodium libb2=$oskavel_dep_b2 openssl=$oskavel_dep_openssl"
  oskavel_deps_versions+=" googletest=$(dpkg-query -W -f='${Version}' googletest)"
  oskavel_deps_versions+=" mingw-gcc=$(dpkg-query -W -f='${Version},' gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev)"
}

# The recipe: the build function as bash reads it (comments and layout aside) and the toolchain file
# GoogleTest is built with. A change to either builds a new prefix.
oskavel_windows_deps_recipe() {
  { declare -f oskavel_windows_deps; cat "$OSKAVEL_ROOT/cmake/mingw-w64.cmake"; } | sha256sum | cut -c1-16
}

# The first Wine process of a prefix starts its services, which keep the stdout of whoever started them (ctest
# would wait for them). The server runs in the foreground as this script's child, so its CPU time is counted
# and it is ended by its own id; the services start here, away from ctest, and end with the server.
oskavel_wine_env() {
  export WINEPREFIX=$OSKAVEL_ROOT/$1/wine WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
  unset DISPLAY WAYLAND_DISPLAY
}
wine_server=
oskavel_wine_start() {
  oskavel_wine_env "$1"
  mkdir -p "$WINEPREFIX"
  wineserver -f -p </dev/null >/dev/null 2>&1 &
  wine_server=$!
  wine cmd /c exit </dev/null >/dev/null 2>&1
}
oskavel_wine_stop() {
  [ -n "$wine_server" ] || return 0
  wineserver -k </dev/null >/dev/null 2>&1 || kill "$wine_server" 2>/dev/null || true
  wait "$wine_server" 2>/dev/null || true
  "$OSKAVEL_ROOT/scripts/wine-reap.sh" "$WINEPREFIX"
  wine_server=
}

win=build/windows
# Run alone, this script prints its own time per phase; under scripts/test.sh its phases join that table.
own_table=0
if [ -z "${OSKAVEL_PHASE_LOG:-}" ]; then
  mkdir -p "$win"
  export OSKAVEL_PHASE_LOG=$OSKAVEL_ROOT/$win/phases.tsv
  : >"$OSKAVEL_PHASE_LOG"
  own_table=1
fi
trap 'oskavel_phase_end failed; oskavel_wine_stop; [ "$own_table" -eq 0 ] || oskavel_phase_table "$OSKAVEL_PHASE_LOG"' EXIT

oskavel_phase_begin "windows: packages and dependencies"
oskavel_install "${OSKAVEL_BUILD_PACKAGES[@]}" "${OSKAVEL_WINDOWS_PACKAGES[@]}"

# Outside the clone by default, one prefix per recipe and versions, so that a fresh clone on a machine that built
# them once builds them no more; OSKAVEL_WIN_DEPS names a prefix of one's own (built there when its stamp differs).
if [ -n "${OSKAVEL_WIN_DEPS:-}" ]; then
  deps=$OSKAVEL_WIN_DEPS
else
  oskavel_windows_deps_versions
  deps=/var/cache/oskavel/windows-deps/$( (oskavel_windows_deps_recipe; echo "$oskavel_deps_versions") | sha256sum | cut -c1-16)
fi
oskavel_windows_deps "$deps"

echo "== Windows build (mingw-w64) and its tests under Wine"
oskavel_phase_begin "windows: build"
# Test discovery runs the test programs at build time: the server is up from here on.
oskavel_wine_start "$win"
oskavel_build "$win" -DCMAKE_TOOLCHAIN_FILE="$OSKAVEL_ROOT/cmake/mingw-w64.cmake" -DOSKAVEL_WIN_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSKAVEL_WERROR=ON -DOSKAVEL_BENCH=OFF -DOSKAVEL_TEST_LINE_TABLES=ON

# Nothing may need a DLL beyond the system's own: a missing one only shows as exit status 53 under Wine.
bad=0
for exe in "$win"/bin/*.exe; do
  if dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | grep -viE "$OSKAVEL_WINDOWS_SYSTEM_DLLS"); then
    echo "$exe imports a DLL that is not part of Windows: $dlls" >&2
    bad=1
  fi
done
[ "$bad" -eq 0 ]

# Arguments go to ctest (for example -R NamedPipe).
log=$win/ctest.log
rc=0
oskavel_phase_begin "windows: tests under Wine"
ctest --test-dir "$win" -j "$(oskavel_jobs)" --output-on-failure --timeout 600 "$@" >"$log" 2>&1 || rc=$?
oskavel_wine_stop
if [ "$rc" -eq 0 ]; then oskavel_phase_end ok; else oskavel_phase_end failed; fi
if [ "$rc" -eq 0 ]; then
  grep -E 'tests passed|tests failed|\(Skipped\)' "$log"
else
  grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$log" | tail -n 200
fi
exit "$rc"
