#!/bin/sh
# Runs the hostile inputs (tools/run-hostile-inputs.R) and then the test
# suite inside R under valgrind's memcheck, against the package in .lib.
# Any invalid read or write, use of an uninitialised value or invalid free
# in the R process fails the run. Valgrind runs once, around these two R
# processes: the child R processes that tests start run natively, and the
# hostile inputs, which the suite runs in such a child, run here in the
# process under valgrind.
#
# KELMORA_VALGRIND_SKIP, a regular expression on test file names, leaves
# test files out (e.g. KELMORA_VALGRIND_SKIP=differential for a quicker run:
# the fuzzers make the same comparison under AddressSanitizer).
# No suppressions are needed for R 4.2 from Debian; should R itself ever
# need one, it belongs in a file passed with --suppressions, naming R's own
# frames only.
#
# Ends with "N passed, M failed": the hostile cases and the tests, each
# script counting 1 failed if it dies before its own count line, plus one
# check that valgrind reported no error.
set -eu
cd "$(dirname "$0")/.."

logs=$PWD/.lib/valgrind
rm -rf "$logs"
mkdir -p "$logs"
valgrind="valgrind --error-exitcode=1 --track-origins=yes --log-file=$logs/%p.log"
skip=${KELMORA_VALGRIND_SKIP:-}
status=0
passed=0
failed=0
under_valgrind() {
  name=$1
  shift
  echo "== valgrind: $*"
  KELMORA_LIB=$PWD/.lib R -d "$valgrind" --vanilla --slave -f "$@" \
    >"$logs/$name.out" 2>&1 || status=1
  grep -v '^case: ' "$logs/$name.out" || true
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$logs/$name.out" |
    tail -n 1)
  if [ -n "$line" ]; then
    count=${line#*passed, }
    passed=$((passed + ${line%% passed*}))
    failed=$((failed + ${count%% failed*}))
  else
    failed=$((failed + 1))
  fi
}
under_valgrind hostile-inputs tools/run-hostile-inputs.R
if [ -n "$skip" ]; then
  under_valgrind tests tools/run-tests.R --args --reporter=summary \
    --skip="$skip"
else
  under_valgrind tests tools/run-tests.R --args --reporter=summary
fi

errors=$(grep -l 'ERROR SUMMARY: [1-9]' "$logs"/*.log || true)
if [ -n "$errors" ]; then
  for log in $errors; do
    echo "== $log"
    cat "$log"
  done
  echo "valgrind errors, logs in $logs"
  failed=$((failed + 1))
else
  processes=$(ls "$logs"/*.log | wc -l)
  echo "valgrind: no errors in $processes processes (R and the shells it forks)"
  passed=$((passed + 1))
fi
echo "$passed passed, $failed failed"
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ]
