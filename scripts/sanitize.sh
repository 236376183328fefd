#!/usr/bin/env bash
# Builds the whole tree with sanitizers in a build directory of its own and runs every test there.
#
#   bash scripts/sanitize.sh              # AddressSanitizer and UndefinedBehaviorSanitizer, build-asan/
#   bash scripts/sanitize.sh thread       # ThreadSanitizer over the server's tests, build-tsan/
#
# The address run builds and runs every test. The thread run builds the server's two test programs
# (test_server, test_server_thread) and runs every test of theirs: the suites are read from the
# programs themselves (--gtest_list_tests), so a suite added to them is run without a change here.
#
# QUORVEL_SANITIZE_JOBS sets the build's and the tests' parallelism (default 3), the fuzz targets'
# own builds included. Only what the tests run is built (no benchmarks, no tools). Extra arguments
# after the mode go to ctest (e.g. -R server). Assumes scripts/setup.sh --tests has run.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-address}
shift || true
jobs=${QUORVEL_SANITIZE_JOBS:-3}

# A ctest regular expression that matches every test of the GoogleTest programs given (paths): their
# suites as the programs list them, parameterised ones ("Prefix/Suite") included.
suites_regex() {
  local program listing="" suites
  for program in "$@"; do
    listing+=$("$program" --gtest_list_tests) || { echo "cannot list the tests of $program" >&2; return 1; }
    listing+=$'\n'
  done
  suites=$(sed -n -E 's/^([A-Za-z0-9_/]+)\.( .*)?$/\1/p' <<<"$listing" | sort -u | paste -sd '|')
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
    programs=(test_server test_server_thread)
    targets=(--target "${programs[@]}")
    tests=()
    ;;
  list-suites)
    # scripts/sanitize.sh list-suites PROGRAM...: the expression the thread run gives ctest.
    suites_regex "$@"
    exit
    ;;
  *)
    echo "usage: $0 [address|thread] [ctest arguments...] | $0 list-suites PROGRAM..." >&2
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
