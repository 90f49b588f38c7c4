#!/usr/bin/env bash
# Builds the Debian package of the program into the build folder (build/, or
# BUILD_DIR) with CPack, then checks it with lintian when that is installed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$top" -B "$build" -G Ninja
cmake --build "$build" -j"$(nproc)"
(cd "$build" && cpack -G DEB)
deb=$(ls -t "$build"/*.deb | head -1)
echo "package: $deb"
if command -v lintian >/dev/null; then
  lintian --no-cfg "$deb" || exit 1
fi
