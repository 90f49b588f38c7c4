"""Recovery of an i.MX RT1050 device end to end: `Updater -N` and
`Updater -U -t RECOVER` load the recovery loader into the chip's RAM through
the ROM boot loader (over emulated USB HID when the port is "USB", else over
the simulator's UART pty), start it, find it on emulated USB, read the chip
identifier through its system entity and, for a recovery, write the device's
firmware through it.

tools/imx_sim plays the chip: its ROM keeps what is written to RAM and the
jump address, and only after a jump to a valid image vector table does its
recovery loader module accept TCP connections. tools/usb_emu/usb_bridge holds
the emulated hidraw device (reports bridged to the simulator's HID socket)
and the USB module, plugged in only once the recovery loader accepts
(--late), and runs the Updater as its child under the umockdev preload. The
update-server stand-in serves the recovery loader as the newest build of
DEADDEAD and answers the fingerprint's recovery query.

Each scenario runs in a network namespace of its own (unshare -n) with only
the loopback interface; the tests need root and are skipped otherwise.
Invoked as `test_recovery_imx.py --in-namespace SCENARIO` the file is the
runner inside the namespace and prints one JSON line."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (BUILD_DIR, SOURCE_DIR, UPDATER, VERSION_LINE, bring_up_loopback,  # noqa: E402
                     can_make_namespace, make_bird, read_settings, run_scenario, run_updater, scenario_runner_main)
from test_discover import _control  # noqa: E402
from test_update import SERVER, _start, _stop, image  # noqa: E402

BRIDGE = os.path.join(BUILD_DIR, "tools", "usb_emu", "usb_bridge")
IMX_SIM = os.path.join(SOURCE_DIR, "tools", "imx_sim", "imx_sim.py")
NO_SERVER = "http://127.0.0.1:1/cgi/u"

LOADER_SERIAL = "DEADDEAD"
DEVICE = "4C0FFEE5"
WORDS = ["1A2B3C4D", "55667788", "9900AABB", "CCDDEEF1"]
FINGERPRINT_LINE = "[ %s ]\n" % " ".join(WORDS)
REFRESH = "Failed enumeration after 3 tries, refreshing libusb context.\n"
LOADER_BUILD = "7"
FIRMWARE_BUILD = "1234"
DEFAULT_START = 0x20000400


def with_ivt(data, offset):
    """Loader bytes holding an image vector table (tag D1, length 32) at offset."""
    data = bytearray(data)
    data[offset:offset + 32] = bytes([0xD1, 0x00, 0x20, 0x41]) + bytes(range(28))
    return bytes(data)


# Two loader blocks, several 1024-byte data reports each; the default start
# address falls on the first block's IVT.
LOADERS = [(0x20000000, with_ivt(image(11, 3000), 0x400)), (0x20200000, image(12, 2100))]
# A loader started elsewhere through a loader-start block.
STARTED_LOADERS = [(0x20000000, image(13, 1500)), (0x20010000, with_ivt(image(14, 600), 0x100))]
STARTED_AT = 0x20010100
FIRMWARE = [(0x60002000, image(21, 5000)), (0x60010000, image(22, 333))]


# ----------------------------------------------------------------- inside
def _start_sim(args):
    proc = subprocess.Popen([sys.executable, IMX_SIM] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    line = proc.stdout.readline().decode()
    if line.startswith("READY "):
        line = line[len("READY "):]
    try:
        return proc, json.loads(line)
    except ValueError:
        proc.kill()
        raise RuntimeError("imx_sim did not start: %r %s" % (line, proc.stderr.read().decode()))


def in_namespace(scenario):
    bring_up_loopback()
    server = None
    url = NO_SERVER
    if scenario.get("server"):
        server, fields = _start([sys.executable, SERVER, "--config", scenario["server"]], "server")
        url = fields["url"]
    results = []
    try:
        for run in scenario["runs"]:
            hid = run["port"] == "USB"
            sim, ready = _start_sim((["--hid-listen"] if hid else []) + ["--fingerprint", " ".join(WORDS)] +
                                    run.get("sim", []))
            out = {}
            try:
                report = os.path.join(scenario["base"], "bridge.json")
                port = "USB" if hid else ready["uart"]
                bridge = [BRIDGE, "--tcp", ready["module_tcp"], "--serial", LOADER_SERIAL, "--late",
                          "--report", report, "--timeout-s", "90"] + run.get("bridge", [])
                if hid:
                    bridge += ["--hid-tcp", ready["hid"]]
                proc = subprocess.run(bridge + ["--", UPDATER, "-u", url, "-s", port] + run["args"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
                out.update(status=proc.returncode, stdout=proc.stdout.decode(), stderr=proc.stderr.decode())
                with open(report) as fh:
                    out["bridge"] = json.load(fh)
                out["state"] = _control(ready["control"], "state")
                # The fingerprint command resets the recovery loader as its last
                # act; the simulator may read that request after the program has
                # ended, so give it a bounded moment.
                deadline = time.monotonic() + 5
                while "-N" in run["args"] and out["state"].get("jumped") and time.monotonic() < deadline:
                    time.sleep(0.02)
                    out["state"] = _control(ready["control"], "state")
                out["ram"] = {"%08X" % a: _control(ready["control"], "ram 0x%X %d hex" % (a, n)).get("ram", "")
                              for a, n in run.get("ram", [])}
                out["flash"] = _control(ready["control"], "flash %s hex" % LOADER_SERIAL).get("flash")
            finally:
                try:
                    _control(ready["control"], "quit")
                except OSError:
                    pass
                _stop(sim)
            results.append(out)
    finally:
        if server is not None:
            _stop(server)
    return results


# ----------------------------------------------------------------- outside
@unittest.skipIf(can_make_namespace(), can_make_namespace() or "")
@unittest.skipUnless(os.path.exists(BRIDGE), "usb_bridge not built (umockdev missing)")
@unittest.skipUnless(os.path.exists(IMX_SIM), "tools/imx_sim not there")
class RecoveryTestCase(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="updater-imx-")
        self.store = os.path.join(self.base, "updater")
        self.sources = 0

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def source(self, data):
        self.sources += 1
        path = os.path.join(self.base, "src-%d.bin" % self.sources)
        with open(path, "wb") as fh:
            fh.write(data)
        return "file:" + path

    def bird(self, name, serial, build, loaders=(), firmware=(), extra=()):
        args = ["--build", build, "--serial", serial, "--model", "Finch"]
        for address, data in loaders:
            args += ["--loader", "0x%X:%s" % (address, self.source(data))]
        for address, data in firmware:
            args += ["--firmware", "0x%X:%s" % (address, self.source(data))]
        return make_bird(os.path.join(self.base, name), *(args + list(extra)))

    def server(self, loader_bird, firmware=FIRMWARE):
        """Update-server catalogue: the recovery loader as DEADDEAD's newest build,
        the device's firmware, and the fingerprint's recovery entry."""
        firmware_bird = self.bird("firmware.bird", DEVICE, FIRMWARE_BUILD, firmware=firmware)
        config = {
            "devices": {
                LOADER_SERIAL: {"firmware": "fw-loader",
                                "builds": {"3": {"version": "0.9.0", "data": "not a bird"},
                                           LOADER_BUILD: {"version": "1.0.0", "file": loader_bird}}},
                DEVICE: {"firmware": "fw-device",
                         "builds": {FIRMWARE_BUILD: {"version": "2.0.0", "file": firmware_bird}}},
            },
            "recovery": {" ".join(WORDS): {"serial": DEVICE, "build": FIRMWARE_BUILD}},
        }
        path = os.path.join(self.base, "server.json")
        with open(path, "w") as fh:
            json.dump(config, fh)
        return path

    def run_scenario(self, runs, server=None):
        scenario = {"base": self.base, "runs": runs, "server": server}
        path = os.path.join(self.base, "scenario.json")
        with open(path, "w") as fh:
            json.dump(scenario, fh)
        return run_scenario(self, __file__, path, 600)

    def assert_loaded(self, out, loaders, start, uart):
        """The chip's RAM holds every loader block and it jumped once, to
        `start`; the recovery loader then left (reset or reboot)."""
        state = out["state"]
        self.assertEqual((state["commands"]["jump_address"], state["jump_address"]), (1, start), state)
        self.assertEqual(state["resets"], 1, state)
        self.assertEqual([(w["address"], w["length"]) for w in state["writes"]], [(a, len(d)) for a, d in loaders])
        self.assertEqual({a: bytes.fromhex(d) for a, d in out["ram"].items()},
                         {"%08X" % a: d for a, d in loaders})
        # On the UART the chip first sees the bytes of the LPC sync attempt,
        # which it drops as an unfinished command.
        anomalies = [a for a in state["anomalies"] if not (uart and a["kind"] == "partial_command")]
        self.assertEqual(anomalies, [], state)


class FingerprintTest(RecoveryTestCase):
    def test_fingerprint_over_hid_and_uart_with_a_downloaded_loader(self):
        # The loader file carries a short loader block (no address): skipped.
        loader_bird = self.bird("loader.bird", LOADER_SERIAL, LOADER_BUILD, loaders=LOADERS,
                                extra=["--block", "0:hex:AABB"])
        ram = [(a, len(d)) for a, d in LOADERS]
        runs = [{"port": port, "args": ["-i", self.base, "-N", "-X", "0x10000"], "ram": ram}
                for port in ("USB", "UART")]
        first, second = self.run_scenario(runs, self.server(loader_bird))
        for name, out in (("USB", first), ("UART", second)):
            with self.subTest(port=name):
                self.assertEqual(out["status"], 0, out["stdout"] + out["stderr"])
                self.assertEqual(out["stdout"], VERSION_LINE + FINGERPRINT_LINE)
                self.assert_loaded(out, LOADERS, DEFAULT_START, name == "UART")
                # the recovery loader came up on USB once, after the ROM's HID
                # device had left (whether the bridge saw it leave again on
                # its reset before the program ended is a race)
                kinds = [e["event"] for e in out["bridge"]["events"]]
                expected = (["hid-add", "hid-remove"] if name == "USB" else []) + ["add"]
                self.assertEqual(kinds[:len(expected)], expected)
                self.assertEqual(kinds.count("add"), 1)
        # The first run downloaded the loader (DEADDEAD's newest build); the
        # second took it from the store.
        self.assertIn("Existing loader device not found. Downloading.\n", first["stderr"])
        self.assertNotIn("Downloading", second["stderr"])
        self.assertEqual(sorted(os.listdir(os.path.join(self.store, LOADER_SERIAL))),
                         [".settings", LOADER_BUILD + ".bird"])
        self.assertEqual(read_settings(os.path.join(self.store, LOADER_SERIAL))["LATEST_DOWNLOAD"], LOADER_BUILD + ".bird")
        with open(loader_bird, "rb") as a, open(os.path.join(self.store, LOADER_SERIAL, LOADER_BUILD + ".bird"),
                                                "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(first["bridge"]["hid"]["opens"], 1)


class RecoverTest(RecoveryTestCase):
    def test_recover_writes_the_servers_firmware_through_the_recovery_loader(self):
        cases = [
            ("USB", LOADERS, [], DEFAULT_START),
            ("UART", STARTED_LOADERS, ["--loader-start", "0x%X" % STARTED_AT], STARTED_AT),
        ]
        for port, loaders, extra, start in cases:
            with self.subTest(port=port):
                shutil.rmtree(self.store, ignore_errors=True)
                loader_bird = self.bird("loader.bird", LOADER_SERIAL, LOADER_BUILD, loaders=loaders, extra=extra)
                # the recovery loader reboots into the firmware, which comes
                # back on USB under the device's serial number
                run = {"port": port, "args": ["-i", self.base, "-U", "-t", "RECOVER"],
                       "ram": [(a, len(d)) for a, d in loaders], "sim": ["--firmware-build", FIRMWARE_BUILD],
                       "bridge": ["--replug-serial", DEVICE]}
                (out,) = self.run_scenario([run], self.server(loader_bird))
                self.assertEqual((out["status"], out["stderr"]), (0, ""), out["stdout"])
                self.assertIn("Device %s now runs build %s (2.16.3)\n" % (DEVICE, FIRMWARE_BUILD), out["stdout"])
                self.assertTrue(out["state"]["firmware_running"])
                self.assert_loaded(out, loaders, start, port == "UART")
                flash = out["flash"]
                self.assertEqual({a: bytes.fromhex(d) for a, d in flash["firmware"].items()},
                                 {"%08X" % a: d for a, d in FIRMWARE})
                self.assertRegex(out["stdout"], r"Update time: \d+\.\d{4} sec\n\Z")
                # the device's firmware file sits in its own folder
                self.assertTrue(os.path.exists(os.path.join(self.store, DEVICE, FIRMWARE_BUILD + ".bird")))


class FileCheckTest(RecoveryTestCase):
    def test_broken_files_never_reach_the_recovery_loader(self):
        # A file given with -f that cannot be written is refused before the
        # chip is asked for anything; the server's firmware file without a
        # firmware block is refused once the fingerprint named it.
        cases = [
            ("loader only", dict(loaders=LOADERS), "it holds no firmware block"),
            ("block past the end", dict(loaders=LOADERS, firmware=FIRMWARE, extra=["--block-length", "3:99999"]),
             "its blocks do not add up: block 4 runs past the end of the content"),
            ("wrong count", dict(loaders=LOADERS, firmware=FIRMWARE, extra=["--block-count", "9"]),
             "its blocks do not add up: the file reports 9 blocks but holds 5"),
        ]
        runs, errors = [], []
        for n, (name, kw, defect) in enumerate(cases):
            path = self.bird("broken%d.bird" % n, DEVICE, FIRMWARE_BUILD, **kw)
            runs.append({"port": "USB", "args": ["-i", self.base, "-U", "-t", "RECOVER", "-d", DEVICE, "-f", path]})
            errors.append("BIRD file %s cannot be used: %s\n" % (path, defect))
        loader_bird = self.bird("loader.bird", LOADER_SERIAL, LOADER_BUILD, loaders=LOADERS)
        runs.append({"port": "USB", "args": ["-i", self.base, "-U", "-t", "RECOVER"]})
        errors.append("BIRD file %s cannot be used: it holds no firmware block\n"
                      % os.path.join(self.store, DEVICE, FIRMWARE_BUILD + ".bird"))
        results = self.run_scenario(runs, self.server(loader_bird, firmware=()))
        for (name, _, _), out, error in zip(cases + [("served", None, None)], results, errors):
            with self.subTest(name):
                self.assertEqual((out["status"], out["stderr"]), (1, error), out["stdout"])
                self.assertEqual(out["flash"]["firmware"], {})
                self.assertEqual(out["flash"]["reboots"], 0)
                if name != "served":
                    self.assertEqual(sum(out["state"]["commands"].values()), 0, out["state"])
                    self.assertFalse(out["state"]["jumped"])


class FaultTest(RecoveryTestCase):
    def test_faults_end_with_status_1_and_a_clear_error(self):
        loader_bird = self.bird("loader.bird", LOADER_SERIAL, LOADER_BUILD, loaders=LOADERS)
        server = self.server(loader_bird)
        # (fault, port, command, stderr wanted, jumped)
        cases = [
            ("silence", "USB", "-N", "Error loading liveloader.\n", False),
            ("bad_hab", "UART", "-N", "Error loading liveloader.\n", False),
            ("no_enumerate", "USB", "-U", "Could not connect to device.\n", True),
        ]
        runs = []
        for fault, port, command, _, _ in cases:
            args = ["-i", self.base, "-X", "0x10000"] + (["-N"] if command == "-N" else ["-U", "-t", "RECOVER"])
            runs.append({"port": port, "args": args, "sim": ["--fault", fault]})
        results = self.run_scenario(runs, server)
        for (fault, port, command, wanted, jumped), out in zip(cases, results):
            with self.subTest(fault=fault, port=port):
                self.assertEqual(out["status"], 1, out["stdout"] + out["stderr"])
                self.assertIn(wanted, out["stderr"])
                last = "Got no response from chip\n" if command == "-N" else "Could not get Device Identifier\n"
                self.assertTrue(out["stderr"].endswith(last), out["stderr"])
                self.assertEqual(out["state"]["jumped"], jumped)
                self.assertNotIn("add", [e["event"] for e in out["bridge"]["events"]])
        # a loader that never enumerates: every attempt, with libusb refreshed
        # before attempts 3, 6, 9, 12 and 15
        self.assertEqual(results[-1]["stderr"].count(REFRESH), 5, results[-1]["stderr"])
        self.assertFalse(os.path.exists(os.path.join(self.store, DEVICE)), "firmware fetched without a fingerprint")

    def test_port_that_does_not_exist_fails_the_loader_transfer(self):
        # The loader is in the store already (no server is asked); the LPC
        # attempt and then the i.MX UART both fail to open the port.
        folder = os.path.join(self.store, LOADER_SERIAL)
        os.makedirs(folder)
        self.bird(os.path.join(folder, LOADER_BUILD + ".bird"), LOADER_SERIAL, LOADER_BUILD, loaders=LOADERS)
        with open(os.path.join(folder, ".settings"), "w") as fh:
            fh.write("LATEST_DOWNLOAD=%s.bird\n" % LOADER_BUILD)
        out = run_updater(["-i", self.base, "-u", NO_SERVER, "-N", "-s", os.path.join(self.base, "no-such-tty"),
                           "-X", "0x10000"], isolated=True, timeout=30)
        self.assertEqual((out.status, out.stdout), (1, VERSION_LINE))
        self.assertTrue(out.stderr.endswith("Error loading liveloader.\nGot no response from chip\n"), out.stderr)
        self.assertNotIn("Downloading", out.stderr)

    def test_loader_file_without_a_serial_number_is_refused(self):
        # The fingerprint command knows no serial number, so a given loader
        # file cannot be matched to a device; nothing is sent anywhere.
        loader_bird = self.bird("loader.bird", LOADER_SERIAL, LOADER_BUILD, loaders=LOADERS)
        out = run_updater(["-i", self.base, "-u", NO_SERVER, "-N", "-s", "USB", "-f", loader_bird], isolated=True)
        self.assertEqual((out.status, out.stdout), (1, VERSION_LINE))
        self.assertEqual(out.stderr, "Add serial number or remove the bird filename to use a default recovery "
                                     "image.\nGot no response from chip\n")


if __name__ == "__main__":
    scenario_runner_main(in_namespace)
