"""Link sharing found by UDP beacons on a network interface.

A server open to the network (local-only off) announces itself by beacons on
its interface instead of loopback multicast. Beacons are broadcasts, so this
test runs inside a network namespace it makes itself (unshare -n) with the
loopback interface and a pair of virtual interfaces (veth) that exist only in
that namespace: nothing leaves the machine. The simulated module stays on TCP
127.0.0.1.

The test file is also the helper that runs inside the namespace: invoked as
`test_share_beacon.py --in-namespace` it sets up the interfaces, runs the
module simulator, one serving share_client and its clients, and prints one
JSON line with what they reported.
"""
import json
import os
import select
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import bring_up_loopback, can_make_namespace, namespace_result, run_in_namespace  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
BUILD_DIR = os.environ.get("BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
SIM = os.path.join(SOURCE_DIR, "tools", "module_sim", "module_sim.py")
SHARE_CLIENT = os.path.join(BUILD_DIR, "share_client")
SERVER_ADDRESS = "192.0.2.1"
PEER_ADDRESS = "192.0.2.2"
SERIAL = "40F5849A"


def _read_prefixed(proc, prefix, timeout):
    """The rest of the first stdout line starting with prefix, or None."""
    deadline = time.monotonic() + timeout
    buffered = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        buffered += chunk
        while b"\n" in buffered:
            line, _, buffered = buffered.partition(b"\n")
            text = line.decode(errors="replace")
            if text.startswith(prefix):
                return text[len(prefix):]
    return None


def _run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def in_namespace():
    bring_up_loopback()
    _run(["ip", "link", "add", "kel0", "type", "veth", "peer", "name", "kel1"])
    _run(["ip", "addr", "add", SERVER_ADDRESS + "/24", "dev", "kel0"])
    _run(["ip", "addr", "add", PEER_ADDRESS + "/24", "dev", "kel1"])
    _run(["ip", "link", "set", "kel0", "up"])
    _run(["ip", "link", "set", "kel1", "up"])
    out = {}
    procs = []
    try:
        sim = subprocess.Popen([sys.executable, SIM], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(sim)
        ready = _read_prefixed(sim, "READY ", 10)
        if ready is None:
            out["error"] = "simulator not ready"
            return out
        port = json.loads(ready)["modules"][0]["tcp"].split(":")[1]
        server = subprocess.Popen([SHARE_CLIENT, "serve", port, SERIAL, "--beacon", SERVER_ADDRESS],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(server)
        serving = _read_prefixed(server, "SERVING ", 15)
        if serving is None:
            out["error"] = "server not serving"
            return out
        out["serving"] = json.loads(serving)
        # Two clients search by beacon on the interface at the same time.
        clients = [subprocess.Popen([SHARE_CLIENT, "client", SERIAL, str(i), "100", "--interface", SERVER_ADDRESS],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) for i in (1, 2)]
        procs.extend(clients)
        start = time.monotonic()
        out["beacon"] = []
        for c in clients:
            line = _read_prefixed(c, "RESULT ", 60)
            out["beacon"].append(json.loads(line) if line else None)
        out["beacon_elapsed"] = time.monotonic() - start
        # The server announces itself by beacon only: loopback discovery
        # does not find it.
        loop = subprocess.run([SHARE_CLIENT, "client", SERIAL, "3", "5"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=60)
        out["loopback_status"] = loop.returncode
        server.stdin.write(b"quit\n")
        server.stdin.flush()
        out["server"] = json.loads(_read_prefixed(server, "RESULT ", 30) or "null")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
    return out


def cannot_run():
    if not os.path.exists(SHARE_CLIENT):
        return can_make_namespace("beacon discovery") or "share_client is not built in " + BUILD_DIR
    return can_make_namespace("beacon discovery")


@unittest.skipIf(cannot_run(), cannot_run() or "")
class BeaconShareTest(unittest.TestCase):
    def test_clients_find_a_network_server_by_beacon_and_share_the_module(self):
        proc = run_in_namespace(__file__, [], 240)
        if proc.returncode != 0 and b"veth" in proc.stderr:
            self.skipTest("no virtual interfaces (veth) in this kernel")
        out = namespace_result(self, proc)
        self.assertNotIn("error", out)
        for result in out["beacon"]:
            self.assertIsNotNone(result)
            self.assertEqual(result["ok"], 100)
            self.assertEqual(result["crossed"], 0)
            self.assertEqual(result["type"], 6)
            self.assertEqual(result["model"], 13)
        self.assertNotEqual(out["loopback_status"], 0)
        self.assertIsNotNone(out["server"])


if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "--in-namespace":
    print(json.dumps(in_namespace()))
