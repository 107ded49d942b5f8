#!/bin/sh
# wine-run.sh <prefix> <program.exe> [args...]: runs one Windows test program under Wine, with no window,
# no debugger on a crash and no Mono/Gecko installer prompt. The prefix is created on first use.
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
exec wine "$@"
