"""Checks that the module simulator speaks the packet protocol as a host sees
it: over raw TCP sockets (packets back to back) and a pseudo-terminal (COBS
frames with CRC-8), and that each requested misbehaviour shows on the wire."""
import json
import os
import select
import socket
import subprocess
import sys
import termios
import time
import tty
import unittest

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "module_sim",
                   "module_sim.py")
WAIT = 5.0          # bound of every wait for something that should happen
QUIET = 0.3         # how long silence is awaited where nothing must arrive
SERIAL = 0x40F5849A


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
    return crc


def cobs_decode(frame):
    out, i = bytearray(), 0
    while i < len(frame):
        code = frame[i]
        out += frame[i + 1:i + code]
        i += code
        if code < 255 and i < len(frame):
            out.append(0)
    return bytes(out)


class Sim:
    """A running simulator with its READY information and a control connection."""

    def __init__(self, desc):
        self.proc = subprocess.Popen([sys.executable, SIM, "--json", json.dumps(desc)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], WAIT)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.startswith("READY "):
            self.proc.kill()
            raise AssertionError("no READY line: %r %r" % (line, self.proc.stderr.read()))
        self.info = json.loads(line[6:])
        host, port = self.info["control"].split(":")
        self.ctl = socket.create_connection((host, int(port)), timeout=WAIT)
        self.ctl_file = self.ctl.makefile("rb")

    def command(self, line):
        self.ctl.sendall(line.encode() + b"\n")
        return json.loads(self.ctl_file.readline())

    def stats(self, serial=SERIAL):
        answer = self.command("stats %08X" % serial)
        assert answer["ok"], answer
        return answer["stats"]

    def wait_stats(self, predicate, serial=SERIAL):
        deadline = time.monotonic() + WAIT
        while True:
            s = self.stats(serial)
            if predicate(s) or time.monotonic() > deadline:
                return s
            time.sleep(0.02)

    def endpoint(self, kind, index=0):
        return self.info["modules"][index][kind]

    def close(self):
        try:
            self.command("quit")
        except OSError:
            pass
        try:
            self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.ctl_file.close()
        self.ctl.close()
        self.proc.stdout.close()
        self.proc.stderr.close()


class Tcp:
    def __init__(self, endpoint):
        host, port = endpoint.split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=WAIT)

    def send(self, *packets):
        self.sock.sendall(b"".join(bytes(p) for p in packets))

    def read(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError("closed after %s" % buf.hex())
            buf += chunk
        return buf

    def packet(self):
        head = self.read(2)
        return head + self.read(head[1])

    def silent(self):
        self.sock.settimeout(QUIET)
        try:
            data = self.sock.recv(64)
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(WAIT)
        return data == b""

    def close(self):
        self.sock.close()


def get(option, sub=None):
    return bytes([2, 3 if sub is None else 4, 3, 0x40 | option, 0x20]) + (bytes([sub]) if sub is not None else b"")


class SimTest(unittest.TestCase):
    DESC = {"modules": [{"serial": "40F5849A", "address": 2, "model": 17, "version": "2.16.3",
                         "build": 4711, "name": "A" * 30, "chip_id": [1, 2, 3, 4]}]}

    def setUp(self):
        self.sim = Sim(self.DESC)
        self.addCleanup(self.sim.close)

    def connect(self, index=0):
        link = Tcp(self.sim.endpoint("tcp", index))
        self.addCleanup(link.close)
        return link


class TcpProtocolTest(SimTest):
    def test_sync_route_and_counts(self):
        link = self.connect()
        link.send(*[[0xAD, 0]] * 6)
        self.assertEqual(link.read(12), bytes([2, 0]) * 6)
        link.send([0xAF, 1, 1])
        link.send([0xAF, 1, 0])
        link.send([2, 3, 73, 0xFF, 0])                         # unknown cmdINFO form: no answer
        self.assertTrue(link.silent())
        s = self.sim.stats()
        self.assertEqual((s["requests"]["sync"], s["requests"]["route_on"], s["requests"]["route_off"]), (6, 1, 1))
        self.assertIs(s["route"], False)
        self.assertEqual(s["last_packets"][0], {"dir": "in", "link": "tcp#1", "hex": "ad00",
                                                "t_ms": s["last_packets"][0]["t_ms"]})
        self.assertEqual(s["anomalies"].get("unknown_command"), 1)

    def test_uei_answers(self):
        link = self.connect()
        cases = [
            (get(9), bytes([2, 7, 3, 9, 0, 0x40, 0xF5, 0x84, 0x9A])),          # serial number
            (get(8), bytes([2, 4, 3, 8, 0, 17])),                             # model
            (get(7), bytes([2, 7, 3, 7, 0, 0x2F, 2, 16, 3])),                 # version, current format
            (get(1), bytes([2, 4, 3, 1, 0, 2])),                              # module address
            (get(39, 0), bytes([2, 7, 3, 39, 0, 0, 0, 0, 4])),                # chip id, subindex 0 = word 3
            (get(39, 3), bytes([2, 7, 3, 39, 0, 0, 0, 0, 1])),
            (get(39, 4), bytes([2, 4, 3, 39, 0x80, 26])),                     # subindex out of range
            (get(5), bytes([2, 4, 3, 5, 0x80, 29])),                          # no such option
            (get(20), bytes([2, 4, 3, 20, 0x80, 29])),                        # set-only option
            (bytes([2, 4, 3, 0x94, 0x20, 1]), bytes([2, 3, 3, 0xD4, 0])),     # routeToMe(1)
            (bytes([2, 4, 3, 0x87, 0x20, 1]), bytes([2, 4, 3, 0xC7, 0x80, 29])),  # version is read-only
            (bytes([2, 3, 3, 0x48, 0x21]), bytes([2, 4, 3, 8, 0x81, 28])),    # entity index 1
            (bytes([2, 2, 73, 0xFF]), bytes([2, 6, 73, 0xFF, 0, 0, 0x12, 0x67])),   # build 4711
            (bytes([2, 6, 73, 1, 3, 9, 0, 0x40]), bytes([2, 6, 73, 1, 3, 9, 0, 0])),  # hasUEI get serial
            (bytes([2, 6, 73, 1, 95, 10, 0, 0x80]), bytes([2, 6, 73, 1, 95, 10, 0, 28])),  # no upgrade entity
            (bytes([2, 3, 73, 4, 3]), bytes([2, 4, 73, 4, 3, 1])),
            (bytes([2, 4, 23, 1, 0, 2]), bytes([2, 4, 23, 1, 0, 2])),           # debug echo
        ]
        for request, answer in cases:
            with self.subTest(request=request.hex()):
                link.send(request)
                self.assertEqual(link.packet(), answer)
        # a 30-byte name comes in two chunks: 24 bytes + trailer 0x80, 6 bytes + trailer 0x01
        link.send(get(32))
        self.assertEqual(link.packet(), bytes([2, 28, 3, 32, 0]) + b"A" * 24 + b"\x80")
        self.assertEqual(link.packet(), bytes([2, 10, 3, 32, 0]) + b"A" * 6 + b"\x01")
        # a name set in two chunks is stored whole and answered once
        link.send(bytes([2, 28, 3, 0xA0, 0x20]) + b"B" * 24 + b"\x80", bytes([2, 6, 3, 0xA0, 0x20, 0x43, 0x44, 1]))
        self.assertEqual(link.packet(), bytes([2, 3, 3, 0xE0, 0]))
        link.send(get(32))
        self.assertEqual(link.packet(), bytes([2, 28, 3, 32, 0]) + b"B" * 24 + b"\x80")
        self.assertEqual(link.packet(), bytes([2, 6, 3, 32, 0, 0x43, 0x44, 1]))
        s = self.sim.stats()
        self.assertEqual(s["uei"]["3.9.get"], 1)
        self.assertTrue(s["route_to_me"])

    def test_legacy_version_and_stream_anomalies(self):
        self.assertTrue(self.sim.command("set 40F5849A version \"2.10.4\"")["ok"])
        link = self.connect()
        link.send(get(7))
        self.assertEqual(link.packet(), bytes([2, 7, 3, 7, 0, 0x2A, 0, 0, 4]))
        link.send([0], [2, 29], [4, 3, 3, 0x49, 0x20])       # zero address, bad length, foreign address
        self.assertTrue(link.silent())
        a = self.sim.stats()["anomalies"]
        self.assertEqual((a.get("zero_address"), a.get("bad_length"), a.get("unknown_address")), (1, 1, 1))
        self.assertFalse(self.sim.command("set 40F5849A version \"x.y\"")["ok"])

    def test_stream_split_into_single_bytes(self):
        link = self.connect()
        link.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        stream = bytes([0xAD, 0, 0, 0xAF, 1, 1, 2, 29, 0xAD, 0])    # sync, zero, route on, bad length, sync
        for b in stream:
            link.send([b])
            time.sleep(0.01)
        self.assertEqual(link.read(4), bytes([2, 0, 2, 0]))
        s = self.sim.stats()
        self.assertEqual((s["requests"]["sync"], s["requests"]["route_on"]), (2, 1))
        self.assertEqual(s["anomalies"], {"zero_address": 1, "bad_length": 1})


class HeartbeatTest(SimTest):
    DESC = {"modules": [{"serial": "40F5849A", "heartbeat_timeout_ms": 150}]}

    def test_answers_are_checked(self):
        link = self.connect()
        self.sim.wait_stats(lambda s: s["connected"])
        for kind, value, answer, counter in (("up", 0, 2, "answered"), ("down", 1, 3, "answered"),
                                             ("up", 0, 3, "wrong"), ("down", 1, None, "missing")):
            with self.subTest(kind=kind, answer=answer):
                before = self.sim.stats()["heartbeats"][counter]
                self.assertTrue(self.sim.command("heartbeat 40F5849A " + kind)["ok"])
                self.assertEqual(link.packet(), bytes([2, 2, 0, value]))
                if answer is not None:
                    link.send([2, 2, 0, answer])
                s = self.sim.wait_stats(lambda s: s["heartbeats"][counter] > before)
                self.assertEqual(s["heartbeats"][counter], before + 1)
        link.send([2, 2, 0, 2])
        s = self.sim.wait_stats(lambda s: s["heartbeats"]["unexpected"])
        self.assertEqual(s["anomalies"]["wrong_heartbeat_answer"], 1)
        self.assertEqual(s["anomalies"]["missing_heartbeat_answer"], 1)
        self.assertEqual(s["heartbeats"]["unexpected"], 1)

    def test_periodic_heartbeats(self):
        self.sim.command("set 40F5849A heartbeat_ms 50")
        link = self.connect()
        for _ in range(3):
            self.assertEqual(link.packet(), bytes([2, 2, 0, 0]))
            link.send([2, 2, 0, 2])
        self.assertGreaterEqual(self.sim.wait_stats(lambda s: s["heartbeats"]["answered"] >= 3)
                                ["heartbeats"]["answered"], 3)


class PtyTest(SimTest):
    DESC = {"modules": [{"serial": "40F5849A", "address": 6, "pty": True}]}

    def setUp(self):
        super().setUp()
        self.fd = os.open(self.sim.endpoint("pty"), os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, self.fd)
        tty.setraw(self.fd, termios.TCSANOW)

    def frame(self):
        buf = b""
        deadline = time.monotonic() + WAIT
        while not buf.endswith(b"\0"):
            r, _, _ = select.select([self.fd], [], [], max(0, deadline - time.monotonic()))
            if not r:
                raise AssertionError("no frame, got %s" % buf.hex())
            buf += os.read(self.fd, 1)
        return buf

    def test_frames(self):
        os.write(self.fd, bytes.fromhex("02ad02") + bytes([crc8(b"\xad\x00")]) + b"\0")  # sync request
        self.assertEqual(self.frame(), bytes([2, 6, 2, crc8(b"\x06\x00"), 0]))
        # get model: the frame documented for this request, with its CRC
        os.write(self.fd, bytes.fromhex("0706030348203e00"))
        reply = self.frame()
        dec = cobs_decode(reply[:-1])
        self.assertEqual(dec[:-1], bytes([6, 4, 3, 8, 0, 13]))
        self.assertEqual(dec[-1], crc8(dec[:-1]))
        # a damaged frame is counted and skipped; the next good frame is answered
        os.write(self.fd, bytes.fromhex("0706030348203f00"))
        os.write(self.fd, bytes.fromhex("02ad02") + bytes([crc8(b"\xad\x00")]) + b"\0")
        self.assertEqual(cobs_decode(self.frame()[:-1])[:2], bytes([6, 0]))
        # corrupt answers carry a wrong CRC
        self.sim.command('fault 40F5849A {"action":"corrupt","request":"sync","count":1}')
        os.write(self.fd, bytes.fromhex("02ad02") + bytes([crc8(b"\xad\x00")]) + b"\0")
        dec = cobs_decode(self.frame()[:-1])
        self.assertNotEqual(dec[-1], crc8(dec[:-1]))
        s = self.sim.stats()
        self.assertEqual(s["anomalies"]["bad_crc"], 1)
        self.assertEqual(s["requests"]["sync"], 3)
        self.assertTrue(s["connected"])


class RouterTest(SimTest):
    DESC = {"modules": [{"serial": "40F5849A", "address": 2, "route_needs_route_to_me": True,
                         "i2c": [{"serial": "00001234", "address": 8, "model": 14}],
                         "i2c_devices": [80]}]}

    def test_probe_and_forwarding(self):
        self.assertEqual(self.sim.info["modules"][1], {"serial": "00001234", "address": 8, "model": 14,
                                                       "router": "40F5849A"})
        link = self.connect()
        for addr, status in ((8, 0), (80, 0), (10, 0x86)):
            with self.subTest(addr=addr):
                link.send([2, 7, 8, 0, addr, 2, 3, 0, 0])
                self.assertEqual(link.packet(), bytes([2, 5, 8, 0, addr, 0, status]))
        link.send([8, 3, 3, 0x49, 0x20])                       # route-to-me off: no answer
        self.assertTrue(link.silent())
        link.send([2, 4, 3, 0x94, 0x20, 1])
        self.assertEqual(link.packet(), bytes([2, 3, 3, 0xD4, 0]))
        for request, answer in (([8, 3, 3, 0x49, 0x20], [8, 7, 3, 9, 0, 0, 0, 0x12, 0x34]),
                                ([8, 3, 3, 0x42, 0x20], [8, 4, 3, 2, 0, 2])):   # its router is 2
            link.send(request)
            self.assertEqual(link.packet(), bytes(answer))
        self.assertEqual(self.sim.stats()["anomalies"]["route_to_me_off"], 1)
        self.assertEqual(self.sim.stats()["forwarded"], 3)
        self.assertEqual(self.sim.stats(0x1234)["uei"]["3.9.get"], 2)


class MisbehaviourTest(SimTest):
    def test_answer_faults(self):
        link = self.connect()
        serial_answer = bytes([2, 7, 3, 9, 0, 0x40, 0xF5, 0x84, 0x9A])
        cases = [
            ({"action": "corrupt", "option": 9}, serial_answer[:-1] + bytes([0x9A ^ 0xFF])),
            ({"action": "short", "option": 9}, bytes([2, 6]) + serial_answer[2:-1]),
            ({"action": "misaddress", "option": 9}, bytes([4]) + serial_answer[1:]),
            ({"action": "truncate", "option": 9, "bytes": 3}, serial_answer[:3]),
        ]
        for rule, wire in cases:
            with self.subTest(rule=rule["action"]):
                rule["count"] = 1
                self.assertTrue(self.sim.command("fault 40F5849A " + json.dumps(rule))["ok"])
                link.send(get(9))
                self.assertEqual(link.read(len(wire)), wire)
                link.send(get(9))                            # the rule is spent
                self.assertEqual(link.packet(), serial_answer)
        # drop the second request only; delay one answer past a later one
        self.sim.command('fault 40F5849A {"action":"drop","option":8,"skip":1,"count":1}')
        self.sim.command('fault 40F5849A {"action":"delay","option":1,"delay_ms":200,"count":1}')
        link.send(get(8), get(8), get(8))
        self.assertEqual(link.packet(), bytes([2, 4, 3, 8, 0, 17]))
        self.assertEqual(link.packet(), bytes([2, 4, 3, 8, 0, 17]))
        self.assertTrue(link.silent())
        link.send(get(1), [2, 2, 23, 7])
        self.assertEqual(link.packet(), bytes([2, 2, 23, 7]))
        self.assertEqual(link.packet(), bytes([2, 4, 3, 1, 0, 2]))
        self.assertEqual(self.sim.stats()["faults_applied"], 6)
        self.assertFalse(self.sim.command('fault 40F5849A {"action":"explode"}')["ok"])

    def test_never_sync(self):
        self.sim.command("set 40F5849A never_sync true")
        link = self.connect()
        link.send(*[[0xAD, 0]] * 6)
        self.assertTrue(link.silent())
        self.assertEqual(self.sim.stats()["requests"]["sync"], 6)

    def test_drop_mid_exchange_and_come_back(self):
        self.sim.command("set 40F5849A drop_after_packets 3")
        self.sim.command("set 40F5849A down_ms -1")
        link = self.connect()
        link.send(get(8), get(8))
        self.assertEqual(link.packet(), bytes([2, 4, 3, 8, 0, 17]))
        self.assertEqual(link.packet(), bytes([2, 4, 3, 8, 0, 17]))
        link.send(get(9))                                     # third packet: link dropped, unanswered
        self.assertRaises(EOFError, link.packet)
        self.assertTrue(self.sim.stats()["down"])
        self.assertRaises(ConnectionRefusedError, Tcp, self.sim.endpoint("tcp"))
        self.assertTrue(self.sim.command("up 40F5849A")["ok"])
        self.sim.command("set 40F5849A drop_after_packets 0")
        again = self.connect()
        again.send(get(8))
        self.assertEqual(again.packet(), bytes([2, 4, 3, 8, 0, 17]))
        # come back by itself after a given time; "reset" mode resets connections meanwhile
        self.sim.command('set 40F5849A refuse "reset"')
        self.sim.command("drop 40F5849A 300")
        self.assertRaises(EOFError, again.packet)
        deadline = time.monotonic() + WAIT
        while True:
            late = None
            try:
                late = Tcp(self.sim.endpoint("tcp"))
                late.send(get(8))
                answer = late.packet()
                break
            except (EOFError, ConnectionError):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            finally:
                if late is not None:
                    late.close()
        self.assertEqual(answer, bytes([2, 4, 3, 8, 0, 17]))
        self.assertGreaterEqual(self.sim.stats()["anomalies"]["refused_while_down"], 1)

    def test_bad_description_is_refused(self):
        proc = subprocess.run([sys.executable, SIM, "--json", '{"modules":[{"address":3}]}'],
                              capture_output=True, timeout=WAIT * 2)
        self.assertEqual(proc.returncode, 2)
        self.assertEqual(proc.stdout, b"")
        self.assertIn(b"even", proc.stderr)


if __name__ == "__main__":
    unittest.main()
