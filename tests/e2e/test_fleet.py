"""Many modules in one run, and --json. Eight simulated TCP/IP modules in a
network namespace of the test's own (two of them faulty: one never comes back
after LOAD, one refuses a firmware block) are updated with `-U -d all`; the
JSON document is checked against the schema in doc/, against what the
simulated devices hold and against the store. The same run in text form keeps
each line whole and tagged with its device, and ends with a summary table.

The runner inside the namespace is test_update.py's (--in-namespace)."""
import json
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import SOURCE_DIR, can_make_namespace, run_scenario  # noqa: E402
from test_update import FIRMWARE, LOADER, SERIAL_WORD, DESCRIPTOR, stamped, make_bird  # noqa: E402

import jsonschema  # noqa: E402

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_update.py")
SCHEMA = os.path.join(SOURCE_DIR, "doc", "updater-output.schema.json")
SERIALS = ["1000000%d" % n for n in range(1, 9)]
NEVER_BACK, REFUSES = SERIALS[2], SERIALS[5]


def module(serial, **upgrade):
    cfg = {"loader_down_ms": 100, "reboot_down_ms": 100, "new_build": 1300, "new_version": "2.17.0"}
    cfg.update(upgrade)
    return {"serial": serial, "address": 2, "model": 13, "version": "2.16.3", "build": 1234, "upgrade": cfg}


def validate(test, document):
    with open(SCHEMA) as fh:
        jsonschema.validate(document, json.load(fh))


def make_store(base, serials):
    """A store in BASE/updater where each serial holds build 1300 (one generic
    file stamped per device) as its newest download; returns the store folder."""
    store = os.path.join(base, "updater")
    src = []
    for address, data in [LOADER] + FIRMWARE:
        path = os.path.join(base, "src-%X.bin" % address)
        with open(path, "wb") as fh:
            fh.write(data)
        src.append((address, path))
    args = ["--build", "1300", "--serial", "00000000", "--model", "Finch",
            "--generic", "0x%X:0x%X" % (SERIAL_WORD, DESCRIPTOR),
            "--loader", "0x%X:file:%s" % src[0]]
    for address, path in src[1:]:
        args += ["--firmware", "0x%X:file:%s" % (address, path)]
    generic = make_bird(os.path.join(base, "generic.bird"), *args)
    for serial in serials:
        folder = os.path.join(store, serial)
        os.makedirs(folder)
        shutil.copy(generic, os.path.join(folder, "1300.bird"))
        with open(os.path.join(folder, ".settings"), "w") as fh:
            fh.write("LATEST_DOWNLOAD=1300.bird\n")
    return store


@unittest.skipIf(can_make_namespace(), can_make_namespace() or "")
class FleetTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="updater-fleet-")
        self.store = make_store(self.base, SERIALS)

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def run_fleet(self, modules, *args):
        scenario = {"modules": modules, "args": ["-i", self.base] + list(args),
                    "flash": [m["serial"] for m in modules]}
        path = os.path.join(self.base, "scenario.json")
        with open(path, "w") as fh:
            json.dump(scenario, fh)
        return run_scenario(self, RUNNER, path, 300)

    def transferred(self, serial):
        with open(os.path.join(self.store, serial, ".settings")) as fh:
            return "LATEST_TRANSFER=1300.bird\n" in fh.read()

    def test_all_modules_at_once_with_two_faulty(self):
        modules = [module(s) for s in SERIALS]
        modules[2] = module(NEVER_BACK, loader_down_ms=-1)
        modules[5] = module(REFUSES, faults=[{"fault": "bad_sum", "address": 0x00020000, "count": -1}])
        out = self.run_fleet(modules, "--json", "-U", "-d", "all", "-t", "TCP", "--parallel", "8")
        self.assertEqual(out["status"], 1, out["stderr"])
        doc = json.loads(out["stdout"])          # the document is all there is on standard output
        validate(self, doc)
        self.assertEqual((doc["commands"], doc["exit_status"]), (["update"], 1))
        results = {r["serial"]: r for r in doc["results"]}
        self.assertEqual(sorted(results), SERIALS)
        for serial in SERIALS:
            r = results[serial]
            with self.subTest(serial=serial):
                self.assertEqual(r["update"]["build_before"], 1234)
                if serial in (NEVER_BACK, REFUSES):
                    self.assertEqual((r["result"], r["update"]["ok"], r["update"]["build_after"]),
                                     ("failed", False, None))
                    self.assertFalse(self.transferred(serial))
                else:
                    self.assertEqual((r["result"], r["error"], r["model"]), ("succeeded", None, "Finch"))
                    self.assertEqual((r["update"]["build_after"], r["update"]["version_after"]), (1300, "2.17.0"))
                    self.assertTrue(self.transferred(serial))
                    expected = stamped(FIRMWARE, int(serial, 16))
                    flash = out["flash"][serial]["firmware"]
                    self.assertEqual({a: bytes.fromhex(d) for a, d in flash.items()}, expected)
        self.assertEqual(results[NEVER_BACK]["error"]["message"],
                         "Failed to reconnect to module [%s] after starting the loader" % NEVER_BACK)
        self.assertEqual(results[NEVER_BACK]["error"]["name"], "qErrConnection")
        self.assertIsNotNone(results[REFUSES]["error"]["code"])
        # messages went to standard error, each tagged with its device
        self.assertIn("[%s] Failed to reconnect to module" % NEVER_BACK, out["stderr"])

    def test_discovery_document_escapes_device_names(self):
        modules = [module(SERIALS[0]), dict(module(SERIALS[1]), name='rack "B"\t\\2')]
        out = self.run_fleet(modules, "--json", "-D", "-t", "TCP")
        self.assertEqual(out["status"], 0, out["stderr"])
        doc = json.loads(out["stdout"])
        validate(self, doc)
        found = doc["discovery"]
        self.assertEqual((found["transport"], found["router_serial"]), ("TCPIP", None))
        by_serial = {d["serial"]: d for d in found["devices"]}
        self.assertEqual(sorted(by_serial), SERIALS[:2])
        device = by_serial[SERIALS[1]]
        self.assertEqual((device["name"], device["model"], device["version"], device["build"], device["error"]),
                         ('rack "B"\t\\2', "Finch", "2.16.3", 1234, None))
        self.assertEqual(device["link"]["type"], "TCPIP")
        self.assertEqual(device["link"]["address"], "192.0.2.1")

    def test_text_run_keeps_lines_whole_and_ends_with_a_summary(self):
        serials = SERIALS[:3]
        modules = [module(s) for s in serials]
        modules[1] = module(serials[1], loader_down_ms=-1)
        out = self.run_fleet(modules, "-U", "-d", ",".join(reversed(serials)), "--parallel", "3")
        self.assertEqual(out["status"], 1, out["stderr"])
        lines = out["stdout"].splitlines()
        self.assertIn("Summary: 2 of 3 devices succeeded", lines, out["stdout"] + out["stderr"])
        start = lines.index("Summary: 2 of 3 devices succeeded")
        tagged = re.compile(r"^\[(%s)\] (Updating|Transferr|Starting|  Retry|Device [0-9A-F]{8} now runs|Update time)"
                            % "|".join(serials))
        for line in lines[1:start]:
            if not line.startswith("Working on "):
                self.assertRegex(line, tagged)
        rows = lines[start + 2:]
        self.assertEqual([row.split()[0] for row in rows], list(reversed(serials)))
        self.assertRegex(rows[0], r"^    %s  Finch +1234 +1300  succeeded +\d+\.\d{3}$" % serials[2])
        self.assertRegex(rows[1], r"^    %s  Finch +1234 +-  failed +\d+\.\d{3}  Failed to reconnect" % serials[1])
        for line in out["stderr"].splitlines():
            self.assertTrue(line.startswith("[") or line.startswith("NETWORK:"), line)


if __name__ == "__main__":
    unittest.main()
