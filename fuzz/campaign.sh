#!/usr/bin/env bash
# Runs every fuzzer on a scratch copy of its seed corpus (fuzz/corpus/<name>/) and reports, per fuzzer,
# the executions, the coverage (libFuzzer's cov/ft counters) and the corpus it grew. Exit status 1 when
# any fuzzer found a crash (the input is kept under the output directory and named in the report).
#
#   fuzz/campaign.sh --runs N    [bin-dir]   bounded runs each (what scripts/test.sh does)
#   fuzz/campaign.sh --seconds S [bin-dir]   a longer campaign of S seconds each
#
# bin-dir defaults to build/fuzz/bin (configure with -DOSKAVEL_FUZZ=ON -DOSKAVEL_SANITIZE=address,undefined
# and clang, build target `fuzzers`). OSKAVEL_FUZZ_SEED picks the seeded random stream (default 1), so a
# crash replays with: OSKAVEL_FUZZ_SEED=<seed> <fuzzer> <crash-file>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:---runs}
amount=${2:-2000}
bin=${3:-$root/build/fuzz/bin}
case "$mode" in
  --runs) limit=(-runs="$amount") ;;
  --seconds) limit=(-max_total_time="$amount") ;;
  *) echo "usage: $0 --runs N | --seconds S [bin-dir]" >&2; exit 2 ;;
esac
out=$(mktemp -d /tmp/osk-harden-fuzz-XXXXXX)
status=0
shopt -s nullglob
fuzzers=("$bin"/fuzz_*)
[ ${#fuzzers[@]} -gt 0 ] || { echo "no fuzzers in $bin" >&2; exit 1; }
for f in "${fuzzers[@]}"; do
  name=$(basename "$f")
  work=$out/$name
  mkdir -p "$work/corpus" "$work/crash"
  seeds=("$root/fuzz/corpus/$name"/*)
  [ ${#seeds[@]} -gt 0 ] && cp "${seeds[@]}" "$work/corpus/"
  rc=0
  "$f" "${limit[@]}" -max_len=8192 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/crash/" "$work/corpus" >"$work/log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$work/log" | tail -n 1 || true)
  grown=$(find "$work/corpus" -type f | wc -l)
  if [ "$rc" -ne 0 ]; then
    status=1
    echo "$name: FAILED after ${execs:-?} executions; input: $(ls "$work/crash"/* 2>/dev/null | head -n 1)"
    grep -E 'ERROR|SUMMARY|#[0-9]+ 0x' "$work/log" | head -n 20
  else
    echo "$name: ${execs:-?} executions, ${cov:-cov: ?}, corpus ${#seeds[@]} -> $grown"
  fi
done
[ "$status" -eq 0 ] && rm -rf "$out"
exit "$status"
