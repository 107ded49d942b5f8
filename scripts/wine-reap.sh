#!/bin/sh
# wine-reap.sh <prefix>: ends, by process id, every Wine process still running in a prefix after its server
# was stopped. `wineserver -k` can leave the prefix's services (services, winedevice, plugplay, svchost,
# rpcss) running without a server, about seven per session; nothing else would ever end them. Only Wine's own
# programs are ended, never a script that merely has the prefix in its environment.
prefix=$1
[ -n "$prefix" ] || { echo "usage: wine-reap.sh <prefix>" >&2; exit 2; }
for dir in /proc/[0-9]*; do
  case $(readlink "$dir/exe" 2>/dev/null) in
    */wine/wine | */wine/wine64 | */wine/wine-preloader | */wine/wine64-preloader | */wine/wineserver*) ;;
    *) continue ;;
  esac
  if { tr "\000" "\n" <"$dir/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix"; then
    kill -9 "${dir#/proc/}" 2>/dev/null || true
  fi
done
exit 0
