"""Checks the module simulator's firmware-upgrade entity (command 95) as a host
sees it over raw TCP: a whole update through data packets and through byte
arrays, the loader phase with the module leaving and coming back, the new
version after REBOOT, the flash export, and each requested fault."""
import base64
import json
import os
import socket
import tempfile
import time
import unittest

from test_module_sim import QUIET, SERIAL, WAIT, Sim, Tcp

ADDR = 2
UP = 95
INIT, DATA, LOAD, PREPARE, SUM, WRITE, REBOOT, STATUS = range(8)


def pkt(*data):
    data = bytes(data[0]) if len(data) == 1 and isinstance(data[0], (bytes, bytearray)) else bytes(data)
    return bytes([ADDR, len(data)]) + data


def image(seed, n):
    return bytes((seed * 31 + i * 7 + (i >> 8)) & 0xFF for i in range(n))


LOADER = (0x20000000, image(1, 300))
FIRMWARE = [(0x00010000, image(2, 1024)), (0x00020000, image(3, 77))]


class Host:
    """The host side of the upgrade protocol, written from its description."""

    def __init__(self, test, sim):
        self.test, self.sim = test, sim
        self.endpoint = sim.endpoint("tcp")
        self.link = Tcp(self.endpoint)

    def ask(self, *data):
        self.link.send(pkt(*data))
        return self.link.packet()

    def init(self):
        return self.ask(UP, INIT)

    def prepare(self, address, flags=0):
        a = self.ask(bytes([UP, PREPARE, flags]) + address.to_bytes(4, "big"))
        self.test.assertEqual(a[2:4], bytes([UP, STATUS]))
        return a[4], int.from_bytes(a[5:7], "big")

    def send_data(self, chunk, uei=False):
        """Sends one chunk and has it summed; returns (status, module sum, local sum)."""
        if uei:
            parts = [chunk[i:i + 24] for i in range(0, len(chunk), 24)] or [b""]
            packets = [pkt(bytes([UP, 0x80 | 10, 0x20]) + p + bytes([(n & 0x7F) | (0x80 if n < len(parts) - 1 else 0)]))
                       for n, p in enumerate(parts)]
            self.link.send(*packets)          # pooled: every packet in one write
            self.test.assertEqual(self.link.packet(), pkt(UP, 0xC0 | 10, 0))
        else:
            pos = 0
            while pos < len(chunk):
                n = min(26, len(chunk) - pos)
                a = self.ask(bytes([UP, DATA]) + chunk[pos:pos + n])
                self.test.assertEqual(a[2:4], bytes([UP, DATA]))
                if a[4] == n:
                    pos += n
        a = self.ask(UP, SUM)
        self.test.assertEqual(a[2:4], bytes([UP, STATUS]))
        return a[4], int.from_bytes(a[5:9], "big"), sum(chunk) & 0xFFFFFFFF

    def write(self, count):
        return self.ask(UP, WRITE, count >> 8, count & 0xFF)[4]

    def firmware_block(self, address, data, uei=False):
        status, size = self.prepare(address)
        self.test.assertEqual((status, size), (0, 512))
        for pos in range(0, len(data), size):
            chunk = data[pos:pos + size]
            status, theirs, ours = self.send_data(chunk, uei)
            self.test.assertEqual((status, theirs), (0, ours))
            self.test.assertEqual(self.write(len(chunk)), 0)

    def wait_gone(self):
        """The module drops the link: the socket reads end of stream."""
        self.link.sock.settimeout(WAIT)
        self.test.assertEqual(self.link.sock.recv(64), b"")
        self.link.close()

    def reconnect(self):
        """Connects again once the module is back on the same port (bounded)."""
        deadline = time.monotonic() + WAIT
        while True:
            link = None
            try:
                link = Tcp(self.endpoint)
                link.send(bytes([0xAD, 0]))            # sync: the answer proves it is a module
                self.test.assertEqual(link.packet(), bytes([ADDR, 0]))
                self.link = link
                return
            except (ConnectionError, EOFError):
                if link is not None:
                    link.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)

    def loader_phase(self):
        self.test.assertEqual(self.init(), pkt(UP, INIT, 0x10, 0, 0, 0))
        self.test.assertEqual(self.prepare(LOADER[0]), (0, 512))
        status, theirs, ours = self.send_data(LOADER[1])
        self.test.assertEqual((status, theirs), (0, ours))
        self.test.assertEqual(self.ask(UP, LOAD), pkt(UP, LOAD))
        self.wait_gone()
        self.reconnect()


class UpgradeTest(unittest.TestCase):
    UPGRADE = {"load_base": 0x10000000, "loader_down_ms": 100, "reboot_down_ms": 100,
               "new_version": "2.17.1", "new_build": 5000}
    FEATURES = 0

    def start(self, **upgrade):
        cfg = dict(self.UPGRADE, **upgrade)
        self.sim = Sim({"modules": [{"serial": "40F5849A", "address": ADDR, "version": "2.16.3", "build": 4711,
                                     "protocol_features": self.FEATURES, "upgrade": cfg}]})
        self.addCleanup(self.sim.close)
        host = Host(self, self.sim)
        self.addCleanup(lambda: host.link.close())
        return host

    def flash(self):
        answer = self.sim.command("flash %08X base64" % SERIAL)
        self.assertTrue(answer["ok"], answer)
        return answer["flash"]

    def assert_flash(self, blocks):
        f = self.flash()
        self.assertEqual({a: base64.b64decode(v) for a, v in f["firmware"].items()},
                         {"%08X" % a: d for a, d in blocks})
        return f

    def test_whole_update(self):
        for uei, features in ((False, 0), (True, 0x80000000)):
            with self.subTest(uei=uei):
                self.FEATURES = features
                host = self.start()
                host.loader_phase()
                # byte arrays are offered as a settable option 10
                self.assertEqual(host.ask(73, 1, UP, 10, 0, 0x80), pkt(73, 1, UP, 10, 0, 0))
                self.assertEqual(host.ask(3, 0x40 | 45, 0x20), pkt(bytes([3, 45, 0]) + features.to_bytes(4, "big")))
                for address, data in FIRMWARE:
                    host.firmware_block(address, data, uei)
                host.link.send(pkt(UP, REBOOT))
                host.wait_gone()
                host.reconnect()
                self.assertEqual(host.ask(3, 0x40 | 7, 0x20), pkt(3, 7, 0, 0x2F, 2, 17, 1))
                self.assertEqual(host.ask(73, 0xFF), pkt(bytes([73, 0xFF]) + (5000).to_bytes(4, "big")))
                f = self.assert_flash(FIRMWARE)
                self.assertEqual(f["loader"], {"%08X" % LOADER[0]: base64.b64encode(LOADER[1]).decode()})
                self.assertEqual(f["state"], "running")
                s = self.sim.stats()
                self.assertEqual(s["anomalies"], {})
                self.assertEqual(s["requests"]["upgrade_prepare"], 3)
                self.assertEqual(s["requests"]["upgrade_write"], 3)     # 512 + 512 + 77
                self.assertEqual(s["requests"]["upgrade_load"], 1)
                self.assertEqual(s["requests"]["upgrade_reboot"], 1)
                self.assertEqual(s["requests"]["other"], 0)
                self.assertEqual(s["connections"], 3)
                chunks = [FIRMWARE[0][1][:512], FIRMWARE[0][1][512:], FIRMWARE[1][1]]
                uei_packets = sum((len(c) + 23) // 24 for c in chunks) if uei else 0
                data_packets = (300 + 25) // 26 + (0 if uei else sum((len(c) + 25) // 26 for c in chunks))
                self.assertEqual((s["requests"]["upgrade_data"], s["requests"].get("upgrade_data_uei", 0)),
                                 (data_packets, uei_packets))
                # the images also go to files, one per load address
                with tempfile.TemporaryDirectory() as folder:
                    answer = self.sim.command("flash_dump %08X %s" % (SERIAL, folder))
                    self.assertTrue(answer["ok"], answer)
                    for address, data in FIRMWARE:
                        with open(os.path.join(folder, "firmware_%08X.bin" % address), "rb") as fh:
                            self.assertEqual(fh.read(), data)
                self.sim.close()

    def test_block_faults(self):
        """Each fault fails one attempt the way the host sees it; the block's
        retry succeeds and the flash holds the block exactly once."""
        address, data = FIRMWARE[0]
        cases = [
            ("bad_sum", {"fault": "bad_sum"}, "sum"),
            ("sum_status", {"fault": "sum_status", "value": 3}, "sum_status"),
            ("prepare_status", {"fault": "prepare_status"}, "prepare"),
            ("write_status", {"fault": "write_status"}, "write"),
            ("data_count", {"fault": "data_count", "skip": 2, "count": 2}, None),
        ]
        for name, fault, fails in cases:
            with self.subTest(fault=name):
                host = self.start(faults=[dict(fault, address=address)])
                host.loader_phase()
                status, size = host.prepare(address)
                if fails == "prepare":
                    self.assertEqual(status, 1)
                    host.firmware_block(address, data)
                else:
                    chunk = data[:size]
                    status, theirs, ours = host.send_data(chunk)
                    if fails == "sum":
                        self.assertEqual(status, 0)
                        self.assertNotEqual(theirs, ours)
                    elif fails == "sum_status":
                        self.assertEqual(status, 3)
                    else:
                        self.assertEqual((status, theirs), (0, ours))
                        self.assertEqual(host.write(len(chunk)), 1 if fails == "write" else 0)
                    host.firmware_block(address, data)
                self.assert_flash([(address, data)])
                s = self.sim.stats()
                self.assertEqual(s["anomalies"], {})
                if name == "data_count":
                    # two answers reported 25 bytes and those packets went again: 12 for the
                    # loader, 20 + 2 for the first chunk, 40 for the block's retry
                    self.assertEqual(s["requests"]["upgrade_data"], 12 + 22 + 40)
                self.sim.close()

    def test_lost_answer_and_drop_mid_block(self):
        address, data = FIRMWARE[0]
        host = self.start(faults=[{"fault": "drop_link", "address": address, "after": 100,
                                   "down_ms": 100}])
        self.sim.command('fault %08X {"action": "drop", "request": "upgrade", "option": 4, "skip": 1, "count": 1}'
                         % SERIAL)                       # the loader's SUM passes
        host.loader_phase()
        host.prepare(address)
        host.link.send(pkt(bytes([UP, DATA]) + data[:26]))
        self.assertEqual(host.link.packet(), pkt(UP, DATA, 26))
        host.link.send(pkt(UP, SUM))
        self.assertTrue(host.link.silent())                      # the SUM answer is lost
        for pos in range(26, 104, 26):                           # the fourth packet passes 100 bytes
            host.link.send(pkt(bytes([UP, DATA]) + data[pos:pos + 26]))
            if pos < 78:
                self.assertEqual(host.link.packet(), pkt(UP, DATA, 26))
        host.wait_gone()
        host.reconnect()
        host.firmware_block(address, data)
        self.assert_flash([(address, data)])
        self.assertEqual(self.sim.stats()["anomalies"], {})

    def test_loader_return(self):
        cases = [("never", {"loader_down_ms": -1}), ("answer_after_reconnect", {"load_answer": "after_reconnect"})]
        for name, upgrade in cases:
            with self.subTest(case=name):
                host = self.start(**upgrade)
                host.init()
                host.prepare(LOADER[0])
                host.send_data(LOADER[1])
                host.link.send(pkt(UP, LOAD))
                if name == "never":
                    self.assertEqual(host.link.packet(), pkt(UP, LOAD))
                    host.wait_gone()
                    s = self.sim.wait_stats(lambda s: s["down"])
                    self.assertTrue(s["down"])
                    ip, port = host.endpoint.split(":")
                    with self.assertRaises(ConnectionRefusedError):
                        socket.create_connection((ip, int(port)), timeout=QUIET)
                    self.assertTrue(self.sim.command("up %08X" % SERIAL)["ok"])
                    host.reconnect()
                else:
                    host.wait_gone()                              # no answer before the module leaves
                    host.reconnect()
                    self.assertEqual(host.link.packet(), pkt(UP, LOAD))
                self.assertEqual(self.flash()["state"], "loader")
                self.sim.close()

    def test_write_delay(self):
        """A firmware WRITE is answered write_delay_ms late, and the simulator
        goes on serving meanwhile (its control channel answers at once)."""
        address, data = FIRMWARE[1]
        host = self.start(write_delay_ms=400)
        host.loader_phase()
        host.prepare(address)
        status, theirs, ours = host.send_data(data)
        self.assertEqual((status, theirs), (0, ours))
        start = time.monotonic()
        host.link.send(pkt(UP, WRITE, 0, len(data)))
        self.assertTrue(self.sim.command("flash %08X hex" % SERIAL)["ok"])
        self.assertLess(time.monotonic() - start, 0.3)
        self.assertEqual(host.link.packet(), pkt(UP, STATUS, 0))
        self.assertGreaterEqual(time.monotonic() - start, 0.4)
        self.assert_flash([(address, data)])
        for bad in (-1, "5", True, 60001):
            answer = self.sim.command('upgrade %08X {"write_delay_ms": %s}' % (SERIAL, json.dumps(bad)))
            self.assertFalse(answer["ok"], bad)

    def test_control_and_bad_requests(self):
        host = self.start(uei_data=False)
        self.assertEqual(host.ask(73, 1, UP, 10, 0, 0x80), pkt(73, 1, UP, 10, 0, 29))
        self.assertEqual(host.ask(UP, 0x80 | 10, 0x20, 1, 2, 0), pkt(UP, 0xC0 | 10, 0x80, 29))
        # PREPARE before INIT is refused
        self.assertEqual(host.prepare(0x1000), (1, 0))
        answer = self.sim.command('upgrade %08X {"block_size": 64, "faults": [{"fault": "nonsense"}]}' % SERIAL)
        self.assertFalse(answer["ok"])
        answer = self.sim.command('upgrade %08X {"block_size": 64}' % SERIAL)
        self.assertEqual(answer["upgrade"]["block_size"], 64)
        host.init()
        self.assertEqual(host.prepare(0x1000), (0, 64))
        self.assertEqual(self.sim.stats()["anomalies"], {"upgrade_sequence": 1})
        self.assertFalse(self.sim.command("flash %08X octal" % SERIAL)["ok"])


if __name__ == "__main__":
    unittest.main()
