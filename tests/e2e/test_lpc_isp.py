"""The LPC17xx boot-loader simulator and the ISP client on a pseudo-terminal:
the simulator's dialogue byte for byte, the client's operations through
build/lpc_isp_driver, and the simulator checked against Debian's lpc21isp."""
import os
import random
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import unittest

from harness import BUILD_DIR, SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "lpc_isp_sim"))
from lpc_sim_client import SimProcess  # noqa: E402

DRIVER = os.path.join(BUILD_DIR, "lpc_isp_driver")
RAM = 0x10001000


class Host:
    """The host's end of the pty, raw, at a chosen rate."""

    def __init__(self, path, baud=115200):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.set_rate(baud)

    def set_rate(self, baud):
        attrs = termios.tcgetattr(self.fd)
        attrs[0] = attrs[1] = attrs[3] = 0
        attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
        attrs[4] = attrs[5] = getattr(termios, "B%d" % baud)
        attrs[6][termios.VMIN] = 0
        attrs[6][termios.VTIME] = 0
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def exchange(self, data, expected, timeout=5.0):
        """Sends data and reads as many bytes as `expected` holds (or until the
        time-out passes, for answers that must not come)."""
        if data:
            os.write(self.fd, data)
        got = b""
        deadline = time.monotonic() + timeout
        while len(got) < len(expected) and time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], max(0.0, deadline - time.monotonic()))
            if ready:
                got += os.read(self.fd, len(expected) - len(got))
        return got

    def sync(self):
        assert self.exchange(b"?", b"Synchronized\r\n") == b"Synchronized\r\n"
        assert self.exchange(b"Synchronized\r\n", b"Synchronized\r\nOK\r\n") == b"Synchronized\r\nOK\r\n"
        assert self.exchange(b"14746\r\n", b"14746\r\nOK\r\n") == b"14746\r\nOK\r\n"

    def close(self):
        os.close(self.fd)


def uu(data):
    ch = lambda v: 0x60 if v == 0 else v + 32
    out = bytearray([ch(len(data))])
    padded = data + b"\0" * (-len(data) % 3)
    for i in range(0, len(padded), 3):
        b0, b1, b2 = padded[i:i + 3]
        out += bytes([ch(b0 >> 2), ch(((b0 & 3) << 4) | (b1 >> 4)), ch(((b1 & 15) << 2) | (b2 >> 6)), ch(b2 & 63)])
    return bytes(out)


class SimCase(unittest.TestCase):
    def start_sim(self, *options):
        sim = SimProcess(*options)
        self.addCleanup(sim.stop)
        return sim

    def host(self, sim, baud=115200):
        host = Host(sim.pty, baud)
        self.addCleanup(host.close)
        return host


class SimulatorDialogueTest(SimCase):
    def test_commands_and_their_codes(self):
        sim = self.start_sim("--serial", "1,2,3,ABCDEF01")
        h = self.host(sim)
        h.sync()
        # echo on: the command comes back, then the code
        for sent, answer in ((b"T 81965\r\n", b"1\r\n"), (b"E 0 0\r\n", b"15\r\n"), (b"U 1\r\n", b"16\r\n"),
                             (b"U 23130\r\n", b"0\r\n"), (b"E 0 0\r\n", b"9\r\n"), (b"P 3 2\r\n", b"7\r\n"),
                             (b"P 0 30\r\n", b"7\r\n"), (b"B 1200 1\r\n", b"17\r\n"), (b"B 57600 3\r\n", b"18\r\n"),
                             (b"W 268435456 4\r\n", b"14\r\n"), (b"W 268439553 4\r\n", b"13\r\n"),
                             (b"W 268439552 6\r\n", b"6\r\n"), (b"G 0 A\r\n", b"12\r\n"), (b"X\r\n", b"1\r\n")):
            with self.subTest(sent=sent):
                self.assertEqual(h.exchange(sent, sent + answer), sent + answer)
        self.assertEqual(h.exchange(b"N\r\n", b"N\r\n0\r\n1\r\n2\r\n3\r\n2882400001\r\n"), b"N\r\n0\r\n1\r\n2\r\n3\r\n2882400001\r\n")
        self.assertEqual(h.exchange(b"J\r\n", b"J\r\n0\r\n637615927\r\n"), b"J\r\n0\r\n637615927\r\n")
        self.assertEqual(h.exchange(b"A 0\r\n", b"A 0\r\n0\r\n"), b"A 0\r\n0\r\n")
        self.assertEqual(h.exchange(b"K\r\n", b"0\r\n4\r\n1\r\n"), b"0\r\n4\r\n1\r\n")

    def test_write_checksums_and_copy_checks(self):
        sim = self.start_sim()
        h = self.host(sim)
        h.sync()
        self.assertEqual(h.exchange(b"A 0\r\n", b"A 0\r\n0\r\n"), b"A 0\r\n0\r\n")
        self.assertEqual(h.exchange(b"U 23130\r\n", b"0\r\n"), b"0\r\n")
        data = bytes(random.Random(7).getrandbits(8) for _ in range(256))
        lines = [uu(data[i:i + 45]) + b"\r\n" for i in range(0, 256, 45)]
        self.assertEqual(h.exchange(b"W %d 256\r\n" % RAM, b"0\r\n"), b"0\r\n")
        # a wrong checksum is answered RESEND and the group is taken again
        self.assertEqual(h.exchange(b"".join(lines) + b"1\r\n", b"RESEND\r\n"), b"RESEND\r\n")
        self.assertEqual(h.exchange(b"".join(lines) + b"%d\r\n" % sum(data), b"OK\r\n"), b"OK\r\n")
        for sent, answer in ((b"C 0 %d 256\r\n" % RAM, b"9\r\n"),         # not prepared
                             (b"P 0 0\r\n", b"0\r\n"),
                             (b"C 0 %d 300\r\n" % RAM, b"6\r\n"),         # copy length
                             (b"C 128 %d 256\r\n" % RAM, b"3\r\n"),       # flash not on 256
                             (b"C 0 %d 256\r\n" % (RAM + 2), b"2\r\n"),   # RAM not on a word
                             (b"C 0 %d 512\r\n" % RAM, b"0\r\n"),
                             (b"C 0 %d 256\r\n" % RAM, b"9\r\n")):        # a copy ends the preparation
            with self.subTest(sent=sent):
                self.assertEqual(h.exchange(sent, answer), answer)
        flash = sim.flash(os.path.join(tempfile.gettempdir(), "lpc-isp-dialogue-%d.bin" % os.getpid()))
        os.unlink(os.path.join(tempfile.gettempdir(), "lpc-isp-dialogue-%d.bin" % os.getpid()))
        # 256 bytes written, the next 256 were stale RAM (0xA5)
        self.assertEqual(flash[:512], data + b"\xa5" * 256)
        self.assertEqual(set(flash[512:]), {0xFF})

    def test_the_rate_the_chip_was_synchronised_at_is_enforced(self):
        sim = self.start_sim()
        h = self.host(sim)
        h.sync()
        # The host switches without telling the chip: no sensible answer.
        h.set_rate(57600)
        got = h.exchange(b"J\r\n", b"J\r\n0\r\n637615927\r\n", timeout=0.3)
        self.assertNotIn(b"637615927", got)
        self.assertGreater(sim.state()["counters"]["garbled_bytes"], 0)
        # Told at the old rate, the chip answers there and then switches.
        h.set_rate(115200)
        self.assertEqual(h.exchange(b"\r\n", b"\r\n1\r\n"), b"\r\n1\r\n")
        self.assertEqual(h.exchange(b"B 57600 1\r\n", b"B 57600 1\r\n0\r\n"), b"B 57600 1\r\n0\r\n")
        h.set_rate(57600)
        self.assertEqual(h.exchange(b"J\r\n", b"J\r\n0\r\n637615927\r\n"), b"J\r\n0\r\n637615927\r\n")
        self.assertEqual(sim.state()["synced_baud"], 57600)


@unittest.skipUnless(os.path.exists(DRIVER), "build/lpc_isp_driver is not built")
class ClientTest(SimCase):
    def drive(self, sim, *ops, baud=115200):
        proc = subprocess.run([DRIVER, sim.pty, str(baud)] + list(ops), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        return proc.returncode, proc.stdout.decode().splitlines()

    def test_operations_round_trip_through_flash(self):
        sim = self.start_sim("--serial", "DEADBEEF,0,1,7FFFFFFF")
        scratch = tempfile.mkdtemp(prefix="lpc-isp-")
        self.addCleanup(shutil.rmtree, scratch, True)
        data = bytes(random.Random(3).getrandbits(8) for _ in range(4096))
        with open(os.path.join(scratch, "in.bin"), "wb") as fh:
            fh.write(data)
        back = os.path.join(scratch, "out.bin")
        status, lines = self.drive(sim, "sync", "id", "part", "version", "unlock", "prepare:0:29", "erase:0:29",
                                   "echo:0", "write:%d:%s" % (RAM, os.path.join(scratch, "in.bin")),
                                   "prepare:1:1", "copy:4096:%d:4096" % RAM, "read:4096:4096:" + back,
                                   "echo:1", "read:4096:1000:" + back + "2", "go:0")
        self.assertEqual(status, 0, lines)
        self.assertIn("id err=0 qErrNone DEADBEEF 00000000 00000001 7FFFFFFF", lines)
        self.assertIn("part err=0 qErrNone 637615927", lines)
        self.assertIn("version err=0 qErrNone 4.1", lines)
        with open(back, "rb") as fh:
            self.assertEqual(fh.read(), data)
        with open(back + "2", "rb") as fh:
            self.assertEqual(fh.read(), data[:1000])
        self.assertEqual(sim.state()["go"], 0)

    def test_checksum_answers_and_rejections(self):
        scratch = tempfile.mkdtemp(prefix="lpc-isp-")
        self.addCleanup(shutil.rmtree, scratch, True)
        path = os.path.join(scratch, "in.bin")
        with open(path, "wb") as fh:
            fh.write(bytes(range(256)) * 8)
        write = "write:%d:%s" % (RAM, path)
        for fault, last, resends in (("resend_once:1", "write err=0 qErrNone", 1),
                                     ("resend_always:2", "write err=18 qErrTimeout", 3),
                                     ("reject:W:14", "write err=2 qErrParam", 0)):
            with self.subTest(fault=fault):
                sim = self.start_sim("--fault", fault)
                status, lines = self.drive(sim, "sync", "echo:0", write)
                self.assertEqual(lines[-1], last)
                self.assertEqual(status, 0 if "qErrNone" in last else 1)
                self.assertEqual(sim.state()["counters"]["resends_sent"], resends)
                sim.stop()

    def test_rate_change_needs_telling_the_chip(self):
        sim = self.start_sim()
        status, lines = self.drive(sim, "sync", "rate:57600", "instep", "unlock")
        self.assertEqual(status, 0, lines)
        sim2 = self.start_sim()
        status, lines = self.drive(sim2, "sync", "reopen:57600", "unlock")
        self.assertEqual(status, 1)
        self.assertTrue(lines[-1].startswith("unlock err="), lines)
        self.assertNotEqual(lines[-1], "unlock err=0 qErrNone")

    def test_in_step_check_after_a_reset_and_after_reopening(self):
        sim = self.start_sim()
        status, lines = self.drive(sim, "sync", "echo:0")
        self.assertEqual(status, 0, lines)
        # A later run finds the boot loader in step, echo off.
        status, lines = self.drive(sim, "instep", "unlock")
        self.assertEqual(lines[1:], ["instep err=0 qErrNone echo=0", "unlock err=0 qErrNone"])
        sim.command("reset")
        status, lines = self.drive(sim, "instep")
        self.assertEqual(status, 1)
        status, lines = self.drive(sim, "sync", "instep", "unlock")
        self.assertEqual(status, 0, lines)
        self.assertIn("instep err=0 qErrNone echo=1", lines)


@unittest.skipUnless(shutil.which("lpc21isp"), "lpc21isp is not installed")
class Lpc21ispValidationTest(SimCase):
    """The simulator against an independent ISP client (Debian's lpc21isp)."""

    def run_tool(self, *args):
        proc = subprocess.run(["lpc21isp"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL, timeout=120)
        return proc.returncode, proc.stdout.decode("latin-1")

    def test_detection(self):
        sim = self.start_sim()
        status, text = self.run_tool("-detectonly", "-debug3", sim.pty, "115200", "14746")
        self.assertEqual(status, 0, text)
        self.assertIn("LPC1768, 512 kiB FLASH / 64 kiB SRAM (0x26013F37)", text)
        self.assertEqual(sim.state()["commands"], ["U 23130", "K", "J"])

    def test_download_to_flash(self):
        sim = self.start_sim()
        scratch = tempfile.mkdtemp(prefix="lpc21isp-")
        self.addCleanup(shutil.rmtree, scratch, True)
        data = bytes(random.Random(5).getrandbits(8) for _ in range(9000))
        path = os.path.join(scratch, "image.bin")
        with open(path, "wb") as fh:
            fh.write(data)
        status, text = self.run_tool("-bin", "-debug3", "-donotstart", path, sim.pty, "115200", "14746")
        self.assertEqual(status, 0, text[-2000:])
        self.assertIn("Download Finished", text)
        flash = sim.flash(os.path.join(scratch, "flash.bin"))
        # lpc21isp writes the vector-table checksum (word 7) itself.
        self.assertEqual(flash[:28], data[:28])
        self.assertEqual(flash[32:9000], data[32:])
        state = sim.state()
        self.assertTrue(state["user_code_valid"])
        self.assertEqual(state["anomalies"], [])
        self.assertEqual(state["counters"]["resends_sent"], 0)


if __name__ == "__main__":
    unittest.main()
