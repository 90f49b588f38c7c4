#!/usr/bin/env bash
# Builds the project and runs the whole test suite (unit and end-to-end tests).
# With SANITIZE=1 it also builds into build-asan/ with AddressSanitizer and
# UBSan and runs the suite there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

run_suite() {
  local build=$1; shift
  BUILD_DIR=$build "$top/scripts/build.sh" "$@"
  ctest --test-dir "$build" --output-on-failure -j2 --timeout 600
}

run_suite "${BUILD_DIR:-$top/build}"
if [ "${SANITIZE:-0}" = "1" ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite "$top/build-asan" -DKEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
fi
