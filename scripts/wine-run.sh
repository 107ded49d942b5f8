#!/bin/sh
# wine-run.sh <prefix> <program.exe> [args...]: runs one Windows test program under Wine, with no window,
# no debugger on a crash and no Mono/Gecko installer prompt. The prefix is created on first use; start its
# server beforehand as scripts/windows-test.sh does, or the first run keeps ctest waiting for Wine's services.
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG="${OSKAVEL_WINEDEBUG:--all}" WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
wine "$@"
status=$?
# Wine cuts the status to 8 bits (53: a DLL is missing) and may say nothing else: name it.
[ "$status" -eq 0 ] || echo "wine-run.sh: $(basename "$1") ended with status $status" >&2
exit "$status"
