"""The example playbook (examples/update-lab.yml) run by ansible-playbook on
this machine (-i localhost, -c local) against simulated TCP/IP modules in a
network namespace of the test's own: the play succeeds when every device
does, fails for the host when one device refuses its firmware, and in both
cases leaves the Updater's JSON document on the controller.

The namespace runner is test_update.py's (--in-namespace) with a "command"."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import SOURCE_DIR, UPDATER, can_make_namespace, run_scenario  # noqa: E402
from test_fleet import RUNNER, SERIALS, make_store, module, validate  # noqa: E402
from test_update import NO_SERVER  # noqa: E402

PLAYBOOK = os.path.join(SOURCE_DIR, "examples", "update-lab.yml")
DEVICES = SERIALS[:3]


@unittest.skipIf(can_make_namespace(), can_make_namespace() or "")
class PlaybookTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="updater-playbook-")
        self.store = make_store(self.base, DEVICES)
        self.results = os.path.join(self.base, "results")
        ansible = os.path.join(self.base, "ansible")
        # ansible keeps everything it writes in the test's folder and asks no one
        self.env = dict(os.environ, ANSIBLE_HOME=ansible, ANSIBLE_LOCAL_TEMP=os.path.join(ansible, "tmp"),
                        ANSIBLE_REMOTE_TEMP=os.path.join(ansible, "remote"), ANSIBLE_NOCOLOR="1",
                        ANSIBLE_RETRY_FILES_ENABLED="0", ANSIBLE_GATHERING="explicit",
                        ANSIBLE_COLLECTIONS_PATH=os.path.join(ansible, "collections"),
                        ANSIBLE_PYTHON_INTERPRETER=sys.executable)

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def play(self, modules):
        playbook = shutil.which("ansible-playbook")
        self.assertIsNotNone(playbook, "ansible-playbook is missing: scripts/deps.sh installs ansible-core")
        variables = {"updater": os.path.abspath(UPDATER), "results_dir": self.results,
                     "updater_args": ["-t", "TCP", "-i", self.base, "-u", NO_SERVER, "--parallel", "3"]}
        scenario = {"modules": modules, "flash": [],
                    "command": [playbook, "-i", "localhost,", "-c", "local", PLAYBOOK,
                                "-e", json.dumps(variables)]}
        path = os.path.join(self.base, "scenario.json")
        with open(path, "w") as fh:
            json.dump(scenario, fh)
        out = run_scenario(self, RUNNER, path, 300, env=self.env)
        with open(os.path.join(self.results, "localhost.json")) as fh:
            document = json.load(fh)
        validate(self, document)
        return out, document

    def transferred(self, serial):
        with open(os.path.join(self.store, serial, ".settings")) as fh:
            return "LATEST_TRANSFER=1300.bird\n" in fh.read()

    def test_play_follows_the_devices(self):
        refuses = DEVICES[1]
        faulty = module(refuses, faults=[{"fault": "bad_sum", "address": 0x00020000, "count": -1}])
        cases = [("every device succeeds", [module(s) for s in DEVICES], None),
                 ("one refuses a block", [module(DEVICES[0]), faulty, module(DEVICES[2])], refuses)]
        for name, modules, failing in cases:
            with self.subTest(name):
                for serial in DEVICES:
                    with open(os.path.join(self.store, serial, ".settings"), "w") as fh:
                        fh.write("LATEST_DOWNLOAD=1300.bird\n")
                out, document = self.play(modules)
                log = out["stdout"] + out["stderr"]
                results = {r["serial"]: r for r in document["results"]}
                self.assertEqual(sorted(results), DEVICES)
                for serial in DEVICES:
                    ok = serial != failing
                    self.assertEqual(results[serial]["result"], "succeeded" if ok else "failed", serial)
                    self.assertEqual(self.transferred(serial), ok, serial)
                self.assertEqual(document["exit_status"], 0 if failing is None else 1)
                if failing is None:
                    self.assertEqual(out["status"], 0, log)
                    self.assertRegex(log, r"localhost\s*: ok=\d+ +changed=\d+ +unreachable=0 +failed=0")
                else:
                    self.assertEqual(out["status"], 2, log)   # ansible-playbook: a host failed
                    self.assertRegex(log, r"localhost\s*: ok=\d+ +changed=\d+ +unreachable=0 +failed=1")
                    self.assertIn("1 of 3 devices failed (exit status 1): %s (qErr" % failing, log)

    def test_missing_program_fails_the_host(self):
        variables = {"updater": os.path.join(self.base, "no-such-updater"), "results_dir": self.results}
        proc = subprocess.run([shutil.which("ansible-playbook"), "-i", "localhost,", "-c", "local", PLAYBOOK,
                               "-e", json.dumps(variables)], env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        log = proc.stdout.decode()
        self.assertEqual(proc.returncode, 2, log)
        self.assertIn("Updater wrote no JSON document (exit status 2)", log)


if __name__ == "__main__":
    unittest.main()
