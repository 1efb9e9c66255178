#!/usr/bin/env bash
# The Wine prefix of the library tests (windows.<folder>): a fresh prefix
# (tests/system/wine/make-prefix.sh) whose Windows environment names the
# offscreen Qt platform, which Wine does not take from this side.
#   make-library-prefix.sh WINE WINESERVER PREFIX
set -euo pipefail
wine=$1 wineserver=$2 prefix=$3
"$(dirname "$0")/../system/wine/make-prefix.sh" "$wine" "$wineserver" "$prefix"
export WINEPREFIX=$prefix WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
"$wine" reg add 'HKCU\Environment' /v QT_QPA_PLATFORM /d offscreen /f </dev/null >/dev/null 2>&1
"$wineserver" -w
grep -q '"QT_QPA_PLATFORM"="offscreen"' "$prefix/user.reg" || {
    echo "make-library-prefix: the offscreen platform is not in the prefix's environment" >&2
    exit 1
}
echo "QT_QPA_PLATFORM=offscreen in the prefix's environment"
