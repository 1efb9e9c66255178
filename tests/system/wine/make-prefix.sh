#!/usr/bin/env bash
# Makes a fresh Wine prefix for one test run: WINEDLLOVERRIDES keeps the Mono
# and Gecko installers from asking anything, and the null graphics driver lets
# programs make windows without a display.
#   make-prefix.sh WINE WINESERVER PREFIX
set -euo pipefail
wine=$1 wineserver=$2 prefix=$3
export WINEPREFIX=$prefix WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
if [ -d "$prefix" ]; then
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$prefix"
fi
mkdir -p "$(dirname "$prefix")"
"$wine" wineboot --init </dev/null >/dev/null 2>&1
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
"$wineserver" -w
test -f "$prefix/system.reg" || { echo "make-prefix: no Wine prefix was made in $prefix" >&2; exit 1; }
echo "Wine prefix ready: $prefix"
