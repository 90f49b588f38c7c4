#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each one
# for the given number of seconds (default 60), two at a time, seeded from
# fuzz/corpus/<name>/. New inputs go to build-fuzz/corpus/<name>/, findings to
# fuzz/findings/<name>/. Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}; shift || true
build=$top/build-fuzz
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DKEL_FUZZ=ON -DKEL_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$top"/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

run_one() {
  local target=$1 name=${1#fuzz_}
  local work=$build/corpus/$name findings=$top/fuzz/findings/$name
  mkdir -p "$work" "$findings"
  "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "$top/fuzz/corpus/$name" > "$build/$target.log" 2>&1 || true
  echo "== $target: $(grep -E 'stat::number_of_executed_units' "$build/$target.log" | tail -1)" \
       "findings: $(find "$findings" -type f | wc -l)"
}

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ $running -ge 2 ]; then wait -n; running=$((running - 1)); fi
done
wait
