#!/usr/bin/env bash
# Runs a Windows test program under Wine in the prefix of this test run.
#   run-under-wine.sh WINE PREFIX PROGRAM [ARGS...]
# Without Wine or without the cross-built program the test is skipped (exit
# 77), except under CI=true, where it fails: a green CI means it ran.
set -uo pipefail
wine=$1 prefix=$2 program=$3
shift 3

missing() {
    echo "windows tests not run: $1"
    if [ "${CI:-}" = "true" ]; then
        echo "CI=true: failing instead of skipping"
        exit 1
    fi
    exit 77
}

[ -n "$wine" ] && [ -x "$wine" ] || missing "Wine (wine64) is not installed"
[ -f "$program" ] || missing "$program was not built (scripts/test builds the MinGW tree first)"
[ -f "$prefix/system.reg" ] || missing "no Wine prefix in $prefix"

export WINEPREFIX=$prefix WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
exec "$wine" "$program" "$@" </dev/null
