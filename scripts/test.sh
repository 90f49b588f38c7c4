#!/usr/bin/env bash
# Builds the project and runs the whole test suite (unit and end-to-end tests).
#
# With SANITIZE=1 it also
#  - builds into build-asan/ with AddressSanitizer and UBSan and runs the
#    suite there;
#  - builds into build-tsan/ with ThreadSanitizer and runs the tests of the
#    threaded parts (link engine, link sharing, streams, updates).
# With BUSY=1 the whole suite of build/ runs once more while two busy
# processes hold the CPUs, so tests that race with their own simulators show.
#
# In CI (CI set and not "false", as CI services and .ci/run do) warnings are
# errors (KEL_WERROR) and BUSY defaults to 1. Each stage prints its duration.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

in_ci=0
if [ -n "${CI:-}" ] && [ "${CI}" != "false" ] && [ "${CI}" != "0" ]; then in_ci=1; fi
WERROR=${WERROR:-$in_ci}
BUSY=${BUSY:-$in_ci}

# Given either way: the build folder's cache would keep an earlier choice.
werror_flag=(-DKEL_WERROR=OFF)
if [ "$WERROR" = "1" ]; then werror_flag=(-DKEL_WERROR=ON); fi

# The ThreadSanitizer stage: the engine, sharing and stream unit tests and the
# end-to-end tests of updates over TCP/IP, through a router and over USB,
# where the program itself runs with ThreadSanitizer.
TSAN_TESTS='^(engine|share|streams)\.|^e2e\.test_(update|update_router|usb_update|fleet)$'
TSAN_TARGETS=(unit_engine unit_share unit_streams Updater birdtool usb_bridge)

durations=()
# Runs one stage (set -e does not reach into it: each step chains its
# commands) and records how long it took.
stage() {
  local name=$1; shift
  local start=$SECONDS status=0
  echo "=== stage: $name"
  "$@" || status=$?
  local took=$((SECONDS - start))
  durations+=("$(printf '%-34s %4dm%02ds%s' "$name" $((took / 60)) $((took % 60)) \
    "$([ $status -eq 0 ] || echo "  FAILED ($status)")")")
  echo "=== stage: $name took $((took / 60))m$((took % 60))s"
  if [ $status -ne 0 ]; then
    summary
    exit $status
  fi
}
summary() {
  echo "=== stage durations"
  printf '%s\n' "${durations[@]}"
}

build() {
  local dir=$1; shift
  BUILD_DIR=$dir "$top/scripts/build.sh" "${werror_flag[@]}" "$@"
}
# Configures with the given options and builds only the given targets.
build_targets() {
  local dir=$1 options=$2; shift 2
  # shellcheck disable=SC2086  # options are separate words
  cmake -S "$top" -B "$dir" -G Ninja "${werror_flag[@]}" $options &&
    cmake --build "$dir" -j"$(nproc)" --target "$@"
}
suite() {
  ctest --test-dir "$1" --output-on-failure -j2 --timeout 600 "${@:2}"
}

# Two processes that keep both CPUs busy while the suite runs again. Each ends
# by itself after a bound; the trap ends them when this script ends.
busy_pids=()
stop_busy() {
  if [ ${#busy_pids[@]} -gt 0 ]; then
    kill "${busy_pids[@]}" 2>/dev/null || true
    wait "${busy_pids[@]}" 2>/dev/null || true
    busy_pids=()
  fi
}
trap stop_busy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
under_load() {
  local i
  for i in 1 2; do
    timeout 3600 bash -c 'while :; do :; done' &
    busy_pids+=($!)
  done
  local status=0
  "$@" || status=$?
  stop_busy
  return $status
}

build_dir=${BUILD_DIR:-$top/build}
stage "build" build "$build_dir"
stage "suite" suite "$build_dir"

if [ "${SANITIZE:-0}" = "1" ]; then
  asan_dir=$top/build-asan
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  stage "build (ASan+UBSan)" build "$asan_dir" -DKEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
  stage "suite (ASan+UBSan)" suite "$asan_dir"
  unset ASAN_OPTIONS UBSAN_OPTIONS

  tsan_dir=$top/build-tsan
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$top/scripts/tsan.supp"
  stage "build (TSan)" build_targets "$tsan_dir" "-DKEL_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo" \
    "${TSAN_TARGETS[@]}"
  stage "engine/share/stream/update (TSan)" suite "$tsan_dir" -R "$TSAN_TESTS"
  unset TSAN_OPTIONS
fi

if [ "$BUSY" = "1" ]; then
  stage "suite (both CPUs busy)" under_load suite "$build_dir"
fi
summary
