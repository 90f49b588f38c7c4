"""The update command against the module simulator over TCP/IP: `Updater -U`
chooses the BIRD file, stamps the serial number into a generic image,
transfers and starts the loader, finds the module again after it left its
link, writes every firmware block, reboots the module and records the
transfer. The simulator's flash images are compared byte for byte with the
file's (stamped) blocks.

Connecting over TCP/IP discovers the module by multicast, so every test runs
inside a network namespace it makes itself (unshare -n) holding only the
loopback interface with 192.0.2.1/24; tests need root and are skipped
otherwise. Invoked as `test_update.py --in-namespace SCENARIO` the file is the
runner inside the namespace: it starts the simulator (and the update-server
stand-in when asked), runs the Updater and prints one JSON line."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (BIRDTOOL, SOURCE_DIR, UPDATER, VERSION_LINE, bring_up_loopback,  # noqa: E402
                     can_make_namespace, make_bird, read_settings, run_scenario, scenario_runner_main)
from test_discover import SIM, SIM_ADDRESS, _control, _read_ready  # noqa: E402

SERVER = os.path.join(SOURCE_DIR, "tools", "update_server", "update_server.py")
SERIAL = 0x40F5849A
SERIAL_TEXT = "%08X" % SERIAL
NO_SERVER = "http://127.0.0.1:1/cgi/u"   # nothing listens: every query fails at once
# written whatever the debug mask: a checksum mismatch, and the failed block
SUM_MISMATCH = (r"\nNETWORK: Unable to validate transfer \[00\] \[[0-9A-F]{8} != [0-9A-F]{8}\]\.\n"
                r"NETWORK: Failed to transfer firmware\n")
UPDATE_TIME = re.compile(r"Update time: \d+\.\d{4} sec\n\Z")


# ----------------------------------------------------------------- inside
def _start(args, what):
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    ready = _read_ready(proc, 15) if what == "sim" else None
    if what == "server":
        line = proc.stdout.readline().decode()
        ready = dict(f.split("=", 1) for f in line.split()[1:]) if line.startswith("READY ") else None
    if ready is None:
        proc.kill()
        raise RuntimeError("%s did not start: %s" % (what, proc.stderr.read().decode()))
    return proc, ready


def _stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def in_namespace(scenario):
    bring_up_loopback(SIM_ADDRESS)
    sim, ready = _start([sys.executable, SIM, "--discovery", SIM_ADDRESS, "--json",
                         json.dumps({"modules": scenario["modules"]})], "sim")
    server = None
    out = {}
    try:
        url = NO_SERVER
        if scenario.get("server"):
            server, fields = _start([sys.executable, SERVER, "--config", scenario["server"]], "server")
            url = fields["url"]
        start = time.monotonic()
        # "command" runs something else that drives the Updater (a playbook)
        command = scenario.get("command") or [UPDATER, "-u", url] + scenario["args"]
        proc = subprocess.run(command, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=180)
        out.update(status=proc.returncode, stdout=proc.stdout.decode(), stderr=proc.stderr.decode(),
                   elapsed=time.monotonic() - start)
        out["stats"] = _control(ready["control"], "stats")["modules"]
        out["flash"] = {s: _control(ready["control"], "flash %s hex" % s)["flash"] for s in scenario["flash"]}
    finally:
        _stop(sim)
        if server is not None:
            _stop(server)
    return out


# ----------------------------------------------------------------- outside
def image(seed, n):
    """Firmware-like bytes that differ from block to block."""
    return bytes((seed * 131 + i * 7 + (i * i >> 5)) & 0xFF for i in range(n))


LOADER = (0x20000000, image(1, 700))
FIRMWARE = [(0x00010000, image(2, 1500)), (0x00020000, image(3, 77))]
SERIAL_WORD = 0x00010010       # inside the first firmware block
DESCRIPTOR = 0x00010100


def stamped(blocks, serial):
    """The firmware blocks as the device must receive them from a generic file."""
    out = {}
    for address, data in blocks:
        data = bytearray(data)
        if address <= SERIAL_WORD < address + len(data):
            data[SERIAL_WORD - address:SERIAL_WORD - address + 4] = serial.to_bytes(4, "little")
        if address <= DESCRIPTOR < address + len(data):
            for i, ch in enumerate(b"%08X" % serial):
                data[DESCRIPTOR - address + 2 * i] = ch
        out["%08X" % address] = bytes(data)
    return out


def module(new_build=1, **extra):
    """A module running build 1000 that, once updated, comes back running
    `new_build` (None: still build 1000)."""
    m = {"serial": SERIAL_TEXT, "address": 2, "model": 13, "version": "2.16.3", "build": 1000,
         "upgrade": {"loader_down_ms": 100, "reboot_down_ms": 100, "new_build": new_build,
                     "new_version": "2.17.0"}}
    upgrade = extra.pop("upgrade", {})
    m["upgrade"].update(upgrade)
    m.update(extra)
    return m


@unittest.skipIf(can_make_namespace(), can_make_namespace() or "")
class UpdateTestCase(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="updater-upd-")
        self.store = os.path.join(self.base, "updater")
        self.sources = {}

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def source(self, data):
        path = os.path.join(self.base, "src-%d.bin" % len(self.sources))
        with open(path, "wb") as fh:
            fh.write(data)
        self.sources[path] = data
        return "file:" + path

    def bird(self, path, serial=SERIAL_TEXT, model="Finch", generic=False, build="1", loaders=(LOADER,),
             firmware=FIRMWARE, extra=()):
        args = ["--build", build, "--serial", serial, "--model", model] + list(extra)
        if generic:
            args += ["--generic", "0x%X:0x%X" % (SERIAL_WORD, DESCRIPTOR)]
        for address, data in loaders:
            args += ["--loader", "0x%X:%s" % (address, self.source(data))]
        for address, data in firmware:
            args += ["--firmware", "0x%X:%s" % (address, self.source(data))]
        return make_bird(path, *args)

    def device_folder(self):
        return os.path.join(self.store, SERIAL_TEXT)

    def stored(self, build, **kw):
        os.makedirs(self.device_folder(), exist_ok=True)
        return self.bird(os.path.join(self.device_folder(), "%s.bird" % build), build=str(build), **kw)

    def write_settings(self, text):
        os.makedirs(self.device_folder(), exist_ok=True)
        with open(os.path.join(self.device_folder(), ".settings"), "w") as fh:
            fh.write(text)

    def snapshot(self):
        """Every entry of the store with its bytes (folders as None)."""
        found = {}
        for root, dirs, files in os.walk(self.store):
            for name in dirs:
                found[os.path.relpath(os.path.join(root, name), self.base)] = None
            for name in files:
                with open(os.path.join(root, name), "rb") as fh:
                    found[os.path.relpath(os.path.join(root, name), self.base)] = fh.read()
        return found

    def update(self, modules, *args, server=None, cwd=None):
        scenario = {"modules": modules, "args": ["-i", self.base] + list(args),
                    "flash": [m["serial"] for m in modules if "upgrade" in m]}
        if server:
            path = os.path.join(self.base, "server.json")
            with open(path, "w") as fh:
                json.dump(server, fh)
            scenario["server"] = path
        path = os.path.join(tempfile.gettempdir(), "upd-scenario-%d.json" % os.getpid())
        with open(path, "w") as fh:
            json.dump(scenario, fh)
        try:
            return run_scenario(self, __file__, path, 300, cwd=cwd)
        finally:
            os.unlink(path)

    def assert_clean_update(self, out, expected_firmware, loader=LOADER, stderr=""):
        self.assertEqual(out["status"], 0, out["stdout"] + out["stderr"])
        self.assertRegex(out["stderr"], r"\A(%s)\Z" % stderr)
        self.assertRegex(out["stdout"], UPDATE_TIME)
        flash = out["flash"][SERIAL_TEXT]
        self.assertEqual({a: bytes.fromhex(d) for a, d in flash["firmware"].items()}, expected_firmware)
        self.assertEqual({a: bytes.fromhex(d) for a, d in flash["loader"].items()},
                         {"%08X" % loader[0]: loader[1]})
        self.assertEqual((flash["loads"], flash["reboots"]), (1, 1))
        self.assertEqual(out["stats"][SERIAL_TEXT]["anomalies"], {}, out["stats"][SERIAL_TEXT]["anomaly_log"])


def expected_lines(source_line, firmware=FIRMWARE, loader=LOADER, retries=()):
    """stdout of an update up to the update time; retries: (block number, attempt) pairs."""
    loader_len = len(loader[1]) + 4
    text = VERSION_LINE + source_line + "Transferring loader to device\n"
    text += "Transferring loader block 1 of 1, %d bytes\n" % loader_len
    text += "Transferred 1 blocks, %d total bytes\nStarting Load on Device\n" % loader_len
    for n, (_, data) in enumerate(firmware, 1):
        line = "Transferring firmware block %d of %d, %d bytes\n" % (n, len(firmware), len(data) + 4)
        text += line
        for block, attempt in retries:
            if block == n:
                text += line + "  Retry %d\n" % attempt
    total = sum(len(d) + 4 for _, d in firmware)
    return text + "Transferred %d blocks, %d total bytes\n" % (len(firmware), total)


class CleanUpdateTest(UpdateTestCase):
    def test_generic_file_is_stamped_and_written_through_both_data_paths(self):
        bird = self.bird(os.path.join(self.base, "generic.bird"), serial="00000000", generic=True)
        expected = stamped(FIRMWARE, SERIAL)
        # byte arrays with pooled packets (default), byte arrays without pooling,
        # data packets (-m 0), and a module without byte-array support
        cases = [
            ("pooled", dict(protocol_features=2147483648), [], "upgrade_data_uei"),
            ("uei", {}, [], "upgrade_data_uei"),
            ("packets", dict(protocol_features=2147483648), ["-m", "0"], "upgrade_data"),
            ("no byte arrays", dict(upgrade={"uei_data": False}), [], "upgrade_data"),
        ]
        for name, extra, args, path in cases:
            with self.subTest(name):
                out = self.update([module(**extra)], "-U", "-d", SERIAL_TEXT, "-f", bird, *args)
                self.assert_clean_update(out, expected)
                self.assertTrue(out["stdout"].startswith(expected_lines("Updating from Birdfile: %s\n" % bird)),
                                out["stdout"])
                requests = out["stats"][SERIAL_TEXT]["requests"]
                self.assertGreater(requests.get(path, 0), 0)
                other = "upgrade_data" if path == "upgrade_data_uei" else "upgrade_data_uei"
                # the loader always goes through data packets
                if path == "upgrade_data_uei":
                    self.assertEqual(requests["upgrade_data"], -(-len(LOADER[1]) // 26))
                else:
                    self.assertEqual(requests.get(other, 0), 0)
                # one SUM and one WRITE per 512-byte chunk of firmware
                chunks = sum(-(-len(d) // 512) for _, d in FIRMWARE)
                self.assertEqual(requests["upgrade_write"], chunks)
                self.assertEqual(requests["upgrade_sum"], chunks + 1)
                # an update of a device not in the store records it in its own folder
                self.assertEqual(read_settings(self.device_folder())["LATEST_TRANSFER"], bird)
                self.assertIn("LAST_TRANSFER_DATE", read_settings(self.device_folder()))
                shutil.rmtree(self.store)

    def test_file_for_another_device_is_rejected_unless_overridden(self):
        bird = self.bird(os.path.join(self.base, "other.bird"), serial="11111111")
        os.makedirs(self.store)
        before = self.snapshot()
        out = self.update([module()], "-U", "-d", SERIAL_TEXT, "-f", bird)
        self.assertEqual((out["status"], out["stderr"]), (1, "Birdfile failed validation\n"))
        self.assertEqual(out["flash"][SERIAL_TEXT]["firmware"], {})
        self.assertEqual(self.snapshot(), before)
        wrong_model = self.bird(os.path.join(self.base, "robin.bird"), model="Robin")
        out = self.update([module()], "-U", "-d", SERIAL_TEXT, "-f", wrong_model)
        self.assertEqual(out["stderr"], "Connected device model and Bird file model do not match [Finch] (0)\n"
                         "Birdfile failed validation\n")
        out = self.update([module()], "-U", "-d", SERIAL_TEXT, "-f", bird, "-OVERRIDE")
        self.assert_clean_update(out, {"%08X" % a: d for a, d in FIRMWARE})

    def test_debug_lines_of_one_chunk_sent_as_data_packets(self):
        # a 60-byte block goes out as 26 + 26 + 8 bytes, then one SUM and one WRITE
        firmware = [(0x00030000, image(9, 60))]
        bird = self.bird(os.path.join(self.base, "small.bird"), firmware=firmware)
        out = self.update([module()], "-U", "-d", SERIAL_TEXT, "-f", bird, "-m", "0", "-X", "0x400")
        self.assertEqual(out["status"], 0, out["stderr"])
        log = out["stderr"][out["stderr"].index("NETWORK: Firmware Transfer (addr=00030000, len=60)\n"):]
        sent = re.findall(r"val_UPGRADE_DATA, (\d+)\}", log)
        self.assertEqual(sent, ["26", "26", "8"])
        self.assertEqual(log.count("val_UPGRADE_SUM"), 1)
        total = sum(firmware[0][1])
        self.assertIn("\nNETWORK: Validate transfer [00] [%08X == %08X][3 blocks].\n" % (total, total), log)
        self.assertIn("NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, 60}\n\n", log)
        self.assertIn("NETWORK: transferred 60 of 64 bytes\n", log)
        flash = out["flash"][SERIAL_TEXT]["firmware"]
        self.assertEqual(flash, {"00030000": firmware[0][1].hex()})


class BuildChoiceTest(UpdateTestCase):
    SERVER = {"devices": {SERIAL_TEXT: {"current": "1300", "firmware": "fw",
                                        "builds": {"1300": {"version": "1.3.0", "b64": ""}}}}}

    def test_build_choice_table(self):
        cases = [
            # name, files in the store, settings, server, extra args, source line, pre-messages, build used
            ("given build", [1200, 1210], "LATEST_DOWNLOAD=1210.bird\n", None, ["-b", "1200"], 1200, ""),
            ("latest download", [1200, 1210], "LATEST_DOWNLOAD=1210.bird\nLATEST_TRANSFER=1200.bird\n", None, [],
             1210, "Updating with the Latest Download\n"),
            ("latest transfer", [1200], "LATEST_TRANSFER=1200.bird\n", None, [], 1200,
             "Updating with the Latest Transfer\n"),
            ("server newest present", [1200, 1300], "LATEST_DOWNLOAD=1200.bird\n", self.SERVER, [], 1300, ""),
            ("server newest missing", [1200], "LATEST_DOWNLOAD=1200.bird\n", self.SERVER, [], 1200,
             "New firmware is available.  Updater will proceed if valid firmware is found locally.\n"
             "Updating with the Latest Download\n"),
        ]
        for name, builds, settings, server, args, used, pre in cases:
            with self.subTest(name):
                shutil.rmtree(self.store, ignore_errors=True)
                firmware = {}
                for b in builds:
                    fw = [(0x00010000, image(b, 600))]
                    firmware[b] = fw
                    self.stored(b, firmware=fw)
                self.write_settings("CREATED_TIME=Mon Jan  5 10:00:00 2026\n" + settings)
                out = self.update([module(new_build=used)], "-U", "-d", SERIAL_TEXT, *args, server=server)
                self.assert_clean_update(out, {"00010000": firmware[used][0][1]})
                self.assertTrue(out["stdout"].startswith(expected_lines(
                    pre + "Updating firmware with build: %d\n" % used, firmware=firmware[used])), out["stdout"])
                recorded = read_settings(self.device_folder())
                self.assertEqual(recorded["LATEST_TRANSFER"], "%d.bird" % used)
                self.assertEqual(recorded["CREATED_TIME"], "Mon Jan  5 10:00:00 2026")
                # reading the keys leaves no empty entries behind
                self.assertNotIn("", recorded.values())

    def test_nothing_to_update_with_leaves_the_store_alone(self):
        cases = [
            ("device not in store", None, [], "Could not find valid build for this device.\n", ""),
            ("given build not in store", None, ["-b", "1200"], "Failed to load bird file\n",
             "Updating firmware with build: 1200\n"),
            ("no keys", "CREATED_TIME=x\n", [], "Could not find valid build for this device.\n", ""),
        ]
        for name, settings, args, err, out_text in cases:
            with self.subTest(name):
                shutil.rmtree(self.store, ignore_errors=True)
                os.makedirs(self.store)
                if settings is not None:
                    self.write_settings(settings)
                before = self.snapshot()
                out = self.update([module()], "-U", "-d", SERIAL_TEXT, *args)
                self.assertEqual((out["status"], out["stderr"], out["stdout"]), (1, err, VERSION_LINE + out_text))
                self.assertEqual(self.snapshot(), before)
                self.assertEqual(out["stats"][SERIAL_TEXT]["connections"], 0)


class FaultTest(UpdateTestCase):
    def setUp(self):
        super().setUp()
        self.bird_path = self.stored(1200)
        self.write_settings("LATEST_DOWNLOAD=1200.bird\n")
        self.before = self.snapshot()

    def assert_failed(self, out, stderr=""):
        self.assertEqual(out["status"], 1, out["stdout"])
        if stderr is not None:
            self.assertEqual(out["stderr"], stderr)
        self.assertNotIn("Update time", out["stdout"])
        self.assertEqual(self.snapshot(), self.before)

    def test_bad_sum_is_retried_then_succeeds(self):
        for args in ([], ["-m", "0"]):
            with self.subTest(args=args):
                faulty = module(new_build=1200, upgrade={"faults": [{"fault": "bad_sum", "address": 0x00010000, "count": 4}]})
                out = self.update([faulty], "-U", "-d", SERIAL_TEXT, *args)
                self.assert_clean_update(out, {"%08X" % a: d for a, d in FIRMWARE}, stderr="(%s){4}" % SUM_MISMATCH)
                self.assertTrue(out["stdout"].startswith(expected_lines(
                    "Updating with the Latest Download\nUpdating firmware with build: 1200\n",
                    retries=[(1, 1), (1, 2), (1, 3), (1, 4)])), out["stdout"])
                self.assertEqual(read_settings(self.device_folder())["LATEST_TRANSFER"], "1200.bird")
                self.write_settings("LATEST_DOWNLOAD=1200.bird\n")

    def test_block_failing_five_times_fails_the_update(self):
        faulty = module(new_build=1200, upgrade={"faults": [{"fault": "bad_sum", "address": 0x00020000, "count": -1}]})
        out = self.update([faulty], "-U", "-d", SERIAL_TEXT)
        self.assert_failed(out, None)
        self.assertRegex(out["stderr"], r"\A(%s){5}\Z" % SUM_MISMATCH)
        self.assertEqual(out["stdout"].count("Transferring firmware block 2 of 2"), 5)
        self.assertIn("  Retry 4\n", out["stdout"])
        self.assertNotIn("Transferred 2 blocks", out["stdout"])
        self.assertEqual(out["flash"][SERIAL_TEXT]["reboots"], 0)

    def test_prepare_failure_is_not_retried(self):
        faulty = module(new_build=1200, upgrade={"faults": [{"fault": "prepare_status", "address": 0x00010000}]})
        out = self.update([faulty], "-U", "-d", SERIAL_TEXT)
        self.assert_failed(out)
        self.assertEqual(out["stdout"].count("Transferring firmware block"), 1)
        self.assertEqual(out["stats"][SERIAL_TEXT]["requests"]["upgrade_prepare"], 2)

    def test_wrong_data_count_repeats_are_bounded(self):
        # a few wrong counts are repeated and the update succeeds ...
        faulty = module(new_build=1200, upgrade={"faults": [{"fault": "data_count", "address": 0x00010000, "count": 3}]})
        out = self.update([faulty], "-U", "-d", SERIAL_TEXT, "-m", "0")
        self.assert_clean_update(out, {"%08X" % a: d for a, d in FIRMWARE})
        self.assertNotIn("Retry", out["stdout"])
        # ... a module that never reports the right count fails every attempt
        self.write_settings("LATEST_DOWNLOAD=1200.bird\n")
        faulty = module(new_build=1200, upgrade={"faults": [{"fault": "data_count", "address": 0x00020000, "count": -1}]})
        out = self.update([faulty], "-U", "-d", SERIAL_TEXT, "-m", "0", "-X", "0x400")
        self.assert_failed(out, None)
        self.assertEqual(out["stdout"].count("Transferring firmware block 2 of 2"), 5)
        # per attempt the first packet is sent 9 times (8 repeats), then the chunk fails
        self.assertEqual(out["stderr"].count("\nNETWORK: Invalid upgrade transfer response [25 != 26].\n"), 45)
        self.assertEqual(out["stderr"].count("\nNETWORK: Giving up on a data packet after 9 wrong byte counts.\n"), 5)
        self.assertEqual(out["stderr"].count("NETWORK: Failed to transfer firmware\n"), 5)

    def test_failed_middle_loader_block_fails_the_loader_transfer(self):
        loaders = [(0x20000000, image(5, 300)), (0x20001000, image(6, 200))]
        bird = self.bird(os.path.join(self.base, "two-loaders.bird"), loaders=loaders)
        faulty = module(new_build=1200, upgrade={"faults": [{"fault": "bad_sum", "address": 0x20000000, "count": -1}]})
        out = self.update([faulty], "-U", "-d", SERIAL_TEXT, "-f", bird)
        self.assert_failed(out, None)
        self.assertRegex(out["stderr"], r"\A\nNETWORK: Unable to validate transfer \[00\] \[[0-9A-F]{8} != "
                         r"[0-9A-F]{8}\]\.\n\Z")
        # the good last block does not hide the failed first one: the loader is not started
        self.assertTrue(out["stdout"].endswith("Transferring loader block 1 of 2, 304 bytes\n"
                                               "Transferring loader block 2 of 2, 204 bytes\n"
                                               "Transferred 1 blocks, 204 total bytes\n"), out["stdout"])
        self.assertEqual(out["flash"][SERIAL_TEXT]["loads"], 0)

    def test_link_dropping_mid_block_fails_clearly(self):
        # the retry finds the link gone: its PREPARE fails and is not retried
        faulty = module(new_build=1200, upgrade={"faults": [{"fault": "drop_link", "address": 0x00010000, "after": 600,
                                             "down_ms": -1}]})
        out = self.update([faulty], "-U", "-d", SERIAL_TEXT, "-m", "0")
        self.assert_failed(out, "NETWORK: Failed to transfer firmware\n")
        self.assertTrue(out["stdout"].endswith("  Retry 1\nTransferred 0 blocks, 0 total bytes\n"), out["stdout"])

    def test_module_that_never_comes_back_after_load(self):
        out = self.update([module(new_build=1200, upgrade={"loader_down_ms": -1})], "-U", "-d", SERIAL_TEXT)
        self.assert_failed(out, "Failed to reconnect to module [%s] after starting the loader\n" % SERIAL_TEXT)
        self.assertTrue(out["stdout"].endswith("Starting Load on Device\n"), out["stdout"])

    def test_module_whose_link_never_drops_after_reboot(self):
        out = self.update([module(new_build=1200, upgrade={"reboot_drop": False})], "-U", "-d", SERIAL_TEXT)
        self.assert_failed(out, "Device did not restart: still connected 10 seconds after the reboot request\n")
        self.assertLess(out["elapsed"], 25)
        self.assertEqual(out["flash"][SERIAL_TEXT]["reboots"], 1)


class FileCheckTest(UpdateTestCase):
    """A BIRD file that cannot be written as it is never reaches the module."""

    def test_broken_files_are_refused_before_the_module_is_touched(self):
        # name, bird() arguments, the defect named in the error
        cases = [
            ("no firmware block", dict(firmware=()), "it holds no firmware block"),
            ("only info", dict(loaders=(), firmware=()), "it holds no firmware block"),
            ("loader only", dict(firmware=(), extra=["--no-info"]), "it holds no firmware block"),
            ("short block", dict(firmware=(), extra=["--block", "1:hex:AABB"]),
             "firmware block 1 has 2 bytes, too few for its 4-byte load address"),
            # blocks: info, loader, firmware 1, firmware 2
            ("block past the end", dict(extra=["--block-length", "2:100000"]),
             "its blocks do not add up: block 3 runs past the end of the content"),
            ("trailing bytes", dict(extra=["--trailing", "hex:0011223344"]),
             "its blocks do not add up: 5 bytes follow the file checksum"),
            ("wrong count", dict(extra=["--block-count", "7"]),
             "its blocks do not add up: the file reports 7 blocks but holds 4"),
        ]
        os.makedirs(self.store)
        for name, kw, defect in cases:
            with self.subTest(name):
                bird = self.bird(os.path.join(self.base, "broken.bird"), **kw)
                before = self.snapshot()
                for extra in ([], ["-OVERRIDE"]):     # -OVERRIDE skips the device checks, never these
                    out = self.update([module()], "-U", "-d", SERIAL_TEXT, "-f", bird, *extra)
                    self.assertEqual(out["status"], 1, out["stdout"])
                    self.assertEqual(out["stdout"], VERSION_LINE + "Updating from Birdfile: %s\n" % bird)
                    self.assertTrue(out["stderr"].startswith("BIRD file %s cannot be used: %s" % (bird, defect)),
                                    out["stderr"])
                    self.assertEqual(out["stderr"].count("\n"), 1, out["stderr"])
                    self.assertEqual(out["stats"][SERIAL_TEXT]["connections"], 0)
                    self.assertEqual(self.snapshot(), before)


class DowngradeTest(UpdateTestCase):
    def setUp(self):
        super().setUp()
        self.stored(1200)
        self.write_settings("LATEST_DOWNLOAD=1200.bird\n")
        self.before = self.snapshot()

    def test_build_chosen_by_the_update_never_replaces_a_newer_one(self):
        newer = module(new_build=1200, build=1500)
        out = self.update([newer], "-U", "-d", SERIAL_TEXT)
        self.assertEqual(out["status"], 1, out["stdout"])
        self.assertEqual(out["stderr"], "Device %s runs build 1500, newer than build 1200 chosen for the update; "
                         "nothing was written\nTo install build 1200 anyway, give it with -b 1200\n" % SERIAL_TEXT)
        flash = out["flash"][SERIAL_TEXT]
        self.assertEqual((flash["firmware"], flash["loader"], flash["loads"]), ({}, {}, 0))
        self.assertEqual(self.snapshot(), self.before)
        # the newest build fetched by -G is no choice of the user's either
        served = self.bird(os.path.join(self.base, "served.bird"), build="1200")
        server = {"devices": {SERIAL_TEXT: {"current": "1200", "firmware": "fw",
                                            "builds": {"1200": {"version": "1.2.0", "file": served}}}}}
        out = self.update([newer], "-G", "-U", "-d", SERIAL_TEXT, server=server)
        self.assertEqual(out["status"], 1, out["stdout"])
        self.assertIn("Build 1200 is valid\n", out["stdout"])
        self.assertTrue(out["stderr"].endswith("To install build 1200 anyway, give it with -b 1200\n"), out["stderr"])
        self.assertEqual(out["flash"][SERIAL_TEXT]["loads"], 0)
        self.assertNotIn("LATEST_TRANSFER", read_settings(self.device_folder()))
        # an explicit build is obeyed
        out = self.update([newer], "-U", "-d", SERIAL_TEXT, "-b", "1200")
        self.assert_clean_update(out, {"%08X" % a: d for a, d in FIRMWARE})
        self.assertEqual(read_settings(self.device_folder())["LATEST_TRANSFER"], "1200.bird")


class ConfirmationTest(UpdateTestCase):
    def setUp(self):
        super().setUp()
        self.stored(1200)
        self.write_settings("LATEST_DOWNLOAD=1200.bird\n")
        self.before = self.snapshot()

    def test_module_back_with_the_new_build_is_confirmed_then_recorded(self):
        out = self.update([module(new_build=1200)], "-U", "-d", SERIAL_TEXT)
        self.assert_clean_update(out, {"%08X" % a: d for a, d in FIRMWARE})
        self.assertIn("Transferred 2 blocks, 1585 total bytes\nDevice %s now runs build 1200 (2.17.0)\nUpdate time"
                      % SERIAL_TEXT, out["stdout"])
        self.assertEqual(read_settings(self.device_folder())["LATEST_TRANSFER"], "1200.bird")

    def test_module_back_with_the_old_build_or_not_back_fails_and_records_nothing(self):
        cases = [
            ("old build", module(new_build=None),
             "Device %s runs build 1000 after the update, not build 1200 from the BIRD file\n" % SERIAL_TEXT),
            ("never back", module(new_build=1200, upgrade={"reboot_down_ms": -1}),
             "Device %s did not come back after the reboot; its new firmware is not confirmed\n"
             "If it stays away, recover it through its boot loader: Updater -U -t RECOVER -s <serial port>\n"
             % SERIAL_TEXT),
        ]
        for name, faulty, err in cases:
            with self.subTest(name):
                out = self.update([faulty], "-U", "-d", SERIAL_TEXT)
                self.assertEqual((out["status"], out["stderr"]), (1, err), out["stdout"])
                self.assertTrue(out["stdout"].endswith("Transferred 2 blocks, 1585 total bytes\n"), out["stdout"])
                self.assertEqual(out["flash"][SERIAL_TEXT]["reboots"], 1)
                self.assertEqual(self.snapshot(), self.before)
                self.assertLess(out["elapsed"], 60)


if __name__ == "__main__":
    scenario_runner_main(in_namespace)
