"""End to end: the fingerprint command and the recovery of an LPC17xx through
its serial ISP boot loader, run as a user would against the boot-loader
simulator (tools/lpc_isp_sim) and the update-server stand-in on 127.0.0.1."""
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import BUILD_DIR, SOURCE_DIR, VERSION_LINE, StoreTestCase, make_bird, run_updater

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "lpc_isp_sim"))
from lpc_sim_client import SimProcess  # noqa: E402

SERVER = os.path.join(SOURCE_DIR, "tools", "update_server", "update_server.py")
WORDS = (0x8F3A0001, 0x00C0FFEE, 0x12345678, 0x00000000)
WORDS_OPTION = ",".join("%08X" % w for w in WORDS)
FINGERPRINT = "[ %08X %08X %08X %08X ]" % WORDS
SERIAL = "40F5849A"
BUILD = "1234"
FLASH_SIZE = 0x80000
UPDATE_TIME = r"Update time: \d+\.\d{4} sec\n"
ERROR_LINE = "Recovery Error transfering data to device ==> [%d, %s]\n"


def image(seed, n, vector_table=False):
    """n pseudo-random bytes; with vector_table, they begin with a vector
    table of user code: the stack at the top of local RAM, the reset handler
    in flash (Thumb), and words 0-7 adding up to 0 so the boot ROM would
    start the image."""
    rng = random.Random(seed)
    data = bytearray(rng.getrandbits(8) for _ in range(n))
    if vector_table:
        data[0:8] = (0x10008000).to_bytes(4, "little") + (0x000001C1).to_bytes(4, "little")
        total = sum(int.from_bytes(data[4 * i:4 * i + 4], "little") for i in range(7))
        data[28:32] = ((-total) & 0xFFFFFFFF).to_bytes(4, "little")
    return bytes(data)


def expected_flash(blocks):
    flash = bytearray(b"\xff" * FLASH_SIZE)
    for address, data in blocks:
        flash[address:address + len(data)] = data
    return bytes(flash)


class LpcRecoveryCase(StoreTestCase):
    def setUp(self):
        super().setUp()
        self.fixtures = tempfile.mkdtemp(prefix="lpc-e2e-")
        self.addCleanup(shutil.rmtree, self.fixtures, True)
        self.server_url = None

    def start_sim(self, *options):
        sim = SimProcess("--serial", WORDS_OPTION, *options)
        self.addCleanup(sim.stop)
        return sim

    def serve(self, blocks, closing_block=False, more=None):
        """A recovery build of the given (address, bytes) blocks, scrambled
        for the chip, on the update-server stand-in; `more` adds other builds
        of the device (build text -> blocks), not the recovery choice."""
        builds = {BUILD: blocks}
        builds.update(more or {})
        for build, build_blocks in builds.items():
            args = ["--build", build, "--serial", SERIAL]
            for n, (address, data) in enumerate(build_blocks):
                path = os.path.join(self.fixtures, "block%s-%d.bin" % (build, n))
                with open(path, "wb") as fh:
                    fh.write(data)
                args += ["--firmware", "0x%X:file:%s" % (address, path)]
            if closing_block:
                args += ["--firmware", "0:hex:00000000"]
            args += ["--scramble", ",".join("0x%08X" % w for w in WORDS)]
            make_bird(os.path.join(self.fixtures, build + ".bird"), *args)
        config = {"devices": {SERIAL: {"builds": {b: {"file": b + ".bird"} for b in builds}}},
                  "recovery": {" ".join("%08X" % w for w in WORDS): {"serial": SERIAL, "build": BUILD}}}
        with open(os.path.join(self.fixtures, "server.json"), "w") as fh:
            json.dump(config, fh)
        proc = subprocess.Popen([sys.executable, SERVER, "--config", os.path.join(self.fixtures, "server.json")],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.addCleanup(self.stop_process, proc)
        line = proc.stdout.readline().decode()
        self.assertTrue(line.startswith("READY "), line)
        self.server_url = line.split("url=")[1].strip()

    @staticmethod
    def stop_process(proc):
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()

    def recover(self, sim, *extra):
        start = time.monotonic()
        result = run_updater(["-i", self.base, "-U", "-t", "RECOVER", "-s", sim.pty, "-u", self.server_url]
                             + list(extra), timeout=120)
        result.seconds = time.monotonic() - start
        return result

    def flash(self, sim):
        return sim.flash(os.path.join(self.fixtures, "flash.bin"))

    def programming_commands(self, sim):
        """The commands the chip received from the unlock on."""
        commands = sim.state()["commands"]
        self.assertIn("U 23130", commands)
        return commands[commands.index("U 23130"):]


def head_lines():
    return (VERSION_LINE + "Recovering firmware with build: %s\nDownloading firmware build %s\n"
            "Retrieving build %s\nValidating build %s with server\nBuild %s is valid\n" % ((BUILD,) * 5))


class FingerprintTest(LpcRecoveryCase):
    def test_fingerprint_is_printed_also_when_the_boot_loader_is_already_synchronised(self):
        sim = self.start_sim()
        for attempt in range(2):
            out = run_updater(["-i", self.base, "-N", "-s", sim.pty], timeout=60)
            self.assertEqual((out.status, out.stderr), (0, ""), attempt)
            self.assertEqual(out.stdout, VERSION_LINE + FINGERPRINT + "\n")
        state = sim.state()
        self.assertEqual(state["synced_baud"], 115200)
        self.assertEqual(state["commands"].count("N"), 2)
        self.assertEqual(self.listing(), ["updater"])

    def test_boot_loader_that_never_synchronises_gives_no_fingerprint(self):
        sim = self.start_sim("--fault", "no_sync")
        start = time.monotonic()
        out = run_updater(["-i", self.base, "-N", "-s", sim.pty], timeout=60)
        self.assertEqual(out.status, 1)
        self.assertIn("Got no response from chip\n", out.stderr)
        self.assertNotIn("[ ", out.stdout)
        self.assertLess(time.monotonic() - start, 30)


class RecoveryTest(LpcRecoveryCase):
    def test_recovery_writes_the_descrambled_image_sector_zero_last(self):
        firmware = image(1, 10000, vector_table=True)
        self.serve([(0, firmware)], closing_block=True)
        sim = self.start_sim()
        out = self.recover(sim)
        self.assertEqual(out.status, 0, out.stdout + out.stderr)
        self.assertEqual(out.stderr, "")
        self.assertRegex(out.stdout, r"\A" + re.escape(
            head_lines() + "Transferring firmware block 1 of 1, 10000 bytes\n"
            "Transferred 1 blocks, 10000 total bytes\nRebooting Device\n") + UPDATE_TIME + r"\Z")
        # The port was closed after the fingerprint: the boot loader is checked
        # to be in step before the unlock.
        self.assertEqual(sim.state()["commands"][:3], ["N", "J", "U 23130"])
        ram = "268439552"
        self.assertEqual(self.programming_commands(sim), [
            "U 23130", "P 0 29", "E 0 29", "A 0",
            "W %s 4096" % ram, "P 1 1", "C 4096 %s 4096" % ram,
            "W %s 4096" % ram, "P 2 2", "C 8192 %s 4096" % ram,
            "W %s 4096" % ram, "P 0 0", "C 0 %s 4096" % ram,
            "R 0 32", "A 1", "G 0 T"])
        self.assertEqual(self.flash(sim), expected_flash([(0, firmware)]))
        state = sim.state()
        self.assertEqual((state["go"], state["echo"], state["user_code_valid"]), (0, True, True))
        self.assertEqual(state["anomalies"], [])
        self.assertEqual(self.listing(), ["updater", "updater/40F5849A", "updater/40F5849A/.settings",
                                          "updater/40F5849A/1234.bird"])
        with open(os.path.join(self.device_folder(0x40F5849A), ".settings")) as fh:
            self.assertIn("LATEST_DOWNLOAD=1234.bird\n", fh.read())

    def test_blocks_of_any_length_program_exactly_with_no_stale_ram(self):
        blocks = [(0, image(2, 5002, vector_table=True)), (0x3000, image(3, 1)), (0x10000, image(4, 40001))]
        self.serve(blocks)
        sim = self.start_sim()
        out = self.recover(sim)
        self.assertEqual(out.status, 0, out.stdout + out.stderr)
        self.assertIn("Transferring firmware block 2 of 2, 1 bytes\n", out.stdout)
        self.assertIn("Transferred 2 blocks, 45004 total bytes\n", out.stdout)
        self.assertEqual(self.flash(sim), expected_flash(blocks))
        commands = self.programming_commands(sim)
        copies = [c for c in commands if c.startswith("C ")]
        self.assertEqual(copies[-1], "C 0 268439552 4096")
        self.assertIn("C 4096 268439552 1024", copies)
        self.assertIn("C 12288 268439552 256", copies)
        self.assertEqual(len(copies), 2 + 1 + 10)

    def test_programming_rates(self):
        firmware = image(5, 6000, vector_table=True)
        self.serve([(0, firmware)])
        # requested rate, rate the chip ends at, whether it was told
        for baud, final, told in ((57600, 57600, True), (230400, 230400, True), (9600, 9600, True),
                                  (100000, 115200, False), (2400, 115200, True)):
            with self.subTest(baud=baud):
                sim = self.start_sim()
                out = self.recover(sim, "-o", str(baud))
                self.assertEqual(out.status, 0, out.stdout + out.stderr)
                state = sim.state()
                self.assertEqual(state["synced_baud"], final)
                self.assertEqual(any(c.startswith("B ") for c in state["commands"]), told)
                self.assertEqual(state["counters"]["garbled_bytes"], 0)
                self.assertEqual(self.flash(sim), expected_flash([(0, firmware)]))
                sim.stop()


class RecoveryChoiceTest(LpcRecoveryCase):
    """What a recovery writes: a build given with -b instead of the server's
    recovery build; a generic BIRD file is refused before anything is written."""

    def test_given_build_replaces_the_servers_choice(self):
        chosen = image(5, 3000, vector_table=True)
        self.serve([(0, image(6, 3000, vector_table=True))], more={"1235": [(0, chosen)]})
        sim = self.start_sim()
        out = self.recover(sim, "-b", "1235")
        self.assertEqual((out.status, out.stderr), (0, ""), out.stdout)
        self.assertIn("Recovering firmware with build: 1235\n", out.stdout)
        self.assertEqual(self.flash(sim), expected_flash([(0, chosen)]))

    def test_generic_image_is_refused_before_anything_is_written(self):
        generic = os.path.join(self.fixtures, "generic.bird")
        make_bird(generic, "--build", BUILD, "--serial", SERIAL, "--generic", "0x100:0",
                  "--firmware", "0:hex:00112233")
        self.serve([(0, image(7, 100))])
        sim = self.start_sim()
        out = self.recover(sim, "-d", SERIAL, "-f", generic)
        self.assertEqual(out.status, 1, out.stdout)
        self.assertEqual(out.stderr, "Updater does not support offline recovery\n")
        self.assertNotIn("U 23130", sim.state()["commands"])
        self.assertTrue(sim.state()["sector0_blank"])


class RecoveryFileCheckTest(LpcRecoveryCase):
    """An image that cannot be programmed as it is never costs the chip what it
    holds: nothing is erased."""

    def assert_untouched(self, sim, out, error):
        self.assertEqual(out.status, 1, out.stdout)
        self.assertEqual(out.stderr, error)
        self.assertNotIn("Rebooting Device", out.stdout)
        state = sim.state()
        self.assertNotIn("U 23130", state["commands"])
        self.assertTrue(state["sector0_blank"])
        self.assertEqual(self.flash(sim), expected_flash([]))

    def test_broken_files_are_refused_before_the_chip_is_asked(self):
        firmware = "0:hex:" + image(8, 64, vector_table=True).hex()
        base = ["--build", BUILD, "--serial", SERIAL]
        # name, birdtool words, defect
        cases = [
            ("no firmware block", ["--loader", "0x1000:hex:00112233"], "it holds no firmware block"),
            ("only info", [], "it holds no firmware block"),
            ("loader only", ["--no-info", "--loader", "0x1000:hex:00112233"], "it holds no firmware block"),
            ("short block", ["--block", "1:hex:AABB"],
             "firmware block 1 has 2 bytes, too few for its 4-byte load address"),
            ("block past the end", ["--firmware", firmware, "--block-length", "1:5000"],
             "its blocks do not add up: block 2 runs past the end of the content"),
            ("trailing bytes", ["--firmware", firmware, "--trailing", "hex:0011223344"],
             "its blocks do not add up: 5 bytes follow the file checksum"),
            ("wrong count", ["--firmware", firmware, "--block-count", "3"],
             "its blocks do not add up: the file reports 3 blocks but holds 2"),
        ]
        sim = self.start_sim()
        for name, words, defect in cases:
            with self.subTest(name):
                path = make_bird(os.path.join(self.fixtures, "broken.bird"), *(base + words))
                out = run_updater(["-i", self.base, "-U", "-t", "RECOVER", "-s", sim.pty, "-u", "http://127.0.0.1:1/",
                                   "-d", SERIAL, "-f", path], timeout=60)
                prefix = "BIRD file %s cannot be used: " % path
                self.assertTrue(out.stderr.startswith(prefix + (defect or "its blocks do not add up: ")), out.stderr)
                self.assert_untouched(sim, out, out.stderr.splitlines()[0] + "\n")
                self.assertEqual(out.stdout, VERSION_LINE)
                # not even the fingerprint was asked for
                self.assertEqual(sim.state()["commands"], [])

    def test_image_not_scrambled_for_this_chip_is_refused_before_the_erase(self):
        plain = os.path.join(self.fixtures, "plain.bird")
        make_bird(plain, "--build", BUILD, "--serial", SERIAL, "--firmware",
                  "0:hex:" + image(9, 4096, vector_table=True).hex())
        sim = self.start_sim()
        out = run_updater(["-i", self.base, "-U", "-t", "RECOVER", "-s", sim.pty, "-u", "http://127.0.0.1:1/",
                           "-d", SERIAL, "-f", plain], timeout=60)
        self.assertRegex(out.stderr, r"\ABIRD file %s cannot be used: its initial stack pointer 0x[0-9A-F]{8} is "
                         r"not in the chip's RAM \(not descrambled for this chip\?\)\n\Z" % re.escape(plain))
        self.assert_untouched(sim, out, out.stderr)
        self.assertEqual(sim.state()["commands"], ["N"])

    def test_refused_run_command_fails(self):
        firmware = image(10, 5000, vector_table=True)
        self.serve([(0, firmware)])
        sim = self.start_sim("--fault", "reject:G:12")
        out = self.recover(sim)
        self.assertEqual(out.status, 1, out.stdout)
        self.assertEqual(out.stderr, "The chip refused to run the new firmware ==> [2, qErrParam]\n")
        self.assertTrue(out.stdout.endswith("Rebooting Device\n") or UPDATE_TIME, out.stdout)
        self.assertEqual(self.flash(sim), expected_flash([(0, firmware)]))
        self.assertIsNone(sim.state()["go"])


class RecoveryFaultTest(LpcRecoveryCase):
    def setUp(self):
        super().setUp()
        self.firmware = image(6, 10000, vector_table=True)
        self.serve([(0, self.firmware)])

    def test_one_resend_is_absorbed(self):
        sim = self.start_sim("--fault", "resend_once:2")
        out = self.recover(sim)
        self.assertEqual(out.status, 0, out.stderr)
        self.assertEqual(sim.state()["counters"]["resends_sent"], 1)
        self.assertEqual(self.flash(sim), expected_flash([(0, self.firmware)]))

    def test_failures_end_with_an_error_line_and_leave_the_boot_loader_reachable(self):
        # fault, code and name in the error line, how long it may take
        for fault, code, name, seconds in (
                ("resend_always:3", 18, "qErrTimeout", 20),
                ("reject:U:16", 2, "qErrParam", 20),
                ("reject:P:7:2", 2, "qErrParam", 20),
                ("reject:C:9:2", 2, "qErrParam", 20),
                ("silence:150", 6, "qErrIO", 30),
                ("vanish:150", 25, "qErrConnection", 20)):
            with self.subTest(fault=fault):
                sim = self.start_sim("--fault", fault)
                out = self.recover(sim)
                self.assertEqual(out.status, 1, out.stdout)
                self.assertEqual(out.stderr, ERROR_LINE % (code, name))
                self.assertNotIn("Rebooting Device", out.stdout)
                self.assertRegex(out.stdout, UPDATE_TIME + r"\Z")
                self.assertLess(out.seconds, seconds)
                state = sim.state()
                # Sector 0 was not written: after a reset the chip stays in
                # its boot loader.
                self.assertTrue(state["sector0_blank"])
                self.assertFalse(state["user_code_valid"])
                self.assertIsNone(state["go"])
                sim.stop()

    def test_resends_are_bounded(self):
        sim = self.start_sim("--fault", "resend_always:1")
        out = self.recover(sim)
        self.assertEqual(out.status, 1)
        # The first group went out three times: two resends, then the end.
        state = sim.state()
        self.assertEqual((state["counters"]["checksums"], state["counters"]["resends_sent"]), (3, 3))


if __name__ == "__main__":
    unittest.main()
