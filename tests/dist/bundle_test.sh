#!/usr/bin/env bash
# bundle_test.sh BUNDLE_ZIP
# The test bundle for Windows as a person with Windows uses it, here under Wine: unpacked in a new folder
# outside the build tree, with a Wine prefix of its own there, `wine cmd /c run-tests.cmd` runs every test
# case, each in a process of its own, ends with "N passed, 0 failed, N skipped" for all of them and with exit
# code 0. The folder, the prefix and
# its server are this test's, ended and removed at its end.
set -uo pipefail
bundle=$1
source "$(dirname "${BASH_SOURCE[0]}")/../../cmake/wine-server.sh"
run_with_fixed_layout "$@"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/installer-tests.XXXXXX") || fail "no folder for the bundle"
prefix=$work/prefix
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"
trap 'WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1; rm -rf "$work"' EXIT
unzip -q "$bundle" -d "$work" || fail "the bundle does not unpack"
folder=$(echo "$work"/installer-tests-*)
[ -f "$folder/run-tests.cmd" ] || fail "no run-tests.cmd in the bundle"
grep -q '^installer_tool_launcher: ' "$folder/needs-linux.txt" || fail "needs-linux.txt does not list the launcher's test"
cases=$(grep -c '^call :case ' "$folder/run-tests.cmd")
((cases > 0)) || fail "run-tests.cmd runs no test cases"

ensure_wine_server "$prefix" 2>/dev/null || fail "no Wine server for the bundle's prefix"
(cd "$folder" && wine cmd /c run-tests.cmd) </dev/null >"$work/run.log" 2>&1
status=$?
summary=$(tr -d '\r' <"$work/run.log" | tail -n 1)
# Every case passes or, where Wine cannot show what it tests (links), skips.
read -r passed _ failed _ skipped _ <<<"${summary//,/}"
if [ "$status" != 0 ] || [[ ! $summary =~ ^[0-9]+\ passed,\ 0\ failed,\ [0-9]+\ skipped$ ]] ||
   ((passed + skipped != cases)); then
  tr -d '\r' <"$work/run.log" >&2
  # The failed cases' output, each case's block of its program's log.
  for log in "$folder"/*.log; do
    awk '/^==== / { if (bad) printf "%s", block; block = ""; bad = 0 } { block = block $0 "\n" }
         /^\[  FAILED  \]/ { bad = 1 } END { if (bad) printf "%s", block }' "$log" | tr -d '\r' >&2
  done
  fail "run-tests.cmd ended with $status and \"$summary\""
fi
echo "run-tests.cmd under Wine: $summary ($cases cases)"
