"""The i.MX RT1050 serial-download simulator (tools/imx_sim) against the
program's own engine (build/tools/sdp_probe/sdp_probe, Serial_SDPLoader over
the simulator's UART), against its HID socket spoken directly, and against
Debian's imx_uart, a client written elsewhere.

After a good jump the simulator's recovery loader accepts module links on
its "module_tcp" port; a reset of its system entity sends the chip back to
its ROM."""
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BUILD_DIR, SOURCE_DIR  # noqa: E402
from test_discover import _control  # noqa: E402

SIM = os.path.join(SOURCE_DIR, "tools", "imx_sim", "imx_sim.py")
PROBE = os.path.join(BUILD_DIR, "tools", "sdp_probe", "sdp_probe")
FINGERPRINT = ["A1A1A1A1", "B2B2B2B2", "C3C3C3C3", "D4D4D4D4"]
IVT_ADDRESS = 0x20000400
CONF = "imxrt1050\nhid,1024,0x20000000,0x20000000,512K,0x20200000,512K\n"


def image_with_ivt(address=IVT_ADDRESS, size=3000):
    """An image that starts with an image vector table for `address` and its
    boot data (start address and length), then a byte pattern."""
    ivt = struct.pack("<4sIIIIIII", bytes([0xD1, 0x00, 0x20, 0x41]), address + 0x100, 0, 0,
                      address + 0x20, address, 0, 0)
    head = ivt + struct.pack("<III", address, size, 0)
    return head + bytes((i * 7 + (i >> 8)) & 0xFF for i in range(size - len(head)))


def wait_until(predicate, timeout=10.0, what="condition"):
    """Polls `predicate` every 20 ms for at most `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for %s" % what)


class Sim:
    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, SIM, "--fingerprint", " ".join(FINGERPRINT)] + list(args),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = b""
        deadline = time.monotonic() + 15
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                break
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                break
            line += chunk
        if not line.startswith(b"READY "):
            self.stop()
            raise RuntimeError("imx_sim did not start: %s" % self.proc.stderr.read().decode())
        self.ready = json.loads(line[len("READY "):].decode())

    def control(self, command):
        return _control(self.ready["control"], command)

    def state(self):
        return self.control("state")

    def ram(self, address, length):
        return bytes.fromhex(self.control("ram %d %d hex" % (address, length))["ram"])

    def connect(self, key, timeout=2):
        host, port = self.ready[key].rsplit(":", 1)
        return socket.create_connection((host, int(port)), timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()


def module_request(sock, data):
    """One packet to the recovery loader (address 2) and its answer."""
    sock.sendall(bytes([2, len(data)]) + bytes(data))
    head = sock.recv(2)
    body = b""
    while len(body) < head[1]:
        body += sock.recv(head[1] - len(body))
    return body


class SimTestCase(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="imxsim-")
        self.image = image_with_ivt()
        self.image_path = os.path.join(self.base, "loader.bin")
        with open(self.image_path, "wb") as fh:
            fh.write(self.image)
        self.sims = []

    def tearDown(self):
        for sim in self.sims:
            sim.stop()
        shutil.rmtree(self.base, ignore_errors=True)

    def sim(self, *args):
        sim = Sim(*args)
        self.sims.append(sim)
        return sim


@unittest.skipUnless(os.path.exists(PROBE), "sdp_probe not built")
class ProbeOverUartTest(SimTestCase):
    def probe(self, sim, *actions, timeout=30):
        proc = subprocess.run([PROBE, "-X", "--settle", "20", sim.ready["uart"]] + list(actions),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def test_load_jump_loader_and_back_to_rom(self):
        sim = self.sim("--boot-ms", "0")
        status, out, err = self.probe(sim, "fingerprint", "load", hex(IVT_ADDRESS), self.image_path,
                                      "jump", hex(IVT_ADDRESS))
        self.assertEqual(status, 0, err)
        # CFG0 holds word 3, CFG1 word 2
        self.assertEqual(out, "init: 0\nfingerprint: 0 0xC3C3C3C3D4D4D4D4\nload 0x20000400 %d: 0\njump 0x20000400\n"
                         % len(self.image))
        self.assertIn("Loader Transfer Successful\n", err)
        state = sim.state()
        self.assertEqual((state["jumped"], state["jump_address"]), (True, IVT_ADDRESS))
        self.assertEqual(state["writes"], [{"address": IVT_ADDRESS, "length": len(self.image)}])
        self.assertEqual(state["anomalies"], [])
        self.assertEqual(sim.ram(IVT_ADDRESS, len(self.image)), self.image)

        # The recovery loader: chip_id subindex k is word 3 - k.
        wait_until(lambda: sim.state()["module_up"], what="the recovery loader")
        with sim.connect("module_tcp") as s:
            words = [module_request(s, [3, 0x40 | 39, 0x20, k])[3:].hex().upper() for k in range(4)]
            self.assertEqual(words, FINGERPRINT[::-1])
            # a firmware block goes straight in: PREPARE, DATA, SUM, WRITE
            self.assertEqual(module_request(s, [0x5F, 3, 0, 0x00, 0x01, 0x00, 0x00])[:3], bytes([0x5F, 7, 0]))
            self.assertEqual(module_request(s, [0x5F, 1, 1, 2, 3]), bytes([0x5F, 1, 3]))
            self.assertEqual(module_request(s, [0x5F, 4]), bytes([0x5F, 7, 0, 0, 0, 0, 6]))
            self.assertEqual(module_request(s, [0x5F, 5, 0, 3]), bytes([0x5F, 7, 0]))
            self.assertEqual(module_request(s, [3, 0x80 | 11, 0x20]), bytes([3, 0xCB, 0]))   # reset
        self.assertEqual(sim.control("flash DEADDEAD hex")["flash"]["firmware"], {"00010000": "010203"})
        wait_until(lambda: not sim.state()["jumped"], what="the reset")
        with self.assertRaises(ConnectionRefusedError):
            sim.connect("module_tcp")
        # back in the ROM: it answers on the UART again
        status, out, err = self.probe(sim, "fingerprint")
        self.assertEqual((status, out), (0, "init: 0\nfingerprint: 0 0xC3C3C3C3D4D4D4D4\n"), err)
        self.assertEqual(sim.state()["resets"], 1)

    def test_faults_end_in_clear_results(self):
        load = ["load", hex(IVT_ADDRESS), self.image_path]
        rows = [
            # fault, actions, exit status, stdout, a log line
            ("silence", ["fingerprint"], 1, "init: 0\nfingerprint: 2 0x0000000000000000\n",
             "Error: No ack from iMX device\n"),
            ("bad_hab", load, 1, "init: 0\nload 0x20000400 %d: 4\n" % len(self.image),
             "Loader Transfer Unsuccessful\n"),
            ("no_completion", load, 1, "init: 0\nload 0x20000400 %d: 4\n" % len(self.image),
             "Loader Transfer Unsuccessful\n"),
        ]
        for fault, actions, status, out, line in rows:
            with self.subTest(fault=fault):
                sim = self.sim("--fault", fault)
                got = self.probe(sim, *actions)
                self.assertEqual(got[:2], (status, out), got[2])
                self.assertIn(line, got[2])
                self.assertFalse(sim.state()["jumped"])

    def test_refused_jumps_leave_the_rom_waiting(self):
        rows = [
            # simulator arguments, jump address, anomaly kinds
            ((), 0x20000000, ["bad_jump"]),                  # no vector table there
            ((), IVT_ADDRESS + 4, ["bad_jump"]),             # not at the table's start
            (("--fault", "jump_refused"), IVT_ADDRESS, []),
        ]
        for args, address, anomalies in rows:
            with self.subTest(args=args, address=hex(address)):
                sim = self.sim(*args)
                status, out, err = self.probe(sim, "load", hex(IVT_ADDRESS), self.image_path, "jump", hex(address))
                self.assertEqual(status, 0, err)
                state = sim.state()
                self.assertFalse(state["jumped"])
                self.assertEqual(state["error_status"], 0x33333333)
                self.assertEqual([a["kind"] for a in state["anomalies"]], anomalies)
                with self.assertRaises(ConnectionRefusedError):
                    sim.connect("module_tcp")

    def test_loader_that_never_enumerates(self):
        sim = self.sim("--fault", "no_enumerate", "--boot-ms", "0")
        status, out, err = self.probe(sim, "load", hex(IVT_ADDRESS), self.image_path, "jump", hex(IVT_ADDRESS))
        self.assertEqual(status, 0, err)
        state = sim.state()
        self.assertEqual((state["jumped"], state["module_up"]), (True, False))
        with self.assertRaises(ConnectionRefusedError):
            sim.connect("module_tcp")

    def test_vanishing_port_ends_the_probe_with_an_error(self):
        sim = self.sim("--fault", "silence")
        # twenty silent fingerprints take ten seconds; the port goes away long before
        proc = subprocess.Popen([PROBE, "-X", "--settle", "20", sim.ready["uart"]] + ["fingerprint"] * 20,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(proc.stdout.readline(), b"init: 0\n")
            start = time.monotonic()
            sim.proc.send_signal(signal.SIGKILL)
            out, err = proc.communicate(timeout=5)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertLess(time.monotonic() - start, 2.0)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(out.decode(), "fingerprint: 2 0x0000000000000000\n")
        self.assertRegex(err.decode(), r"Error: serial port /dev/pts/\d+ (vanished|failed on \w+)")


class HidSocketTest(SimTestCase):
    """The HID reports as the USB emulation bridge carries them."""

    def send(self, s, report):
        s.sendall(struct.pack("<H", len(report)) + report)

    def receive(self, s):
        head = b""
        while len(head) < 2:
            chunk = s.recv(2 - len(head))
            if not chunk:
                return None
            head += chunk
        (length,) = struct.unpack("<H", head)
        body = b""
        while len(body) < length:
            body += s.recv(length - len(body))
        return body

    @staticmethod
    def command(kind, address=0, fmt=0, count=0):
        return bytes([1, kind, kind]) + struct.pack(">IBII", address, fmt, count, 0) + b"\0"

    def test_dialogue_over_hid_reports(self):
        sim = self.sim("--hid-listen", "--boot-ms", "0")
        with sim.connect("hid") as s:
            self.send(s, self.command(5))
            self.assertEqual(self.receive(s), bytes([3, 0x56, 0x78, 0x78, 0x56]))
            self.assertEqual(self.receive(s), bytes([4, 0xF0, 0xF0, 0xF0, 0xF0]) + bytes(60))

            self.send(s, self.command(1, 0x401F4420, 0x20, 4))
            self.assertEqual(self.receive(s)[0], 3)
            self.assertEqual(self.receive(s), bytes([4]) + bytes.fromhex(FINGERPRINT[2]) + bytes(60))

            self.send(s, self.command(4, IVT_ADDRESS, 0x20, len(self.image)))
            for i in range(0, len(self.image), 1024):
                piece = self.image[i:i + 1024]
                self.send(s, b"\x02" + piece + bytes(1024 - len(piece)))   # padded as hidraw may pad
            self.assertEqual(self.receive(s)[0], 3)
            self.assertEqual(self.receive(s), bytes([4, 0x88, 0x88, 0x88, 0x88]) + bytes(60))

            # a read of 100 bytes comes in two 64-byte reports
            self.send(s, self.command(1, IVT_ADDRESS, 0x20, 100))
            self.assertEqual(self.receive(s)[0], 3)
            data = self.receive(s)[1:] + self.receive(s)[1:]
            self.assertEqual(data, self.image[:100] + bytes(28))

            # a good jump: the security mode, then the device leaves the bus
            self.send(s, self.command(0x0B, IVT_ADDRESS))
            self.assertEqual(self.receive(s), bytes([3, 0x56, 0x78, 0x78, 0x56]))
            self.assertIsNone(self.receive(s))
        with self.assertRaises(ConnectionRefusedError):
            sim.connect("hid")
        self.assertEqual(sim.ram(IVT_ADDRESS, len(self.image)), self.image)
        wait_until(lambda: sim.state()["module_up"], what="the recovery loader")

    def test_second_connection_is_closed(self):
        sim = self.sim("--hid-listen")
        with sim.connect("hid") as first:
            wait_until(lambda: sim.state()["hid_connected"], what="the first connection")
            with sim.connect("hid") as second:
                self.assertEqual(second.recv(1), b"")
            self.send(first, self.command(5))
            self.assertEqual(self.receive(first)[0], 3)


class RomDialogueTest(unittest.TestCase):
    """The simulator's ROM dialogue on its own, for the commands the clients
    above do not send."""

    def setUp(self):
        sys.path.insert(0, os.path.dirname(SIM))
        import sdp_rom
        self.sdp = sdp_rom
        self.anomalies = []
        self.rom = sdp_rom.Rom([int(w, 16) for w in FINGERPRINT], anomaly=lambda k, d: self.anomalies.append(k))

    @staticmethod
    def command(kind, address=0, fmt=0, count=0, data=0, second=None):
        return bytes([kind, kind if second is None else second]) + struct.pack(">IBII", address, fmt, count, data) + b"\0"

    def test_commands(self):
        hab = ("hab", 0x56787856)
        rows = [
            # command, data that follows, answers, anomalies
            (self.command(0x02, 0x400FC068, 0x20, 0, 0xFFFFFFFF), b"", [hab, ("status", 0x128A8A12)], []),
            (self.command(0x0A, 0x20000000, 0, 8), b"\xD2\x00\x08\x41\xCC\x00\x04\x04", [hab, ("status", 0x128A8A12)],
             []),
            (self.command(0x0D), b"", [hab, ("status", 0x900DD009)], []),
            # the four fuse words in one read: CFG0..CFG3 are words 3..0
            (self.command(0x01, 0x401F4410, 0x20, 0x34), b"",
             [hab, ("data", bytes.fromhex(FINGERPRINT[3])[::-1] + bytes(12) + bytes.fromhex(FINGERPRINT[2])[::-1]
                    + bytes(12) + bytes.fromhex(FINGERPRINT[1])[::-1] + bytes(12)
                    + bytes.fromhex(FINGERPRINT[0])[::-1])], []),
            (self.command(0x04, 0x80000000, 0x20, (32 << 20) + 1), b"", [hab, ("status", 0x33333333)], ["bad_command"]),
            (self.command(0x01, 0, 0x20, (1 << 16) + 1), b"", [hab, ("status", 0x33333333)], ["bad_command"]),
            (self.command(0x04, 0x20000000, 0x20, 0), b"", [hab, ("status", 0x88888888)], []),
            (self.command(0x04, second=0x05), b"", [], ["bad_command"]),
            (self.command(0x07), b"", [], ["bad_command"]),
        ]
        for raw, data, answers, anomalies in rows:
            with self.subTest(command=raw.hex()):
                del self.anomalies[:]
                got, jump = self.rom.command(raw)
                if data:
                    self.assertTrue(self.rom.expects_data())
                    taken, got = self.rom.data(data + b"\xEE")   # bytes past the count are not taken
                    self.assertEqual(taken, len(data))
                self.assertEqual((got, jump), (answers, None))
                self.assertEqual(self.anomalies, anomalies)
                self.assertFalse(self.rom.expects_data())
        self.assertEqual(self.rom.registers, {0x400FC068: 0xFFFFFFFF})
        self.assertEqual(self.rom.dcd, [{"address": 0x20000000, "hex": "d2000841cc000404"}])

    def test_abandoned_file_keeps_what_arrived(self):
        self.rom.command(self.command(0x04, 0x20000000, 0x20, 100))
        self.rom.data(b"\x01\x02\x03")
        self.rom.abandon()
        self.assertEqual(self.anomalies, ["partial_data"])
        self.assertEqual(self.rom.export_writes(), [{"address": 0x20000000, "length": 3}])
        self.assertEqual(self.rom.read(0x1FFFFFFF, 5), b"\x00\x01\x02\x03\x00")


@unittest.skipUnless(shutil.which("imx_uart"), "imx_uart (package imx-usb-loader) is not installed")
@unittest.skipUnless(shutil.which("stdbuf"), "stdbuf is not installed")
class ImxUartTest(SimTestCase):
    """Debian's imx_uart with a configuration written here for the RT1050."""

    def run_imx_uart(self, sim, stop_when_jumped):
        conf = os.path.join(self.base, "rt1050.conf")
        with open(conf, "w") as fh:
            fh.write(CONF)
        # unbuffered, so what it printed survives being stopped
        proc = subprocess.Popen(["stdbuf", "-o0", "-e0", "imx_uart", "-n", "-v", sim.ready["uart"], conf,
                                 self.image_path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, cwd=self.base)
        try:
            if stop_when_jumped:
                # After a good jump the ROM says nothing more and imx_uart
                # waits for the started program to talk: stop it there.
                wait_until(lambda: sim.state()["jumped"] or proc.poll() is not None, timeout=20,
                           what="imx_uart's jump")
                proc.terminate()
            out, _ = proc.communicate(timeout=20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        return out.decode("utf-8", "replace")

    def test_imx_uart_loads_verifies_and_jumps(self):
        sim = self.sim()
        out = self.run_imx_uart(sim, stop_when_jumped=True)
        for line in ("association phase succeeded, response was 0x23454523",
                     "HAB security state: development mode (0x56787856)",
                     "succeeded (security 0x56787856, status 0x88888888)",
                     "Verify success", "jumping to 0x20000400"):
            self.assertIn(line, out)
        state = sim.state()
        self.assertEqual((state["jumped"], state["jump_address"]), (True, IVT_ADDRESS))
        self.assertEqual(state["writes"], [{"address": IVT_ADDRESS, "length": len(self.image)}])
        self.assertEqual(state["anomalies"], [])
        self.assertEqual(sim.ram(IVT_ADDRESS, len(self.image)), self.image)

    def test_imx_uart_sees_a_refused_jump(self):
        sim = self.sim("--fault", "jump_refused")
        out = self.run_imx_uart(sim, stop_when_jumped=False)
        self.assertIn("Verify success", out)
        self.assertIn("failed (security 0x56787856, status 0x33333333)", out)
        self.assertFalse(sim.state()["jumped"])


if __name__ == "__main__":
    unittest.main()
