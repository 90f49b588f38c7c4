"""The update command through a routing module: `Updater -U -d SUB -r ROUTER
-f FILE` finds the target on the router's I2C network, connects to the router
over TCP/IP and speaks to the target through the router's link. The target
leaves the router's network while its loader starts (the router's link stays
up) and after the reboot. Its flash must equal the file's stamped firmware
blocks byte for byte.

Runs in a network namespace of its own like test_update.py, whose runner and
helpers it reuses (root needed, skipped otherwise)."""
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_update as tu  # noqa: E402
from harness import VERSION_LINE, can_make_namespace, read_settings, run_scenario  # noqa: E402

ROUTER_SERIAL = "D272031D"
SUB_SERIAL = 0x2181F0EE
SUB_TEXT = "%08X" % SUB_SERIAL


def router(sub_upgrade=None, **sub_extra):
    # A module behind a router stays on the router's network while its loader
    # starts (only a directly attached module re-enumerates).
    sub = {"serial": SUB_TEXT, "address": 8, "model": 13, "version": "2.12.7", "build": 77,
           "upgrade": dict({"loader_drop": False, "reboot_down_ms": 100, "new_build": 1}, **(sub_upgrade or {}))}
    sub.update(sub_extra)
    return {"serial": ROUTER_SERIAL, "address": 4, "model": 14, "version": "2.16.3", "build": 900,
            # a module of another serial number and a plain I2C device share the network
            "i2c": [sub, {"serial": "12345678", "address": 64, "model": 15, "version": "2.9.1", "build": 78}],
            "i2c_devices": [80]}


@unittest.skipIf(can_make_namespace(), can_make_namespace() or "")
class RouterUpdateTest(tu.UpdateTestCase):
    def update_via_router(self, modules, *args, flash=(SUB_TEXT,)):
        """Runs test_update.py's namespace runner; the flash asked for is the sub-module's."""
        scenario = {"modules": modules, "args": ["-i", self.base] + list(args), "flash": list(flash)}
        fd, path = tempfile.mkstemp(prefix="upd-router-", suffix=".json")
        with os.fdopen(fd, "w") as fh:
            json.dump(scenario, fh)
        try:
            return run_scenario(self, tu.__file__, path, 300)
        finally:
            os.unlink(path)

    def test_generic_file_is_written_into_the_sub_module_through_both_data_paths(self):
        bird = self.bird(os.path.join(self.base, "generic.bird"), serial="00000000", generic=True)
        expected = tu.stamped(tu.FIRMWARE, SUB_SERIAL)
        for name, args, path in [("uei", [], "upgrade_data_uei"), ("packets", ["-m", "0"], "upgrade_data")]:
            with self.subTest(name):
                out = self.update_via_router([router()], "-U", "-d", SUB_TEXT, "-r", ROUTER_SERIAL, "-f", bird,
                                             *args)
                self.assertEqual(out["status"], 0, out["stdout"] + out["stderr"])
                self.assertEqual(out["stderr"], "")
                self.assertTrue(out["stdout"].startswith(tu.expected_lines("Updating from Birdfile: %s\n" % bird)),
                                out["stdout"])
                self.assertRegex(out["stdout"], tu.UPDATE_TIME)
                flash = out["flash"][SUB_TEXT]
                self.assertEqual({a: bytes.fromhex(d) for a, d in flash["firmware"].items()}, expected)
                self.assertEqual({a: bytes.fromhex(d) for a, d in flash["loader"].items()},
                                 {"%08X" % tu.LOADER[0]: tu.LOADER[1]})
                self.assertEqual((flash["loads"], flash["reboots"]), (1, 1))
                sub, top = out["stats"][SUB_TEXT], out["stats"][ROUTER_SERIAL]
                self.assertGreater(sub["requests"].get(path, 0), 0)
                self.assertEqual(sub["anomalies"], {}, sub["anomaly_log"])
                # the scan asks the plain I2C device at address 80 for a serial
                # number like any device that acknowledges; nothing else is amiss
                self.assertEqual([a for a in top["anomaly_log"] if "address 80:" not in a["detail"]], [])
                # one connection to the router for the scan and one for the update; the
                # router's link is never dropped by the sub-module's restarts
                self.assertEqual(top["connections"], 2)
                self.assertEqual(read_settings(os.path.join(self.store, SUB_TEXT))["LATEST_TRANSFER"], bird)
                self.assertFalse(os.path.exists(os.path.join(self.store, ROUTER_SERIAL)))
                tu.shutil.rmtree(self.store)

    def test_target_missing_from_the_router_network(self):
        bird = self.bird(os.path.join(self.base, "generic.bird"), serial="00000000", generic=True)
        os.makedirs(self.store)
        before = self.snapshot()
        cases = [
            # the router holds other modules only
            ("not on network", [router()], "0BADF00D", (SUB_TEXT,),
             "Module address required for indirect firmware update, could not find serial number "
             "[0x0BADF00D] on network\n"),
            # the router's network holds a plain I2C device and no module
            ("no module on network", [{"serial": ROUTER_SERIAL, "address": 4, "model": 14, "i2c_devices": [80]}],
             SUB_TEXT, (),
             "Unable to find modules on Network\n"),
        ]
        for name, modules, target, flash, err in cases:
            with self.subTest(name):
                out = self.update_via_router(modules, "-U", "-d", target, "-r", ROUTER_SERIAL, "-f", bird,
                                             flash=flash)
                self.assertEqual((out["status"], out["stderr"]), (1, err))
                self.assertEqual(out["stdout"], VERSION_LINE + "Updating from Birdfile: %s\n" % bird)
                self.assertEqual(self.snapshot(), before)


if __name__ == "__main__":
    unittest.main()
