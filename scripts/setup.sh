#!/usr/bin/env bash
# First command for a newcomer: install the packages, build, and run the main
# job against the bundled stand-ins.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
bash "$top/scripts/build.sh"
bash "$top/scripts/demo.sh"
