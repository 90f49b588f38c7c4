#!/usr/bin/env python3
"""fleet_bench: updates N = 1 and N = 8 simulated TCP/IP modules (1 MiB
firmware images) with one `Updater -U -d all -t TCP --parallel 8` run each and
prints

    fleet_8_ratio=R fleet_1_seconds=T1 fleet_8_seconds=T8

R = T8 / (8 * T1), the wall time of the eight-module run over eight times the
one-module run (1.0: a queue; 1/8: perfectly parallel). The simulated modules
answer each firmware WRITE write_delay_ms late, a device's time to write its
flash, so that one module's update takes about 5 s and the run is bound by the
devices rather than by this machine's CPUs. A second line per run says where
the time went: the longest and shortest device update (from the --json
document), the discovery and start-up before the first device began, and the
CPU time of the Updater and of the simulator.

Everything happens in a network namespace of the bench's own (unshare -n, needs
root) holding only its loopback interface with 192.0.2.1/24, where the module
simulator answers discovery. Every device must report build 1300 afterwards and
the simulator's flash must hold the image's size, or the bench fails.

All modules live in one simulator process, the cheapest in CPU time (the
simulator spends more of it than the Updater: every packet of every update
goes through Python); --sim-per-module gives each module a process of its own,
closer to a lab where each device has its own processor but dearer on this
machine's two CPUs.

Usage: fleet_bench --updater PATH --birdtool PATH --sim PATH [--runs K]
                   [--write-delay-ms MS] [--parallel N] [--sim-per-module] [--verbose]
"""
import argparse
import json
import os
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ADDRESS = "192.0.2.1"
NO_SERVER = "http://127.0.0.1:1/cgi/u"      # nothing listens: the store is used
SERIALS = ["2000000%d" % n for n in range(1, 9)]
IMAGE = 1 << 20
BLOCK_SIZE = 512                            # the simulator's PREPARE answer
NEW_BUILD = 1300
START_TIMEOUT_S = 15


def make_store(base, birdtool):
    """One 1 MiB build 1300 per serial in BASE/updater, the newest download."""
    for serial in SERIALS:
        folder = os.path.join(base, "updater", serial)
        os.makedirs(folder)
        subprocess.run([birdtool, "-q", "-o", os.path.join(folder, "%d.bird" % NEW_BUILD),
                        "--build", str(NEW_BUILD), "--version", "2.17.0", "--serial", serial, "--model", "Finch",
                        "--loader", "0x20000000:firmware:8K", "--firmware", "0x00010000:firmware:%d" % IMAGE],
                       check=True)
        with open(os.path.join(folder, ".settings"), "w") as fh:
            fh.write("LATEST_DOWNLOAD=%d.bird\n" % NEW_BUILD)


def control(endpoint, command):
    host, port = endpoint.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall((command + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


def start_sim(sim, serials, write_delay_ms):
    """One simulator process for the given modules; returns it and its control endpoint."""
    modules = [{"serial": s, "address": 2, "model": 13, "version": "2.16.3", "build": 1234,
                "upgrade": {"loader_down_ms": 100, "reboot_down_ms": 100, "new_build": NEW_BUILD,
                            "new_version": "2.17.0", "write_delay_ms": write_delay_ms}}
               for s in serials]
    proc = subprocess.Popen([sys.executable, sim, "--discovery", ADDRESS, "--json", json.dumps({"modules": modules})],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    # the simulator writes its READY line once its endpoints are open, or exits
    ready, _, _ = select.select([proc.stdout], [], [], START_TIMEOUT_S)
    line = proc.stdout.readline().decode() if ready else ""
    if not line.startswith("READY "):
        proc.kill()
        proc.wait()
        sys.exit("fleet_bench: the module simulator did not start")
    return proc, json.loads(line[len("READY "):])["control"]


def stop(proc):
    """Ends a simulator; returns its CPU seconds."""
    proc.terminate()
    _, _, usage = os.wait4(proc.pid, 0)
    proc.returncode = 0
    return usage.ru_utime + usage.ru_stime


def run_fleet(args, base, count):
    serials = SERIALS[:count]
    groups = [[s] for s in serials] if args.sim_per_module else [serials]
    sims = []
    try:
        for group in groups:
            proc, endpoint = start_sim(args.sim, group, args.write_delay_ms)
            sims.append((proc, endpoint, group))
        command = [args.updater, "--json", "-i", base, "-u", NO_SERVER, "-U", "-d", "all", "-t", "TCP",
                   "--parallel", str(args.parallel)]
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        out, err = proc.communicate(timeout=600)
        wall = time.monotonic() - start
        # the simulator is not reaped yet: the children's CPU time grew by the Updater's alone
        ru = resource.getrusage(resource.RUSAGE_CHILDREN)
        updater_cpu = ru.ru_utime + ru.ru_stime - before.ru_utime - before.ru_stime
        document = json.loads(out.decode())
        results = {r["serial"]: r for r in document.get("results", [])}
        wrong = [s for s in SERIALS[:count]
                 if s not in results or results[s]["result"] != "succeeded"
                 or results[s]["update"]["build_after"] != NEW_BUILD]
        if proc.returncode != 0 or wrong or len(results) != count:
            sys.stderr.write(err.decode())
            sys.exit("fleet_bench: %d modules: exit status %d, devices not updated: %s"
                     % (count, proc.returncode, ", ".join(wrong) or "(none)"))
        writes = 0
        for _, endpoint, group in sims:
            for serial in group:
                flash = control(endpoint, "flash %s hex" % serial)["flash"]
                held = sum(len(v) // 2 for v in flash["firmware"].values())
                if held != IMAGE:
                    sys.exit("fleet_bench: module %s holds %d firmware bytes, not %d" % (serial, held, IMAGE))
                writes += flash["writes"]
        if args.verbose:
            sys.stderr.write(err.decode())
    finally:
        sim_cpu = sum(stop(proc) for proc, _, _ in sims)
    seconds = sorted(r["seconds"] for r in results.values())
    return {"wall": wall, "updater_cpu": updater_cpu, "sim_cpu": sim_cpu,
            "device_max": seconds[-1], "device_min": seconds[0], "writes": writes}


def in_namespace(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", ADDRESS + "/24", "dev", "lo"], check=True)
    base = tempfile.mkdtemp(prefix="fleet-bench-")
    try:
        make_store(base, args.birdtool)
        for _ in range(args.runs):
            figures = {count: run_fleet(args, base, count) for count in (1, 8)}
            t1, t8 = figures[1]["wall"], figures[8]["wall"]
            print("fleet_8_ratio=%.3f fleet_1_seconds=%.2f fleet_8_seconds=%.2f" % (t8 / (8 * t1), t1, t8))
            for count, f in figures.items():
                print("  N=%d: devices %.2f-%.2f s each, %.2f s before/after them (discovery, start-up, summary); "
                      "flash writes %d x %.2f ms = %.2f s per device; CPU: Updater %.2f s, simulator %.2f s"
                      % (count, f["device_min"], f["device_max"], f["wall"] - f["device_max"],
                         f["writes"] // count, args.write_delay_ms, f["writes"] // count * args.write_delay_ms / 1000,
                         f["updater_cpu"], f["sim_cpu"]))
            sys.stdout.flush()
    finally:
        shutil.rmtree(base, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description="Many simulated modules updated in one run.")
    parser.add_argument("--updater", required=True)
    parser.add_argument("--birdtool", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--write-delay-ms", type=float, default=1.0,
                        help="a firmware WRITE's delay in the simulator (%d writes of %d bytes per image)"
                        % (IMAGE // BLOCK_SIZE, BLOCK_SIZE))
    parser.add_argument("--parallel", type=int, default=8)
    parser.add_argument("--sim-per-module", action="store_true",
                        help="one simulator process per module (default: one for all)")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.in_namespace:
        in_namespace(args)
        return
    if os.geteuid() != 0 or not shutil.which("unshare"):
        sys.exit("fleet_bench: needs root and unshare to make a network namespace of its own")
    os.execvp("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__), "--in-namespace"]
              + sys.argv[1:])


if __name__ == "__main__":
    main()
