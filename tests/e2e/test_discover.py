"""The discover command against the module simulator: `Updater -D -t TCP`
finds the modules that answer the multicast discovery request and reads each
one; `Updater -D -r ROUTER` lists the modules on a routing module's I2C
network. Multicast must never reach a real network, so every such test runs
inside a network namespace it makes itself (unshare -n) with only the
loopback interface, which carries 192.0.2.1/24 for the simulator. Those tests
need root and are skipped otherwise.

The test file is also the helper that runs inside the namespace: invoked as
`test_discover.py --in-namespace CONFIG ARGS...` it sets up the interface,
starts the simulator (when CONFIG is not "none"), runs the Updater with ARGS
and prints one JSON line with what happened."""
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (SOURCE_DIR, UPDATER, VERSION_LINE, bring_up_loopback, can_make_namespace,  # noqa: E402
                     namespace_result, run_in_namespace, run_updater)

SIM = os.path.join(SOURCE_DIR, "tools", "module_sim", "module_sim.py")
SIM_ADDRESS = "192.0.2.1"

TCP_HEADER = ("    Device    Module   Router  Model          Firmware Version (Build)"
              "   [IP address]       Device Name\n")
USB_HEADER = "    Device    Module   Router  Model          Firmware Version (Build)    Device Name\n"


def tcp_line(serial, module, router, model, version, build, name=""):
    major, minor, patch = version
    return "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s\n" % (
        serial, module, router, model, major, minor, patch, build, "[%s]" % SIM_ADDRESS, name)


# ----------------------------------------------------------------- inside
def error_line(serial, code):
    return "    %08X  [Error (%d): Is someone else connected to this device?]\n" % (serial, code)


def _read_ready(proc, timeout):
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
            return None
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            return None
        line += chunk
    text = line.decode()
    return json.loads(text[len("READY "):]) if text.startswith("READY ") else None


def _control(endpoint, command):
    host, port = endpoint.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=5) as s:
        s.sendall((command + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data.decode())


def in_namespace(config, args):
    bring_up_loopback(SIM_ADDRESS)
    sim = None
    out = {}
    try:
        if config != "none":
            sim = subprocess.Popen([sys.executable, SIM, "--discovery", SIM_ADDRESS, "--json", config],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            ready = _read_ready(sim, 10)
            if ready is None:
                out["error"] = "simulator not ready: " + sim.stderr.read1().decode() if sim.poll() is not None \
                    else "simulator not ready"
                return out
        start = time.monotonic()
        proc = subprocess.run([UPDATER] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        out.update(status=proc.returncode, stdout=proc.stdout.decode(), stderr=proc.stderr.decode(),
                   elapsed=time.monotonic() - start)
        if sim is not None:
            out["stats"] = _control(ready["control"], "stats")["modules"]
    finally:
        if sim is not None:
            sim.terminate()
            try:
                sim.wait(timeout=10)
            except subprocess.TimeoutExpired:
                sim.kill()
                sim.wait()
    return out


# ----------------------------------------------------------------- outside
@unittest.skipIf(can_make_namespace(), can_make_namespace() or "")
class NamespaceDiscoveryTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="updater-disc-")

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def discover(self, modules, *args):
        config = "none" if modules is None else json.dumps({"modules": modules})
        out = namespace_result(self, run_in_namespace(__file__, [config, "-i", self.base] + list(args), 240))
        self.assertNotIn("error", out)
        return out

    def test_tcp_table_lists_every_replying_module_in_reply_order(self):
        out = self.discover([
            {"serial": "40F5849A", "address": 2, "model": 13, "version": "2.16.3", "build": 1234,
             "name": "bench hub"},
            # a late reply still counts; it comes last
            {"serial": "00C0FFEE", "address": 6, "model": 15, "version": "2.12.1", "build": 7,
             "name": "late one", "discovery_reply": {"delay_ms": 400}},
            # firmware older than 2.10.4 has no name: none is read
            {"serial": "D272031D", "address": 4, "model": 14, "version": "2.9.1", "build": 99,
             "name": "never read"},
            # a 12-byte reply has no model byte: model 0xFF
            {"serial": "0BADF00D", "address": 10, "model": 16, "version": "2.16.0", "build": 5,
             "discovery_reply": {"bytes": 12}},
            # replies to nobody: not listed
            {"serial": "11111111", "discovery_reply": False},
        ], "-D", "-t", "TCP")
        self.assertEqual(out["status"], 0)
        self.assertEqual(out["stderr"], "")
        self.assertEqual(out["stdout"], VERSION_LINE + "Searching for Kelmarion devices\n"
                         "Discovered Devices: (TCPIP)\n" + TCP_HEADER +
                         tcp_line(0x40F5849A, 2, 0, "Finch", (2, 16, 3), 1234, "bench hub") +
                         tcp_line(0xD272031D, 4, 0, "Wren", (2, 9, 1), 99) +
                         tcp_line(0x0BADF00D, 10, 0, "Unknown", (2, 16, 0), 5) +
                         tcp_line(0x00C0FFEE, 6, 0, "Robin", (2, 12, 1), 7, "late one"))
        # one request on the one non-loopback interface; nothing but reads sent
        for serial in ("40F5849A", "00C0FFEE", "D272031D", "0BADF00D"):
            stats = out["stats"][serial]
            self.assertEqual(stats["requests"]["discovery"], 1, serial)
            self.assertEqual(stats["requests"]["uei_set"], 0, serial)
            self.assertEqual(stats["connections"], 1, serial)
        self.assertEqual(out["stats"]["D272031D"]["uei"].get("3.32.get", 0), 0)
        self.assertNotIn("discovery", out["stats"]["11111111"]["requests"])

    def test_modules_that_fail_cost_their_wait_and_the_scan_goes_on(self):
        out = self.discover([
            # replies to discovery, refuses TCP connections
            {"serial": "0000DEAD", "address": 2, "model": 13, "start_down_ms": -1},
            # answers sync but never the entity reads: version read times out
            {"serial": "0000BEEF", "address": 4, "model": 14, "build": 42,
             "faults": [{"action": "drop", "request": "uei_get"}]},
            # announces a port where nothing listens
            {"serial": "0000CAFE", "address": 8, "model": 15, "discovery_reply": {"port": 1}},
            {"serial": "40F5849A", "address": 6, "model": 13, "build": 1, "name": "fine"},
        ], "-D", "-t", "TCP")
        # A module that could not be read is an error row, never "0.0.0 (0)",
        # and the run says so by its status.
        self.assertEqual(out["status"], 1)
        self.assertEqual(out["stderr"], "")
        self.assertEqual(out["stdout"], VERSION_LINE + "Searching for Kelmarion devices\n"
                         "Discovered Devices: (TCPIP)\n" + TCP_HEADER +
                         error_line(0x0000DEAD, 25) +
                         error_line(0x0000BEEF, 18) +
                         error_line(0x0000CAFE, 25) +
                         tcp_line(0x40F5849A, 6, 0, "Finch", (2, 16, 3), 1, "fine"))
        # 2 s of quiet after the last reply, 1 s for the dropped version read
        self.assertLess(out["elapsed"], 8.0)
        self.assertEqual(out["stats"]["0000BEEF"]["uei"]["3.7.get"], 1)

    def test_nothing_on_the_network_finishes_after_the_quiet_wait(self):
        out = self.discover(None, "-D", "-t", "TCP")
        self.assertEqual((out["status"], out["stderr"]), (0, ""))
        self.assertEqual(out["stdout"], VERSION_LINE + "Searching for Kelmarion devices\n"
                         "Discovered Devices: (TCPIP)\n    No devices found.\n")
        self.assertGreater(out["elapsed"], 1.9)
        self.assertLess(out["elapsed"], 3.5)

    def test_unknown_router_gives_an_empty_list_and_no_message(self):
        out = self.discover([{"serial": "40F5849A"}], "-D", "-r", "D272031D")
        self.assertEqual((out["status"], out["stderr"]), (0, ""))
        self.assertEqual(out["stdout"], VERSION_LINE +
                         "Searching for Kelmarion Network devices connected to D272031D\n"
                         "Discovered Devices: (Unknown)\n    No devices found.\n")
        self.assertEqual(out["stats"]["40F5849A"]["connections"], 0)

    ROUTER = {"serial": "D272031D", "address": 4, "model": 14, "version": "2.16.3", "build": 900,
              "i2c": [{"serial": "2181F0EE", "address": 8, "model": 13, "version": "2.12.7", "build": 77,
                       "name": "sub"},
                      {"serial": "12345678", "address": 64, "model": 15, "version": "2.9.1", "build": 78}],
              # acknowledges the probe but is no module: its serial read times out
              "i2c_devices": [80]}

    def test_router_scan_lists_its_modules_and_switches_routing_back_off(self):
        out = self.discover([dict(self.ROUTER)], "-D", "-r", "D272031D", "-t", "TCP")
        self.assertEqual((out["status"], out["stderr"]), (0, ""))
        self.assertEqual(out["stdout"], VERSION_LINE +
                         "Searching for Kelmarion Network devices connected to D272031D\n"
                         "Discovered Devices: (TCPIP)\n" + TCP_HEADER +
                         tcp_line(0x2181F0EE, 8, 4, "Finch", (2, 12, 7), 77) +
                         tcp_line(0x12345678, 64, 4, "Robin", (2, 9, 1), 78))
        router = out["stats"]["D272031D"]
        # every even address from 2 to 252 except the router's own
        self.assertEqual(router["requests"]["i2c"], 125)
        self.assertEqual(router["uei"]["3.20.set"], 2)
        self.assertFalse(router["route_to_me"])
        self.assertEqual(out["stats"]["2181F0EE"]["uei"].get("3.32.get", 0), 0)

    def test_router_found_with_no_transport_given_reports_unknown(self):
        out = self.discover([dict(self.ROUTER)], "-D", "-r", "D272031D")
        self.assertEqual((out["status"], out["stderr"]), (0, ""))
        self.assertIn("Discovered Devices: (Unknown)\n" + TCP_HEADER +
                      tcp_line(0x2181F0EE, 8, 4, "Finch", (2, 12, 7), 77), out["stdout"])

    def test_router_that_stops_answering_mid_scan(self):
        silent = dict(self.ROUTER, faults=[{"action": "drop", "request": "i2c", "count": 2}])
        out = self.discover([silent], "-D", "-r", "D272031D", "-t", "TCP")
        # two probes cost a second each; the scan goes on and finds both
        self.assertEqual(out["stdout"].count("[192.0.2.1]"), 2)
        self.assertGreater(out["elapsed"], 2.0)
        gone = dict(self.ROUTER, faults=[{"action": "close", "request": "i2c", "skip": 10}])
        out = self.discover([gone], "-D", "-r", "D272031D", "-t", "TCP")
        self.assertEqual((out["status"], out["stderr"]), (0, ""))
        # the module at 8 was found before the router went away; nothing after
        self.assertTrue(out["stdout"].endswith(TCP_HEADER + tcp_line(0x2181F0EE, 8, 4, "Finch", (2, 12, 7), 77)),
                        out["stdout"])
        self.assertLess(out["elapsed"], 10.0)

    def test_router_that_refuses_the_connection(self):
        down = dict(self.ROUTER, start_down_ms=-1)
        out = self.discover([down], "-D", "-r", "D272031D", "-t", "TCP")
        self.assertEqual(out["status"], 0)
        self.assertEqual(out["stderr"], "Error 25 on connectFromSpec\n")
        self.assertTrue(out["stdout"].endswith("Discovered Devices: (TCPIP)\n    No devices found.\n"))


class UsbDiscoveryTest(unittest.TestCase):
    def test_no_usb_modules(self):
        base = tempfile.mkdtemp(prefix="updater-disc-")
        try:
            r = run_updater(["-i", base, "-D"], timeout=60)
        finally:
            shutil.rmtree(base, ignore_errors=True)
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout, VERSION_LINE + "Searching for Kelmarion devices\n"
                         "Discovered Devices: (USB)\n    No devices found.\n")


if __name__ == "__main__" and len(sys.argv) > 2 and sys.argv[1] == "--in-namespace":
    print(json.dumps(in_namespace(sys.argv[2], sys.argv[3:])))
    sys.exit(0)
