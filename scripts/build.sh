#!/usr/bin/env bash
# Configures and builds Quorvel (Ninja, ccache when present).
#
#   bash scripts/build.sh            # the program, its server, libraries and screen modules, in build-run/
#   bash scripts/build.sh --tests    # that and every test, benchmark, fuzz target and tool, in build/
#
# With CI=true the tests' build turns a warning in the program's own code into an error.
# Assumes scripts/setup.sh (with --tests for the second form) has run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

case "${1:-}" in
  "") dir=build-run options=(-DQUORVEL_TESTS=OFF) ;;
  --tests)
    werror=OFF
    [ "${CI:-}" = true ] && werror=ON
    dir=build options=(-DQUORVEL_TESTS=ON -DQUORVEL_WERROR="$werror")
    ;;
  *)
    echo "usage: $0 [--tests]" >&2
    exit 2
    ;;
esac

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" "${launcher[@]}"
cmake --build "$dir" --parallel "$jobs"
