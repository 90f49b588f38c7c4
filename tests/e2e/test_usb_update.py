"""The update command over emulated USB: `Updater -U` finds the module on
USB, transfers and starts the loader, sees the module leave the bus, finds it
again under a new device number (refreshing its libusb context every third
attempt), writes the firmware and reboots it; with several modules
(`-d all -t USB`, `--json`) it does so for each at the same time.

The modules are the simulator's: tools/usb_emu/usb_bridge hosts a umockdev
test bed with one USB module per simulated module whose bulk endpoints carry
the bytes of that module's TCP link, unplugs it when the simulator drops the
link (the module restarting into its loader) and plugs it back in when the
simulator takes connections again; it runs the Updater as its child under
the umockdev preload. Each run happens in a network namespace of its own (unshare -n) with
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
from harness import (BUILD_DIR, UPDATER, bring_up_loopback, can_make_namespace, make_bird,  # noqa: E402
                     read_settings, run_scenario, scenario_runner_main)
from test_discover import SIM, _control  # noqa: E402
from test_fleet import validate  # noqa: E402
from test_update import (FIRMWARE, LOADER, SERIAL, SERIAL_TEXT, UPDATE_TIME, DESCRIPTOR, SERIAL_WORD,  # noqa: E402
                         _start, _stop, expected_lines, module, stamped)

BRIDGE = os.path.join(BUILD_DIR, "tools", "usb_emu", "usb_bridge")
REFRESH = "Failed enumeration after 3 tries, refreshing libusb context.\n"


# ----------------------------------------------------------------- inside
def in_namespace(scenario):
    bring_up_loopback()
    modules = scenario["modules"]
    sim, ready = _start([sys.executable, SIM, "--json", json.dumps({"modules": modules})], "sim")
    out = {}
    try:
        report = os.path.join(scenario["base"], "bridge.json")
        # one emulated USB module per simulated module, bridged to its port
        bridge = [BRIDGE]
        for m, found in zip(modules, ready["modules"]):
            bridge += ["--tcp", found["tcp"], "--serial", m["serial"], "--model", str(m["model"])]
        proc = subprocess.Popen(bridge + ["--report", report, "--timeout-s", "90", "--", UPDATER] + scenario["args"],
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
        stats = _control(ready["control"], "stats")["modules"]
        out["stats"] = {m["serial"]: stats[m["serial"]] for m in modules}
        out["flash"] = {m["serial"]: _control(ready["control"], "flash %s hex" % m["serial"])["flash"]
                        for m in modules}
    finally:
        _stop(sim)
    return out


# ----------------------------------------------------------------- outside
@unittest.skipIf(can_make_namespace(), can_make_namespace() or "")
@unittest.skipUnless(os.path.exists(BRIDGE), "usb_bridge not built (umockdev missing)")
class UsbCase(unittest.TestCase):
    """A generic BIRD file (build 1) and a way to run the program against
    emulated USB modules."""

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

    def run_bridged(self, modules, args, up_after=None):
        scenario = {"modules": modules, "base": self.base, "up_after": up_after, "args": ["-i", self.base] + args}
        path = os.path.join(self.base, "scenario.json")
        with open(path, "w") as fh:
            json.dump(scenario, fh)
        return run_scenario(self, __file__, path, 180)


class UsbUpdateTest(UsbCase):
    def update(self, upgrade, *args, up_after=None):
        # The module comes back after REBOOT running the file's build, where
        # the update finds it a third time to confirm it.
        upgrade = dict(upgrade, reboot_down_ms=100, new_build=1)
        return self.run_bridged([module(upgrade=upgrade)], ["-U", "-d", SERIAL_TEXT, "-f", self.bird] + list(args),
                                up_after=up_after)

    def assert_reenumerated_update(self, out):
        self.assertEqual(out["status"], 0, out["stdout"] + out["stderr"])
        self.assertTrue(out["stdout"].startswith(expected_lines("Updating from Birdfile: %s\n" % self.bird)),
                        out["stdout"])
        self.assertRegex(out["stdout"], UPDATE_TIME)
        flash = out["flash"][SERIAL_TEXT]
        self.assertEqual({a: bytes.fromhex(d) for a, d in flash["firmware"].items()}, stamped(FIRMWARE, SERIAL))
        self.assertEqual({a: bytes.fromhex(d) for a, d in flash["loader"].items()}, {"%08X" % LOADER[0]: LOADER[1]})
        self.assertEqual((flash["loads"], flash["reboots"]), (1, 1))
        stats = out["stats"][SERIAL_TEXT]
        self.assertEqual(stats["anomalies"], {}, stats["anomaly_log"])
        self.assertEqual(stats["connections"], 3)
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
        self.assertEqual(read_settings(os.path.join(self.store, SERIAL_TEXT))["LATEST_TRANSFER"], self.bird)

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


FLEET = ["10000001", "10000002", "10000003"]
GOOD, FAULTY = FLEET[:2], FLEET[2]


class UsbFleetTest(UsbCase):
    """Three emulated USB modules updated in one run, at the same time: each
    leaves the bus after LOAD and after REBOOT and comes back under a new
    device number while the others go on over their own open links."""

    def assert_module_updated(self, out, doc, serial):
        result = {r["serial"]: r for r in doc["results"]}[serial]
        self.assertEqual((result["result"], result["error"], result["model"]), ("succeeded", None, "Finch"))
        self.assertEqual((result["update"]["build_before"], result["update"]["build_after"],
                          result["update"]["version_after"]), (1000, 1, "2.17.0"))
        flash = out["flash"][serial]
        self.assertEqual({a: bytes.fromhex(d) for a, d in flash["firmware"].items()},
                         stamped(FIRMWARE, int(serial, 16)))
        self.assertEqual({a: bytes.fromhex(d) for a, d in flash["loader"].items()}, {"%08X" % LOADER[0]: LOADER[1]})
        self.assertEqual((flash["loads"], flash["reboots"]), (1, 1))
        self.assertEqual(out["stats"][serial]["anomalies"], {}, out["stats"][serial]["anomaly_log"])
        self.assertEqual(read_settings(os.path.join(self.store, serial))["LATEST_TRANSFER"], self.bird)
        # The loader went over the first device number (claimed once by the
        # discovery that found the device, once by its update), the firmware
        # over the second and the new build was confirmed on the third.
        events = self.bridge_modules(out)[serial]["events"]
        self.assertEqual([e["event"] for e in events], ["add", "remove", "add", "remove", "add"])
        self.assertEqual([e["claims"] for e in events if e["event"] == "remove"], [2, 1])

    def bridge_modules(self, out):
        return {m["serial"]: m for m in out["bridge"]["modules"]}

    def test_modules_updated_at_once_while_one_fails(self):
        cases = [
            # the faulty module's upgrade, the devices asked for, its error message (None: any with a code)
            ({"faults": [{"fault": "bad_sum", "address": 0x00020000, "count": -1}]}, "all", None),
            ({"loader_down_ms": -1}, ",".join(reversed(FLEET)),
             "Failed to reconnect to module [%s] after starting the loader" % FAULTY),
        ]
        for faulty, devices, message in cases:
            with self.subTest(faulty=faulty, devices=devices):
                shutil.rmtree(self.store, ignore_errors=True)
                modules = [module(serial=s, upgrade={"reboot_down_ms": 100}) for s in GOOD]
                modules.append(module(serial=FAULTY, upgrade=dict(faulty, reboot_down_ms=100)))
                out = self.run_bridged(modules, ["--json", "-U", "-d", devices, "-t", "USB", "--parallel", "3",
                                                 "-f", self.bird])
                self.assertEqual(out["status"], 1, out["stdout"] + out["stderr"])
                doc = json.loads(out["stdout"])
                validate(self, doc)
                self.assertEqual((doc["commands"], doc["exit_status"]), (["update"], 1))
                serials = [r["serial"] for r in doc["results"]]
                self.assertEqual(sorted(serials) if devices == "all" else serials,
                                 FLEET if devices == "all" else devices.split(","))
                for serial in GOOD:
                    self.assert_module_updated(out, doc, serial)
                failed = {r["serial"]: r for r in doc["results"]}[FAULTY]
                self.assertEqual((failed["result"], failed["update"]["ok"], failed["update"]["build_after"]),
                                 ("failed", False, None))
                if message is None:
                    self.assertIsNotNone(failed["error"]["code"], failed["error"])
                else:
                    self.assertEqual(failed["error"]["message"], message)
                self.assertNotEqual(out["flash"][FAULTY]["firmware"].get("00020000"),
                                    stamped(FIRMWARE, int(FAULTY, 16))["00020000"].hex())
                # the store holds the successful transfers and nothing else
                self.assertEqual(sorted(os.listdir(self.store)), GOOD)
                # every device number on the bus was one module's only
                modules_seen = self.bridge_modules(out)
                added = [e["devnum"] for m in modules_seen.values() for e in m["events"] if e["event"] == "add"]
                self.assertEqual(len(added), len(set(added)), modules_seen)
                # The good modules' firmware went over their links (the
                # devices they came back as after LOAD) at the same time, so
                # the one that came back later joined the bus while the
                # other's firmware was on its way, and both arrived whole
                # (above). Which one comes back first is up to the scheduler.
                links = [[e["t_ms"] for e in modules_seen[serial]["events"][2:4]] for serial in GOOD]
                self.assertLess(max(start for start, _ in links), min(end for _, end in links), modules_seen)

if __name__ == "__main__":
    scenario_runner_main(in_namespace)
