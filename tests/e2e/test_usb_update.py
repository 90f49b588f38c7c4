"""The update command over emulated USB: `Updater -U` finds the module on
USB, transfers and starts the loader, sees the module leave the bus, finds it
again under a new device number (refreshing its libusb context every third
attempt), writes the firmware and reboots it.

The module is the simulator's: tools/usb_emu/usb_bridge hosts a umockdev
test bed with one USB module whose bulk endpoints carry the bytes of the
simulator's TCP link, unplugs it when the simulator drops the link (the
module restarting into its loader) and plugs it back in when the simulator
takes connections again; it runs the Updater as its child under the umockdev
preload. Each run happens in a network namespace of its own (unshare -n) with
only the loopback interface, so nothing the program might send on a network
leaves the test; tests need root and are skipped otherwise. Invoked as
`test_usb_update.py --in-namespace SCENARIO` the file is the runner inside
the namespace and prints one JSON line."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BUILD_DIR, UPDATER, make_bird  # noqa: E402
from test_discover import SIM, _control, can_make_namespace  # noqa: E402
from test_update import (FIRMWARE, LOADER, SERIAL, SERIAL_TEXT, UPDATE_TIME, DESCRIPTOR, SERIAL_WORD,  # noqa: E402
                         _start, _stop, expected_lines, module, stamped)

BRIDGE = os.path.join(BUILD_DIR, "tools", "usb_emu", "usb_bridge")
REFRESH = "Failed enumeration after 3 tries, refreshing libusb context.\n"


# ----------------------------------------------------------------- inside
def in_namespace(scenario):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    sim, ready = _start([sys.executable, SIM, "--json", json.dumps({"modules": [scenario["module"]]})], "sim")
    out = {}
    try:
        report = os.path.join(scenario["base"], "bridge.json")
        proc = subprocess.Popen([BRIDGE, "--tcp", ready["modules"][0]["tcp"], "--serial", SERIAL_TEXT,
                                 "--model", str(scenario["module"]["model"]), "--report", report,
                                 "--timeout-s", "90", "--", UPDATER] + scenario["args"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        stdout = []
        reader = threading.Thread(target=lambda: stdout.append(proc.stdout.read()))
        reader.start()
        # A module told to stay away until "up" comes back once the program
        # says the line it waits for (its libusb refresh), not after a time
        # that a busy machine would stretch.
        stderr = []
        for line in iter(proc.stderr.readline, b""):
            stderr.append(line)
            if scenario.get("up_after") and line.decode() == scenario["up_after"]:
                _control(ready["control"], "up %s" % SERIAL_TEXT)
        proc.wait(timeout=120)
        reader.join()
        out.update(status=proc.returncode, stdout=b"".join(stdout).decode(), stderr=b"".join(stderr).decode())
        with open(report) as fh:
            out["bridge"] = json.load(fh)
        out["stats"] = _control(ready["control"], "stats")["modules"][SERIAL_TEXT]
        out["flash"] = _control(ready["control"], "flash %s hex" % SERIAL_TEXT)["flash"]
    finally:
        _stop(sim)
    return out


# ----------------------------------------------------------------- outside
@unittest.skipIf(can_make_namespace(), can_make_namespace() or "")
@unittest.skipUnless(os.path.exists(BRIDGE), "usb_bridge not built (umockdev missing)")
class UsbUpdateTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="updater-usbupd-")
        self.store = os.path.join(self.base, "updater")
        args = ["--build", "1", "--serial", "00000000", "--model", "Finch",
                "--generic", "0x%X:0x%X" % (SERIAL_WORD, DESCRIPTOR)]
        for kind, blocks in (("--loader", [LOADER]), ("--firmware", FIRMWARE)):
            for address, data in blocks:
                path = os.path.join(self.base, "src-%08X.bin" % address)
                with open(path, "wb") as fh:
                    fh.write(data)
                args += [kind, "0x%X:file:%s" % (address, path)]
        self.bird = make_bird(os.path.join(self.base, "generic.bird"), *args)

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def update(self, upgrade, *args, up_after=None):
        # The module comes back after REBOOT running the file's build, where
        # the update finds it a third time to confirm it.
        upgrade = dict(upgrade, reboot_down_ms=100, new_build=1)
        scenario = {"module": module(upgrade=upgrade), "base": self.base, "up_after": up_after,
                    "args": ["-i", self.base, "-U", "-d", SERIAL_TEXT, "-f", self.bird] + list(args)}
        path = os.path.join(self.base, "scenario.json")
        with open(path, "w") as fh:
            json.dump(scenario, fh)
        proc = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--in-namespace", path],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=180)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        return json.loads(proc.stdout.decode().strip().splitlines()[-1])

    def settings(self):
        with open(os.path.join(self.store, SERIAL_TEXT, ".settings")) as fh:
            return dict(line.rstrip("\n").split("=", 1) for line in fh if "=" in line)

    def assert_reenumerated_update(self, out):
        self.assertEqual(out["status"], 0, out["stdout"] + out["stderr"])
        self.assertTrue(out["stdout"].startswith(expected_lines("Updating from Birdfile: %s\n" % self.bird)),
                        out["stdout"])
        self.assertRegex(out["stdout"], UPDATE_TIME)
        flash = out["flash"]
        self.assertEqual({a: bytes.fromhex(d) for a, d in flash["firmware"].items()}, stamped(FIRMWARE, SERIAL))
        self.assertEqual({a: bytes.fromhex(d) for a, d in flash["loader"].items()}, {"%08X" % LOADER[0]: LOADER[1]})
        self.assertEqual((flash["loads"], flash["reboots"]), (1, 1))
        self.assertEqual(out["stats"]["anomalies"], {}, out["stats"]["anomaly_log"])
        self.assertEqual(out["stats"]["connections"], 3)
        # The loader went over the first device; the module then left the
        # bus, the firmware went over the device it came back as, and after
        # the reboot it came back once more running the new build.
        events = out["bridge"]["events"]
        self.assertEqual([(e["event"], e["devnum"]) for e in events], [("add", 2), ("remove", 2), ("add", 3),
                                                                       ("remove", 3), ("add", 4)])
        self.assertIn("Device %s now runs build 1 (2.17.0)\n" % SERIAL_TEXT, out["stdout"])
        self.assertEqual([e["claims"] for e in events if e["event"] == "remove"], [1, 1])
        firmware_bytes = sum(len(d) for _, d in FIRMWARE)
        self.assertLess(events[1]["out_bytes"], firmware_bytes)
        self.assertGreater(events[3]["out_bytes"], firmware_bytes)
        self.assertEqual(self.settings()["LATEST_TRANSFER"], self.bird)

    def test_module_back_at_once_is_found_again_on_usb(self):
        out = self.update({"loader_down_ms": 100}, "-X", "0x10000")
        self.assert_reenumerated_update(out)
        self.assertNotIn(REFRESH, out["stderr"])

    def test_module_back_late_is_found_after_a_libusb_refresh(self):
        # The module stays away until the program refreshed its libusb
        # context after the third attempt; the next attempt finds it.
        out = self.update({"loader_down_ms": -1}, "-X", "0x10000", up_after=REFRESH)
        self.assert_reenumerated_update(out)
        self.assertEqual(out["stderr"].count(REFRESH), 1, out["stderr"])

    def test_module_that_never_comes_back_fails_after_every_attempt(self):
        out = self.update({"loader_down_ms": -1}, "-X", "0x10000")
        self.assertEqual(out["status"], 1, out["stdout"])
        self.assertTrue(out["stdout"].endswith("Starting Load on Device\n"), out["stdout"])
        self.assertIn("Failed to reconnect to module [%s] after starting the loader\n" % SERIAL_TEXT, out["stderr"])
        # refreshed before attempts 3, 6, 9, 12 and 15
        self.assertEqual(out["stderr"].count(REFRESH), 5, out["stderr"])
        self.assertEqual([e["event"] for e in out["bridge"]["events"]], ["add", "remove"])
        self.assertFalse(os.path.exists(self.store) and os.listdir(self.store), "store touched")


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--in-namespace":
        with open(sys.argv[2]) as fh:
            result = in_namespace(json.load(fh))
        print(json.dumps(result))
        sys.exit(0)
    unittest.main()
