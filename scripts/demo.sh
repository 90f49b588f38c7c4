#!/usr/bin/env bash
# The main job, tried against the bundled stand-ins: find modules with -D -t TCP
# and update one with -U (the module simulator answers discovery and takes the
# firmware inside a network namespace of this script's own, so the multicast
# request never reaches a real network); then,
# against the update-server stand-in on 127.0.0.1, list a device's builds on
# the server, download the newest and an older build into a temporary store,
# list the builds held locally, and fetch the JWT.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
updater=$build/Updater
birdtool=$build/birdtool
serial=40F5849A

work=$(mktemp -d /tmp/updater-demo.XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Three builds of one device, as the update server would hold them.
mkdir -p "$work/server/$serial"
for spec in 1234:1.2.3 1235:1.10.0 1300:2.0.1; do
  build_no=${spec%%:*}; version=${spec#*:}
  "$birdtool" -q -o "$work/server/$serial/$build_no.bird" --build "$build_no" --version "$version" \
    --serial "$serial" --model Finch --loader 0x10000000:firmware:8K --firmware 0:firmware:256K
done

# Discovery and update: the simulator's module listens on 192.0.2.1 inside a
# namespace that has nothing but its loopback interface; the update writes
# build 1300 into it (loader, reconnection, firmware blocks, reboot) and
# confirms the module came back running it, as the simulated module does once
# told which build its new firmware is.
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
  module='{"modules":[{"serial":"'$serial'","address":2,"model":13,"version":"2.16.3","build":1234,
           "upgrade":{"loader_down_ms":100,"reboot_down_ms":100,
                      "new_build":1300,"new_version":"2.0.1"}}]}'
  unshare -n sh -c '
    ip link set lo up && ip addr add 192.0.2.1/24 dev lo
    python3 "$1" --discovery 192.0.2.1 --json "$5" > "$2/sim.ready" 2>&1 &
    sim=$!
    for _ in $(seq 100); do grep -q "^READY" "$2/sim.ready" 2>/dev/null && break; sleep 0.1; done
    echo "\$ Updater -D -t TCP    (in a network namespace with the module simulator)"
    "$3" -i "$2/store" -D -t TCP
    echo; echo "\$ Updater -U -d $4 -f 1300.bird    (the same module, over TCP)"
    "$3" -i "$2/store" -U -d "$4" -f "$2/server/$4/1300.bird" || echo "(update failed: exit $?)"
    kill $sim' sh "$top/tools/module_sim/module_sim.py" "$work" "$updater" "$serial" "$module"
  rm -rf "$work/store"
  echo
else
  echo "(skipping -D -t TCP and -U: making a network namespace needs root)"
fi

python3 "$top/tools/update_server/update_server.py" --data "$work/server" \
  --query-log "$work/queries.log" > "$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q '^READY' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^READY .* url=\([^ ]*\).*/\1/p' "$work/server.out")
[ -n "$url" ] || { echo "update-server stand-in did not start:"; cat "$work/server.out"; exit 1; }

run() { echo; echo "\$ Updater $*"; "$updater" -i "$work/store" -u "$url" "$@"; }
echo "Update-server stand-in at $url; store in $work/store"
run -B -d "$serial"
run -G -d "$serial"
run -G -d "$serial" -b 1234
run -L -d "$serial"
run -J -d "$serial"

echo
echo "Store after the downloads:"
ls -l "$work/store/updater/$serial"
echo "Attributes (.settings):"
cat "$work/store/updater/$serial/.settings"
for f in "$work/store/updater/$serial"/*.bird; do
  cmp -s "$f" "$work/server/$serial/$(basename "$f")" && echo "$(basename "$f"): identical to the server's file"
done
