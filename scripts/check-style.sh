#!/usr/bin/env bash
# The style checks CI runs: clang-format over the project's C and C++ files, then clang-tidy
# (.clang-tidy) over every translation unit of a clang build.
#   scripts/check-style.sh [BUILD_DIR]
# BUILD_DIR is a build made with clang (its compile_commands.json), build-clang/ by default;
# KOVA_JOBS is the number of clang-tidy processes (default 6).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build-clang}" && pwd)
jobs=${KOVA_JOBS:-6}
cd "$root"

# Every C and C++ file git knows or would add, but QEMU's device: it is written in QEMU's own
# style and compiled inside QEMU's build.
git ls-files -z --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h' \
    ':!:emulators/qemu/' | xargs -0 clang-format --dry-run -Werror
echo "check-style: clang-format: no differences"

[ -f "$build/compile_commands.json" ] || {
    echo "check-style: no $build/compile_commands.json (configure a clang build there)" >&2
    exit 2
}
log=$build/clang-tidy.log
status=0
run-clang-tidy -p "$build" -j "$jobs" -quiet 2>&1 |
    sed 's/\x1b\[[0-9;]*m//g' >"$log" || status=$?
# Each finding once (a header's findings come with every file that includes it).
grep -E '^/.*: (warning|error): ' "$log" | sort -u || true
if [ "$status" -ne 0 ]; then
    echo "check-style: clang-tidy found errors (its whole output: $log)" >&2
    exit 1
fi
echo "check-style: clang-tidy: no errors"
