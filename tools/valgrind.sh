#!/bin/sh
# Runs every entry point (tools/run-hardening-cases.R) and then the test
# suite inside R under valgrind's memcheck, against the package in .lib.
# Any invalid read or write, use of an uninitialised value or invalid free
# in the R process fails the run. Test processes started by run_in_child
# run natively: the hardening cases cover every entry point in-process.
#
# KELMORA_VALGRIND_SKIP, a regular expression on test file names, leaves
# test files out (e.g. KELMORA_VALGRIND_SKIP=differential for a quicker run:
# the fuzzers make the same comparison under AddressSanitizer).
# No suppressions are needed for R 4.2 from Debian; should R itself ever
# need one, it belongs in a file passed with --suppressions, naming R's own
# frames only.
set -eu
cd "$(dirname "$0")/.."

logs=$PWD/.lib/valgrind
rm -rf "$logs"
mkdir -p "$logs"
valgrind="valgrind --error-exitcode=1 --track-origins=yes --log-file=$logs/%p.log"
status=0
for script in tools/run-hardening-cases.R tools/valgrind-tests.R; do
  echo "== valgrind: $script"
  KELMORA_LIB=$PWD/.lib R -d "$valgrind" --vanilla --slave -f "$script" ||
    status=1
done

errors=$(grep -l 'ERROR SUMMARY: [1-9]' "$logs"/*.log || true)
if [ -n "$errors" ]; then
  for log in $errors; do
    echo "== $log"
    cat "$log"
  done
  echo "0 passed, 1 failed (valgrind errors, logs in $logs)"
  exit 1
fi
echo "valgrind: no errors in $(ls "$logs" | wc -l) R processes"
exit "$status"
