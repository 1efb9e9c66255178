#!/usr/bin/env bash
# Ends what still runs in the Wine prefix of this test run (its wineserver
# and any program left over); nothing to end is fine.
#   stop-prefix.sh WINESERVER PREFIX
set -uo pipefail
WINEPREFIX=$2 "$1" -k 2>/dev/null
exit 0
