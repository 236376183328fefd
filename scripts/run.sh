#!/usr/bin/env bash
# Installs what the program needs and is missing, builds the program (build-run/) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec ./build-run/bin/quorvel "$@"
