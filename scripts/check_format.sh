#!/usr/bin/env bash
# Fails when a C++ source of the project does not match .clang-format.
# Usage: check_format.sh [source-root]
set -uo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root" || exit 2
if ! command -v clang-format >/dev/null 2>&1; then
    echo "clang-format is not installed" >&2
    exit 2
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
    mapfile -t files < <(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
fi
existing=()
for f in "${files[@]}"; do [ -f "$f" ] && existing+=("$f"); done
# One run over every file; its messages name each line that differs.
messages=$(mktemp)
trap 'rm -f "$messages"' EXIT
if clang-format --dry-run -Werror "${existing[@]}" 2>"$messages"; then
    exit 0
fi
sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error.*/\1/p' "$messages" | sort -u |
    while read -r f; do echo "not formatted: $f (run: clang-format -i $f)"; done
exit 1
