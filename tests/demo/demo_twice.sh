#!/usr/bin/env bash
# The README's first command, run as a newcomer runs it: twice in a fresh
# folder. The first run installs the example updates, the second finds
# nothing pending. Uses the binaries already built (scripts/demo --built).
set -euo pipefail
root=$1 build=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/marlowen-demo.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export MARLOWEN_BUILD_DIR="$build" MARLOWEN_DEMO_DIR="$scratch/demo"

fail() { echo "FAIL: $*" >&2; exit 1; }

"$root/scripts/demo" --built > "$scratch/first.out" 2>&1 || { cat "$scratch/first.out"; fail "the first run ended with $?"; }
cat "$scratch/first.out"
grep -q '^== exit status 0$' "$scratch/first.out" || fail "the first run did not end with status 0"
installed=$(sqlite3 "$scratch/demo/program/UPDATE_HISTORY.ADT" "SELECT count(*) FROM UPDATE_HISTORY")
[ "$installed" -ge 3 ] || fail "the first run recorded $installed updates, not the three examples"

"$root/scripts/demo" --built > "$scratch/second.out" 2>&1 || { cat "$scratch/second.out"; fail "the second run ended with $?"; }
cat "$scratch/second.out"
grep -q '^== exit status 0$' "$scratch/second.out" || fail "the second run did not end with status 0"
grep -q 'No update files available' "$scratch/second.out" || fail "the second run did not find nothing pending"
again=$(sqlite3 "$scratch/demo/program/UPDATE_HISTORY.ADT" "SELECT count(*) FROM UPDATE_HISTORY")
[ "$again" = "$installed" ] || fail "the second run installed again ($installed rows became $again)"
echo "demo: both runs as the README says"
