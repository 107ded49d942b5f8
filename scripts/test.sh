#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test. Exit status is the result.
set -euo pipefail
OSKAVEL_ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=common.sh
. "$OSKAVEL_ROOT/scripts/common.sh"
oskavel_need_root "$@"
cd "$OSKAVEL_ROOT"

# Every phase's wall and CPU time, printed at the end whatever the result (scripts/windows-test.sh adds its own).
mkdir -p build
export OSKAVEL_PHASE_LOG=$OSKAVEL_ROOT/build/phases.tsv
: >"$OSKAVEL_PHASE_LOG"
trap 'status=$?; oskavel_phase_end failed; oskavel_phase_table "$OSKAVEL_PHASE_LOG"; exit $status' EXIT

oskavel_phase_begin packages
oskavel_install "${OSKAVEL_BUILD_PACKAGES[@]}" "${OSKAVEL_PACKAGE_PACKAGES[@]}" clang libclang-rt-14-dev \
  iproute2 iputils-ping iperf3 procps python3 nftables unzip

jobs=$(oskavel_jobs)

# Every test of one sanitizer build, the end-to-end ones with that build's engine (a sanitizer
# report ends the engine, which the scripts see): a summary when they pass, the failing output when not.
# oskavel_ctest <dir> <name> <ctest args...>
oskavel_ctest() {
  local log="$1/ctest-$2.log"
  if ctest --test-dir "$1" -j "$jobs" --output-on-failure --timeout 600 "${@:3}" >"$log" 2>&1; then
    tail -n 3 "$log"
  else
    grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$log" | tail -n 200
    return 1
  fi
}

# The sanitizer builds carry line tables only (-g1): their reports need file and line, and full debug
# information is a good part of their compile time. The fuzzers build as libFuzzer builds usually do (-O1).
sanitizer_debug=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
fuzz_flags=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

if [ "${OSKAVEL_SKIP_SANITIZERS:-0}" != 1 ]; then
  echo "== unit and end-to-end tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  oskavel_phase_begin "asan: build"
  oskavel_build build/asan -DCMAKE_BUILD_TYPE=Debug -DOSKAVEL_SANITIZE=address,undefined -DOSKAVEL_BENCH=OFF \
    -DOSKAVEL_WERROR=ON "${sanitizer_debug[@]}"
  oskavel_phase_begin "asan: unit tests"
  oskavel_ctest build/asan unit -LE e2e
  oskavel_phase_begin "asan: e2e tests"
  oskavel_ctest build/asan e2e -L e2e -LE windows

  echo "== fuzzers (libFuzzer, clang, ASan+UBSan): a bounded run of each on its seed corpus"
  oskavel_phase_begin "fuzz: build"
  CC=clang CXX=clang++ cmake -S "$OSKAVEL_ROOT" -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOSKAVEL_FUZZ=ON -DOSKAVEL_SANITIZE=address,undefined -DOSKAVEL_BENCH=OFF "${fuzz_flags[@]}" >/dev/null
  cmake --build build/fuzz -j "$jobs" --target fuzzers
  oskavel_phase_begin "fuzz: runs"
  "$OSKAVEL_ROOT/fuzz/campaign.sh" --runs 20000 build/fuzz/bin

  echo "== unit tests under ThreadSanitizer"
  oskavel_phase_begin "tsan: build"
  oskavel_build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSKAVEL_SANITIZE=thread -DOSKAVEL_BENCH=OFF \
    -DOSKAVEL_WERROR=ON "${sanitizer_debug[@]}"
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  oskavel_phase_begin "tsan: unit tests"
  oskavel_ctest build/tsan unit -LE e2e
  # The end-to-end tests run under AddressSanitizer (the real TUN and socket paths) and in the release build;
  # the threads they would show ThreadSanitizer are the device's, which its unit tests drive. OSKAVEL_TSAN_E2E=1
  # runs them here as well (two minutes on 2 cores).
  if [ "${OSKAVEL_TSAN_E2E:-0}" = 1 ]; then
    oskavel_phase_begin "tsan: e2e tests"
    oskavel_ctest build/tsan e2e -L e2e -LE windows
  fi
  unset TSAN_OPTIONS
fi

echo "== release build and the whole suite (unit and end-to-end)"
oskavel_phase_begin "release: build"
oskavel_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSKAVEL_WERROR=ON -DOSKAVEL_TEST_LINE_TABLES=ON
oskavel_phase_begin "release: unit tests"
ctest --test-dir build -j "$jobs" -LE e2e --output-on-failure --timeout 900
oskavel_phase_begin "release: e2e tests"
ctest --test-dir build -L e2e -LE windows --output-on-failure --timeout 900

echo "== the Debian package of the release build: its contents, its unit, up/show/down with what it installs"
oskavel_phase_begin "package"
deb=$("$OSKAVEL_ROOT/scripts/package-deb.sh" build)
timeout 300 "$OSKAVEL_ROOT/tests/package/test_deb.sh" "$deb" build
oskavel_phase_end

# The Windows build and its tests under Wine (built once, not under the sanitizers).
"$OSKAVEL_ROOT/scripts/windows-test.sh"

echo "== the Windows release archive, built again from a second copy of the source and compared byte for byte"
oskavel_phase_begin "windows: release archive"
timeout 600 "$OSKAVEL_ROOT/tests/package/test_windows_zip.sh" build/windows
oskavel_phase_end

echo "== the Windows engine under Wine against the Linux engine (end to end)"
oskavel_phase_begin "windows vs linux: e2e tests"
ctest --test-dir build -L windows --output-on-failure --timeout 300
oskavel_phase_end
