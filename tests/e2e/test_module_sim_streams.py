"""Checks the simulator's stream samples, store slots and factory-data blocks
on the wire, as a host sees them over a raw TCP socket."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_module_sim import SIM, WAIT, Sim, Tcp  # noqa: E402


def pkt(address, *data):
    return bytes([address, len(data)]) + bytes(data)


def module(**extra):
    m = {"serial": "40F5849A", "address": 2, "model": 13}
    m.update(extra)
    return {"modules": [m]}


class Wire(unittest.TestCase):
    desc = None

    def setUp(self):
        self.sim = Sim(self.desc)
        self.tcp = Tcp(self.sim.endpoint("tcp"))

    def tearDown(self):
        self.tcp.sock.close()
        self.sim.close()

    def ask(self, *data):
        self.tcp.send(pkt(2, *data))
        return self.tcp.packet()


class StreamWire(Wire):
    desc = module(streams=[{"option": "uptime", "period_ms": 30, "on_change": False, "initial": False},
                           {"option": "led"}])

    def test_periodic_and_on_change_samples_until_unsubscribed(self):
        self.assertEqual(self.ask(93, 0x41, 0x20), pkt(2, 93, 1, 0, 0))
        # subscribe to uptime (option 22): answer, then a sample every 30 ms
        self.assertEqual(self.ask(93, 0x81, 0x20, 2, 3, 22, 0), pkt(2, 93, 0xC1, 0))
        stamps = []
        for _ in range(3):
            p = self.tcp.packet()
            self.assertEqual(p[:6], bytes([2, 17, 3, 22, 0x40, 3]))   # u32 layout, 17 data bytes
            self.assertEqual(p[-1], 0)
            stamps.append(int.from_bytes(p[6:14], "big"))
        self.assertEqual(stamps, sorted(stamps))
        self.assertEqual(self.ask(93, 0x41, 0x20), pkt(2, 93, 1, 0, 1))
        self.assertEqual(self.ask(93, 0x82, 0x20, 2, 3, 22, 0), pkt(2, 93, 0xC2, 0))
        # a sample may have been on its way; then nothing more
        while not self.tcp.silent():
            pass
        # the LED (u8) streams its value at subscription and on change
        self.assertEqual(self.ask(93, 0x81, 0x20, 2, 3, 4, 0), pkt(2, 93, 0xC1, 0))
        self.assertEqual(self.tcp.packet()[:6], bytes([2, 14, 3, 4, 0x40, 1]))
        self.assertTrue(self.sim.command("set 40F5849A led 9")["ok"])
        p = self.tcp.packet()
        self.assertEqual((p[1], p[-2]), (14, 9))
        self.assertEqual(self.sim.stats()["streams"]["active"], [4])

    def test_refused_subscriptions(self):
        cases = [((93, 0x81, 0x20, 2, 3, 9, 0), 29),       # not streamed
                 ((93, 0x81, 0x20, 4, 3, 22, 0), 28),      # another module's key
                 ((93, 0x81, 0x20, 2, 3), 27)]             # no key
        for request, code in cases:
            with self.subTest(request=request):
                self.assertEqual(self.ask(*request), pkt(2, 93, 0xC1, 0x80, code))


class SlotWire(Wire):
    desc = module(slots={"1": [4, {"capacity": 300, "data": "abc"}]})

    def test_slot_requests_and_errors(self):
        self.assertEqual(self.ask(4, 1, 1, 1), pkt(2, 4, 1, 1, 1, 1, 44))
        self.assertEqual(self.ask(4, 2, 1, 1), pkt(2, 4, 2, 1, 1, 0, 3))
        self.assertEqual(self.ask(4, 1, 1, 2), pkt(2, 4, 0x81, 1, 2, 3))      # no such slot
        h = self.ask(4, 4, 1, 0)[-1]
        self.assertEqual(self.ask(4, 7, h, 1, 2, 3), pkt(2, 4, 7, h, 6))     # 8-bit sum
        self.assertEqual(self.ask(4, 7, h, 4, 5), pkt(2, 4, 0x87, h, 14))    # past the capacity of 4
        self.assertEqual(self.ask(4, 8, h), pkt(2, 4, 8, h, 0))
        self.assertEqual(self.sim.stats()["slots"]["1"][0]["size"], 0)       # a failed load takes nothing
        handles = [self.ask(4, 3, 1, 1)[-1] for _ in range(4)]
        self.assertEqual(self.ask(4, 3, 1, 1), pkt(2, 4, 0x83, 1, 1, 5))     # too many open
        self.assertEqual(self.ask(4, 6, handles[0]), pkt(2, 4, 6, handles[0], *b"abc"))
        self.assertEqual(self.ask(4, 7, handles[0], 1), pkt(2, 4, 0x87, handles[0], 7))
        self.assertEqual(self.ask(4, 6, 200), pkt(2, 4, 0x86, 200, 3))


class FactoryWire(Wire):
    desc = module(factory={"3": {"hex": "00" * 30}}, factory_max=40)

    def test_factory_transfers_and_errors(self):
        first = self.ask(94, 0x43)
        self.assertEqual(first, pkt(2, 94, 3, *([0] * 26)))
        self.assertEqual(self.ask(94, 3), pkt(2, 94, 3, 0, 0, 0, 0))
        self.assertEqual(self.ask(94, 0x20, 0, 29), pkt(2, 94, 0x80, 14))   # count 29, 30 moved
        self.assertEqual(self.ask(94, 0x44), pkt(2, 94, 0x84, 3))           # no block 4
        self.assertEqual(self.ask(94, 0x54, *range(20)), pkt(2, 94, 4))
        self.assertEqual(self.ask(94, 0x14, *range(21)), pkt(2, 94, 0x84, 14))  # 41 > factory_max
        self.assertEqual(self.ask(94, 0x20, 0, 41), pkt(2, 94, 0x80, 7))     # nothing open any more


class BadDescriptions(unittest.TestCase):
    def test_refused_with_status_2(self):
        for extra in ({"streams": [32]}, {"streams": [{"option": 27, "period_ms": -1}]},
                      {"slots": {"0": [{"capacity": 2, "data": "abc"}]}}, {"factory": {"16": "x"}}):
            with self.subTest(extra=extra):
                r = subprocess.run([sys.executable, SIM, "--json", json.dumps(module(**extra))],
                                   capture_output=True, timeout=WAIT * 2)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, b"")


if __name__ == "__main__":
    unittest.main()
