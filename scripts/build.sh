#!/usr/bin/env bash
# Configures and builds the project into build/ (or the folder in BUILD_DIR).
# Extra arguments go to the CMake configure step, e.g. -DKEL_SANITIZE=ON.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja "$@"
cmake --build "$build" -j"$(nproc)"
