#!/usr/bin/env bash
# What the data path spends per packet: the Windows engine under Wine (bench_datapath_windows, on the
# wintun.dll and Registered I/O stand-ins, over the ring bind and the standard bind) beside the Linux
# engine (bench_datapath's two-device run at batch 32), in one table with the goals. Builds nothing.
#
#   bench/datapath_counts.sh [Linux bin dir] [Windows bench dir] [seconds per Windows run]
#
# Defaults: build/bin (a Linux build with -DOSKAVEL_BENCH=ON), build/windows-bench/bench/datapath (a
# Windows build with -DOSKAVEL_BENCH=ON; the stand-in sits beside the bench there), 3 s. The Wine prefix
# is the Windows build's own (<build>/wine, or $OSKAVEL_BENCH_WINEPREFIX); its server is started here and
# ended by its id. Exit status: 0 when both benches ran, whether or not the goals were met.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux_bin=${1:-$root/build/bin}
win_dir=${2:-$root/build/windows-bench/bench/datapath}
seconds=${3:-3}

linux_exe=$linux_bin/bench_datapath
win_exe=$win_dir/bench_datapath_windows.exe
[ -x "$linux_exe" ] || { echo "no $linux_exe (a Linux build with -DOSKAVEL_BENCH=ON)" >&2; exit 2; }
[ -f "$win_exe" ] || { echo "no $win_exe (a Windows build with -DOSKAVEL_BENCH=ON)" >&2; exit 2; }
[ -f "$win_dir/wintun.dll" ] || { echo "no wintun.dll stand-in beside $win_exe" >&2; exit 2; }
command -v jq >/dev/null || { echo "jq is needed to read the Linux bench's figures" >&2; exit 2; }

out=$(mktemp -d)
wine_server=
stop_wine() {
  [ -n "$wine_server" ] || return 0
  wineserver -k </dev/null >/dev/null 2>&1 || kill "$wine_server" 2>/dev/null || true
  wait "$wine_server" 2>/dev/null || true
  "$root/scripts/wine-reap.sh" "$WINEPREFIX"
  wine_server=
}
trap 'stop_wine; rm -rf "$out"' EXIT

echo "== Linux: bench_datapath, two devices at batch 32" >&2
"$linux_exe" --benchmark_filter='BM_TwoDeviceThroughput/batch:32/' --benchmark_min_time=2 \
  --benchmark_format=json >"$out/linux.json" 2>"$out/linux.err" || { cat "$out/linux.err" >&2; exit 1; }

echo "== Windows under Wine: bench_datapath_windows, $seconds s per bind" >&2
# As scripts/windows-test.sh: a private prefix whose server runs as this script's child, and the prefix's
# services started before the bench so that they do not hold its output.
export WINEPREFIX=${OSKAVEL_BENCH_WINEPREFIX:-$(cd "$win_dir/../.." && pwd)/wine}
export WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
wineserver -f -p </dev/null >/dev/null 2>&1 &
wine_server=$!
wine cmd /c exit </dev/null >/dev/null 2>&1
win_rc=0
# Each run is bounded inside the bench; this bounds a hang in closing.
timeout $((120 + 4 * ${seconds%.*})) wine "$win_exe" "$seconds" </dev/null >"$out/windows.txt" 2>"$out/windows.err" ||
  win_rc=$?
stop_wine
# msvcrt's text mode ends lines with CR LF.
tr -d '\r' <"$out/windows.txt" >"$out/windows.lf"
mv "$out/windows.lf" "$out/windows.txt"
grep -v '^count ' "$out/windows.txt" >&2 || true
if [ "$win_rc" -ne 0 ]; then
  echo "bench_datapath_windows failed ($win_rc):" >&2
  cat "$out/windows.err" >&2
fi

linux() {
  jq -r --arg k "$1" '[.benchmarks[] | select(.name | startswith("BM_TwoDeviceThroughput/batch:32/"))][0][$k] // "-"' \
    "$out/linux.json"
}
windows() { awk -v b="$1" -v k="$2" '$1 == "count" && $2 == b && $3 == k { v = $4 } END { print (v == "" ? "-" : v) }' \
  "$out/windows.txt"; }

# counter label | Windows key | Linux key | goal: "min N", "max N" or "" (none); "2x" also wants it
# within twice the Linux figure.
rows=(
  "packets per container, out (mean)|packets_per_container_out|packets/container_out|min 16|2x"
  "packets per container, in (mean)|packets_per_container_in|packets/container_in|min 16|2x"
  "wake-ups per packet|wakeups_per_packet|wakeups/packet|max 0.1|2x"
  "heap allocations per datagram|allocs_per_datagram|allocs/datagram|max 0|2x"
  "RIO calls per datagram|rio_calls_per_datagram|-||"
  "RIO kernel calls per datagram|rio_kernel_calls_per_datagram|-||"
  "adapter-library calls per packet|adapter_calls_per_packet|-||"
  "packets/s (Wine: not Windows)|packets_per_second|packets/s||"
  "packets lost|lost|-|max 0|"
)

# A figure with its verdict: "ok", or "MISSED" when the goal or the 2x rule fails.
verdict() {
  awk -v v="$1" -v goal="$2" -v twice="$3" -v lx="$4" 'BEGIN {
    if (v == "-") { print "-"; exit }
    bad = 0
    split(goal, g, " ")
    if (g[1] == "min" && v + 0 < g[2] + 0) bad = 1
    if (g[1] == "max" && v + 0 > g[2] + 0) bad = 1
    if (twice == "2x" && lx != "-") {
      if (g[1] == "min" && v + 0 < (lx + 0) / 2) bad = 1
      if (g[1] == "max" && v + 0 > 2 * (lx + 0)) bad = 1
    }
    if (goal == "" && twice == "") { print v; exit }
    print v (bad ? " MISSED" : " ok")
  }'
}

missed=0
printf '\n%-34s | %-20s | %-20s | %-12s | %s\n' "counter" "Windows ring bind" "Windows std bind" "Linux" "goal"
rule=-----------------------------------+----------------------+----------------------+--------------+
printf '%s%s\n' "$rule" ---------------------
for row in "${rows[@]}"; do
  IFS='|' read -r label wkey lkey goal twice <<<"$row"
  lx=-
  [ "$lkey" = "-" ] || lx=$(linux "$lkey")
  case $lx in -) ;; *) lx=$(awk -v v="$lx" 'BEGIN { printf "%.4g", v }') ;; esac
  ring=$(verdict "$(windows ring "$wkey")" "$goal" "$twice" "$lx")
  std=$(verdict "$(windows std "$wkey")" "$goal" "$twice" "$lx")
  case "$ring $std" in *MISSED*) missed=$((missed + 1)) ;; esac
  goal_text=${goal/min />= }
  goal_text=${goal_text/max /<= }
  [ "$twice" != "2x" ] || goal_text="$goal_text, within 2x of Linux"
  printf '%-34s | %-20s | %-20s | %-12s | %s\n' "$label" "$ring" "$std" "$lx" "${goal_text:--}"
done
echo
echo "Linux: in-memory TUN device and bind, one direction; Windows: both directions. Per packet delivered."
echo "Rows with a goal that a Windows column misses: $missed"
[ "$win_rc" -eq 0 ]
