#!/bin/sh
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer
# (tools/sanitize.mk, clang), installs it into .lib-sanitize, and runs the whole
# test suite against it, the hostile inputs of
# tests/testthat/helper-hostile-inputs.R among them (in the child process of
# test-filter-bad-inputs.R). R is not instrumented, so the sanitizer runtime
# is preloaded into R and into every R process the tests start. Reports go
# to files, so that one from a child process fails the run as well; any
# report or failed test makes the script exit non-zero. Ends with
# "N passed, M failed": the tests, plus one check that no report was
# written.
#
# R serves vectors of up to 16 doubles from its own pools, where an overrun
# stays invisible to AddressSanitizer; the fuzzers (tools/fuzz.sh), which
# hand the kernels arrays of exact size, cover that.
set -eu
cd "$(dirname "$0")/.."

lib=$PWD/.lib-sanitize
build=$lib/build
reports=$lib/reports
rm -rf "$build" "$reports"
mkdir -p "$build/kelmora" "$reports"

# Build from a copy, so that no instrumented object is left in src/.
for item in DESCRIPTION NAMESPACE configure cleanup src R man inst; do
  if [ -e "$item" ]; then cp -R "$item" "$build/kelmora/"; fi
done
rm -f "$build/kelmora/src/"*.o "$build/kelmora/src/"*.so
R_MAKEVARS_USER=$PWD/tools/sanitize.mk R CMD INSTALL --preclean --no-multiarch \
  --no-test-load --library="$lib" "$build/kelmora" >"$lib/install.log" 2>&1 ||
  { cat "$lib/install.log"; exit 1; }

# R keeps its memory until exit (no leak checking), R's own signal handlers
# stay in place, and globals are not compared across libraries for ODR.
# KELMORA_SANITIZER tells the tests that cannot run sanitized (an address
# space cap, timings) to skip.
sanitized() {
  env KELMORA_SANITIZER=1 LD_PRELOAD="$(clang++-14 -print-file-name=libclang_rt.asan-x86_64.so)" \
    ASAN_OPTIONS="detect_leaks=0:allow_user_segv_handler=1:detect_odr_violation=0:log_path=$reports/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
    KELMORA_LIB="$lib" "$@"
}

status=0
sanitized Rscript tools/run-tests.R >"$lib/tests.log" 2>&1 || status=1
cat "$lib/tests.log"

if [ -n "$(ls -A "$reports")" ]; then
  echo "sanitizer reports:"
  for report in "$reports"/*; do
    echo "== $report"
    cat "$report"
  done
  status=1
fi
# One count over the sanitized run: the tests, plus one check for the
# reports. A test run that dies before its count line counts as 1 failed.
line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$lib/tests.log" | tail -n 1)
if [ -n "$line" ]; then
  passed=${line%% passed*}
  failed=${line#*passed, }
  failed=${failed%% failed*}
else
  passed=0
  failed=1
fi
if [ -z "$(ls -A "$reports")" ]; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi
echo "$passed passed, $failed failed"
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ]
