#!/usr/bin/env bash
# Builds the whole tree with sanitizers in a build directory of its own and runs every test there.
#
#   bash scripts/sanitize.sh              # AddressSanitizer and UndefinedBehaviorSanitizer, build-asan/
#   bash scripts/sanitize.sh thread       # ThreadSanitizer over the threaded tests, build-tsan/
#
# The address run builds and runs every test. The thread run builds the programs whose tests run
# threads of the server and of its clients: every test of the server's two (test_server,
# test_server_thread) and of the connection context's (test_database), and the long reads of the
# history store's (test_casestore: the suites of tests/test_long_reads.cpp and
# tests/test_reads_asked_ahead.cpp). The suites are read from the programs themselves
# (--gtest_list_tests), so a suite added to them (or to those files) is run without a change here.
# Each test's time limit there is ten times its plain one (QUORVEL_TEST_TIME_SCALE).
#
# QUORVEL_SANITIZE_JOBS sets the build's and the tests' parallelism (default 3), the fuzz targets'
# own builds included. Only what the tests run is built (no benchmarks, no tools). Extra arguments
# after the mode go to ctest (e.g. -R server). Assumes scripts/setup.sh --tests has run.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-address}
shift || true
jobs=${QUORVEL_SANITIZE_JOBS:-3}

# A ctest regular expression that matches the tests of the GoogleTest programs given: their suites
# as the programs list them, parameterised ones ("Prefix/Suite") included. A program is given by its
# path, then optionally ":" and source files (relative to the tree, "," between them): only the suites
# those files define.
suites_regex() {
  local entry program sources listing="" listed suites
  for entry in "$@"; do
    program=${entry%%:*}
    listed=$("$program" --gtest_list_tests) || { echo "cannot list the tests of $program" >&2; return 1; }
    listed=$(sed -n -E 's/^([A-Za-z0-9_/]+)\.( .*)?$/\1/p' <<<"$listed")
    if [ "$entry" != "$program" ]; then
      sources=${entry#*:}
      local defined
      # TEST(Suite, ...), TEST_F(Suite, ...), TEST_P(Suite, ...): the suite a listed name ends with.
      defined=$(grep -ohE '^(TEST|TEST_F|TEST_P)\(([A-Za-z0-9_]+),' ${sources//,/ } | sed -E 's/^[A-Z_]+\(//; s/,$//' |
        sort -u) || { echo "no tests in $sources" >&2; return 1; }
      listed=$(awk -F/ 'NR == FNR { defined[$0] = 1; next } ($NF in defined)' <(echo "$defined") <(echo "$listed"))
    fi
    listing+=$listed$'\n'
  done
  suites=$(grep -v '^$' <<<"$listing" | sort -u | paste -sd '|')
  [ -n "$suites" ] || { echo "no tests listed by $*" >&2; return 1; }
  echo "^($suites)\."
}

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

case "$mode" in
  address)
    dir=build-asan
    sanitizers=address,undefined
    targets=(--target quorvel_tests)
    tests=()
    ;;
  thread)
    dir=build-tsan
    sanitizers=thread
    programs=(test_server test_server_thread test_database
      "test_casestore:data/casestore/tests/test_long_reads.cpp,data/casestore/tests/test_reads_asked_ahead.cpp")
    targets=(--target "${programs[@]%%:*}")
    tests=()
    ;;
  list-suites)
    # scripts/sanitize.sh list-suites PROGRAM[:SOURCES]...: the expression the thread run gives ctest.
    suites_regex "$@"
    exit
    ;;
  *)
    echo "usage: $0 [address|thread] [ctest arguments...] | $0 list-suites PROGRAM[:SOURCES]..." >&2
    exit 2
    ;;
esac

# -O1 and line tables only: what the sanitizers' reports need, at a good part less build time.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE="$sanitizers" \
  -DQUORVEL_TESTS=ON -DQUORVEL_FUZZ_BUILD_JOBS="$jobs" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  "${launcher[@]}"
cmake --build "$dir" --parallel "$jobs" "${targets[@]}"
if [ -n "${programs+x}" ]; then
  regex=$(suites_regex "${programs[@]/#/$dir/bin/}")
  tests=(-R "$regex")
fi

export QT_QPA_PLATFORM=offscreen
# Every process writes its reports into one folder: the tests' helper programs and servers too,
# whose end a test may expect or not look at.
reports="$PWD/$dir/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# LeakSanitizer stays off: Qt, fontconfig and GMime keep their caches until the process ends, and
# it would report those. Any other report ends the test's process, which fails the test.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:log_path=$reports/asan}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan}
# ctest keeps every test's output in LastTest.log (read below).
log="$dir/Testing/Temporary/LastTest.log"
rm -f "$log"
status=0
ctest --test-dir "$dir" --output-on-failure --parallel "$jobs" "${tests[@]}" "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "==== $report"
    cat "$report"
  done
  echo "Sanitizer reports above; they fail the run." >&2
  status=1
fi
# A report that still reached a test's output (UBSan's, where a runtime writes on standard error
# whatever log_path says) fails the run too.
if [ -f "$log" ] && grep -q "runtime error:" "$log"; then
  echo "==== UndefinedBehaviorSanitizer reports in $log:"
  grep -n -B 2 -A 6 "runtime error:" "$log" | head -n 200
  echo "UndefinedBehaviorSanitizer reports above; they fail the run." >&2
  status=1
fi
exit "$status"
