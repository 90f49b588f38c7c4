"""The main job of the README's first command (scripts/demo.sh, which
scripts/setup.sh runs after building): against the bundled stand-ins it finds
the simulated module, updates it with a confirmed build, and lists, fetches
and stores builds from the update-server stand-in. A newcomer's first run must
not end in a failed step, so each step's outcome is checked here."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BUILD_DIR, SOURCE_DIR, can_make_namespace  # noqa: E402

DEMO = os.path.join(SOURCE_DIR, "scripts", "demo.sh")


@unittest.skipIf(can_make_namespace(), can_make_namespace() or "")
class DemoTest(unittest.TestCase):
    def test_every_step_of_the_main_job_succeeds(self):
        proc = subprocess.run(["bash", DEMO], env=dict(os.environ, BUILD_DIR=os.path.abspath(BUILD_DIR)),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                              timeout=240)
        out = proc.stdout.decode()
        self.assertEqual(proc.returncode, 0, out)
        self.assertNotIn("failed", out)
        self.assertRegex(out, r"40F5849A  02       00      Finch +2\.16\.3 \(      1234\)")
        self.assertIn("Device 40F5849A now runs build 1300 (2.0.1)\n", out)
        self.assertIn("Build 1300 is valid\n", out)
        self.assertIn("Build 1234 is valid\n", out)
        for name in ("1234.bird", "1300.bird"):
            self.assertIn("%s: identical to the server's file\n" % name, out)


if __name__ == "__main__":
    unittest.main()
