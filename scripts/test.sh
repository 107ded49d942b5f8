#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test. Exit status is the result.
set -euo pipefail
OSKAVEL_ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=common.sh
. "$OSKAVEL_ROOT/scripts/common.sh"
oskavel_need_root "$@"
cd "$OSKAVEL_ROOT"

oskavel_install "${OSKAVEL_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev \
  iproute2 iputils-ping iperf3 procps python3 nftables

jobs=$(oskavel_jobs)

# Every test of one sanitizer build, the end-to-end ones with that build's engine (a sanitizer
# report ends the engine, which the scripts see): a summary when they pass, the failing output when not.
oskavel_ctest() {
  local log="$1/ctest.log"
  if ctest --test-dir "$1" -j "$jobs" -LE windows --output-on-failure --timeout 600 >"$log" 2>&1; then
    tail -n 3 "$log"
  else
    grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$log" | tail -n 200
    return 1
  fi
}

if [ "${OSKAVEL_SKIP_SANITIZERS:-0}" != 1 ]; then
  echo "== unit and end-to-end tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  oskavel_build build/asan -DCMAKE_BUILD_TYPE=Debug -DOSKAVEL_SANITIZE=address,undefined -DOSKAVEL_BENCH=OFF \
    -DOSKAVEL_WERROR=ON
  oskavel_ctest build/asan

  echo "== fuzzers (libFuzzer, clang, ASan+UBSan): a bounded run of each on its seed corpus"
  CC=clang CXX=clang++ cmake -S "$OSKAVEL_ROOT" -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOSKAVEL_FUZZ=ON -DOSKAVEL_SANITIZE=address,undefined -DOSKAVEL_BENCH=OFF >/dev/null
  cmake --build build/fuzz -j "$jobs" --target fuzzers
  "$OSKAVEL_ROOT/fuzz/campaign.sh" --runs 20000 build/fuzz/bin

  echo "== unit and end-to-end tests under ThreadSanitizer"
  oskavel_build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSKAVEL_SANITIZE=thread -DOSKAVEL_BENCH=OFF \
    -DOSKAVEL_WERROR=ON
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" oskavel_ctest build/tsan
fi

echo "== release build and the whole suite (unit and end-to-end)"
oskavel_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSKAVEL_WERROR=ON
ctest --test-dir build -j "$jobs" -LE windows --output-on-failure --timeout 900

# The Windows build and its tests under Wine (built once, not under the sanitizers).
"$OSKAVEL_ROOT/scripts/windows-test.sh"

echo "== the Windows engine under Wine against the Linux engine (end to end)"
ctest --test-dir build -L windows --output-on-failure --timeout 300
