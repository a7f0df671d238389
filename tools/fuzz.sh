#!/bin/sh
# Builds the libFuzzer harnesses of fuzz/ against the package's sources,
# replays every committed regression input, then fuzzes each target for
# FUZZ_SECONDS seconds (default 60) starting from its seed corpus. Any
# sanitizer report, crash, timeout or mismatch fails the run; its input is
# kept under fuzz/build/artifacts/<target>/. Ends with "N passed, M failed",
# counting targets. Every fuzz/<target>_fuzzer.cpp is a target;
# FUZZ_TARGETS restricts the run to some of them.
#
# Results that differ only between NaNs (sign or payload) are counted and
# reported per target, with their first inputs kept under
# fuzz/build/nan-payloads/<target>/; FUZZ_NAN_PAYLOADS=strict makes them
# fail the run like any other difference (see fuzz/fuzz_input.h).
set -eu
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
all_targets=$(for harness in fuzz/*_fuzzer.cpp; do
  basename "$harness" _fuzzer.cpp
done)
targets=${FUZZ_TARGETS:-$all_targets}
cxx=${FUZZ_CXX:-clang++-14}
build=fuzz/build
r_include=$(R RHOME)/include
[ -f "$r_include/R.h" ] || r_include=/usr/share/R/include
r_lib=$(R RHOME)/lib

# The same floating-point rules as the package build (no fused
# multiply-add), so that the differential checks compare like with like.
sanitize="-fsanitize=address,undefined,float-cast-overflow"
sanitize="$sanitize -fno-sanitize-recover=all"
cxxflags="-std=c++17 -g -O1 -fno-omit-frame-pointer -ffp-contract=off"
cxxflags="$cxxflags $sanitize"

# The harnesses link the kernels and the reference kernels, never the .Call
# glue or the registration. The filter kernels build without R's headers;
# the B-spline routines need them for R's knot-interval search.
mkdir -p "$build/obj"
rm -f "$build"/obj/*.o
for source in src/*.cpp reference/reference_filters.cpp; do
  case $source in
    src/init.cpp | src/*_glue.cpp) continue ;;
    src/*_filter.cpp | src/grid_rows_*.cpp | reference/*) includes= ;;
    *) includes="-I$r_include" ;;
  esac
  object="$build/obj/$(basename "$source" .cpp).o"
  $cxx $cxxflags $includes -fsanitize=fuzzer-no-link -c "$source" \
    -o "$object"
done
for target in $targets; do
  $cxx $cxxflags -fsanitize=fuzzer "fuzz/${target}_fuzzer.cpp" \
    "$build"/obj/*.o -L"$r_lib" -Wl,-rpath,"$r_lib" -lR -o "$build/$target"
done

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
passed=0
failed=0
for target in $targets; do
  log="$build/$target.log"
  artifacts="$build/artifacts/$target/"
  payload_dir="$PWD/$build/nan-payloads/$target"
  rm -rf "$payload_dir"
  mkdir -p "$artifacts" "$build/corpus/$target" "$payload_dir"
  export FUZZ_NAN_PAYLOAD_DIR="$payload_dir"
  : >"$log"
  status=0

  # Every committed regression input first, each one run once.
  regressions=$(find "fuzz/regressions/$target" -type f ! -name '.*' \
    2>/dev/null | sort)
  replayed=$(echo $regressions | wc -w)
  if [ "$replayed" -gt 0 ]; then
    # shellcheck disable=SC2086
    "$build/$target" $regressions >"$log.regressions" 2>&1 || status=$?
    note=$(grep '^NaN payload differences' "$log.regressions" || true)
    [ -z "$note" ] || echo "fuzz $target, regressions: $note"
    if [ "$status" -ne 0 ]; then
      echo "fuzz $target: a regression input fails"
      tail -n 40 "$log.regressions"
      failed=$((failed + 1))
      continue
    fi
  fi

  # New inputs go to the build copy of the corpus; the committed seeds stay.
  "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$artifacts" \
    "$build/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  note=$(grep '^NaN payload differences' "$log" || true)
  if [ -n "$note" ]; then
    echo "fuzz $target: $note"
    echo "  (first inputs kept in $build/nan-payloads/$target;" \
      "FUZZ_NAN_PAYLOADS=strict fails on them)"
  fi
  if [ "$status" -eq 0 ]; then
    echo "fuzz $target: ${runs:-?} inputs in $seconds s," \
      "$replayed regression inputs replayed, no finding"
    passed=$((passed + 1))
  else
    echo "fuzz $target: FINDING after ${runs:-?} inputs (status $status);" \
      "input kept in $artifacts"
    grep -E 'ERROR|runtime error|differ|was written|SUMMARY' "$log" |
      head -n 20 || true
    tail -n 60 "$log"
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
