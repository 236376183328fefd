#!/usr/bin/env bash
# Runs every fuzz target (fuzz/<name>/) for a set time with its corpus.
#
#   bash scripts/fuzz.sh            # ten minutes per target
#   bash scripts/fuzz.sh 120        # two minutes per target
#   bash scripts/fuzz.sh 120 order_mail
#
# Needs clang and its libFuzzer runtime (scripts/setup.sh --tests installs them) and builds only the
# fuzz programs, in build/, with QUORVEL_FUZZ_BUILD_JOBS parallel jobs (3 by default). Each target
# starts from its growing corpus (build/fuzz/<name>/corpus, which the short fuzz runs of the test
# command use too) and the seeds its make_seeds.py writes; the new inputs it finds stay in that
# corpus. An input that crashes a target, runs out of time or memory is copied into the target's
# fuzz/<name>/corpus/ in the source tree, which the seeds and the tests replay from then on: commit
# it with the mend. Returns non-zero when any target found such an input.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
jobs=${QUORVEL_FUZZ_BUILD_JOBS:-3}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/*/; do
    [ -d "${dir}libfuzzer" ] && targets+=("$(basename "$dir")")
  done
fi

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ -f build/CMakeCache.txt ]; then
  cmake build -DQUORVEL_TESTS=ON -DQUORVEL_FUZZ_BUILD_JOBS="$jobs" >/dev/null
else
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=ON \
    -DQUORVEL_FUZZ_BUILD_JOBS="$jobs" "${launcher[@]}"
fi

found=()
for t in "${targets[@]}"; do
  name=fuzz_$t
  if [ ! -d "fuzz/$t/libfuzzer" ]; then
    echo "no fuzz target fuzz/$t" >&2
    exit 2
  fi
  cmake --build build --parallel "$jobs" --target "${name}_build"
  program=build/fuzz/$t/libfuzzer/$name
  if [ ! -x "$program" ]; then
    echo "$program was not built: is clang's libFuzzer runtime installed?" >&2
    exit 2
  fi
  max_len=$(sed -n "s/.*quorvel_fuzz_target($name MAX_LEN \([0-9]*\).*/\1/p" "fuzz/$t/CMakeLists.txt")
  work=build/fuzz/$t
  mkdir -p "$work/corpus" "$work/artifacts" "fuzz/$t/corpus"
  rm -rf "$work/seeds"
  /usr/bin/python3 "fuzz/$t/make_seeds.py" "$work/seeds"

  echo "== $name: $seconds s"
  before=$(find "$work/artifacts" -type f | wc -l)
  status=0
  "$program" -max_total_time="$seconds" -max_len="${max_len:-65536}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$work/seeds" || status=$?
  echo "== $name: $(find "$work/corpus" -type f | wc -l) inputs in $work/corpus"
  if [ "$status" -ne 0 ]; then
    # The input that stopped the run is the newest artifact.
    newest=$(ls -t "$work/artifacts" 2>/dev/null | head -n 1 || true)
    if [ -n "$newest" ] && [ "$(find "$work/artifacts" -type f | wc -l)" -gt "$before" ]; then
      cp "$work/artifacts/$newest" "fuzz/$t/corpus/$newest"
      echo "== $name found fuzz/$t/corpus/$newest (exit $status)"
    else
      echo "== $name ended with exit $status"
    fi
    found+=("$name")
  fi
done

if [ ${#found[@]} -gt 0 ]; then
  echo "Found inputs that fail: ${found[*]}" >&2
  exit 1
fi
echo "No target failed."
