#!/bin/sh
# wine-run.sh <prefix> <program.exe> [args...]: runs one Windows test program under Wine, with no window,
# no debugger on a crash and no Mono/Gecko installer prompt. The prefix is created on first use; start its
# server beforehand as scripts/windows-test.sh does, or the first run keeps ctest waiting for Wine's services.
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG="${OSKAVEL_WINEDEBUG:--all}" WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
# About one start in a thousand, under load, Wine ends with status 1 in a few milliseconds, silently,
# before the program runs (a started program takes 40 ms or more). Such a start is tried once more.
for attempt in 1 2; do
  t0=$(date +%s%N)
  wine "$@"
  status=$?
  ms=$((($(date +%s%N) - t0) / 1000000))
  [ "$status" -ne 0 ] && [ "$ms" -lt 30 ] && [ "$attempt" -eq 1 ] || break
  echo "wine-run.sh: Wine ended with status $status after $ms ms, before $(basename "$1") could run: once more" >&2
done
# Wine cuts the status to 8 bits (53: a DLL is missing) and may say nothing else: name it.
[ "$status" -eq 0 ] || echo "wine-run.sh: $(basename "$1") ended with status $status" >&2
exit "$status"
