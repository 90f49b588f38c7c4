"""Shared helpers for the end-to-end tests: run the built Updater as a child
process in a temporary store and return exactly what a user would see."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass

UPDATER = os.environ.get("UPDATER_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "Updater")
BUILD_DIR = os.environ.get("BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
SOURCE_DIR = os.environ.get("SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")

VERSION_LINE = "Updater (Version: 2.12.0 Dec  4 2025)\n"


@dataclass
class Result:
    status: int
    stdout: str
    stderr: str


def run_updater(args, timeout=60, env=None, cwd=None, stdin=subprocess.DEVNULL, isolated=False):
    """Runs build/Updater with the given words; the program name is 'Updater'.
    With isolated=True it runs in a network namespace of its own (unshare -n,
    needs root), so whatever it sends on a network never leaves the test."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    prefix = ["unshare", "-n"] if isolated else []
    proc = subprocess.run(prefix + [UPDATER] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=stdin, timeout=timeout, env=full_env, cwd=cwd)
    return Result(proc.returncode, proc.stdout.decode("utf-8", "replace"),
                  proc.stderr.decode("utf-8", "replace"))


def without_reasons(text):
    """Standard error without the "Reason: ..." lines that say why under each
    failure message, so the messages themselves can be compared exactly."""
    return "".join(line for line in text.splitlines(True) if not line.startswith("Reason: "))


def reasons(text):
    """The "Reason: ..." lines of standard error, without the prefix."""
    return [line[len("Reason: "):] for line in text.splitlines() if line.startswith("Reason: ")]


class StoreTestCase(unittest.TestCase):
    """A test with its own temporary base folder; `self.base` is given with -i,
    so the store lives in `self.base/updater`."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="updater-e2e-")
        self.store = os.path.join(self.base, "updater")

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def require_namespace(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare to keep network traffic in a namespace of its own")

    def run_in_store(self, *args, **kw):
        return run_updater(["-i", self.base] + list(args), **kw)

    def device_folder(self, serial):
        return os.path.join(self.store, "%08X" % serial)

    def listing(self):
        """Every path under the base folder, relative to it, sorted."""
        found = []
        for root, dirs, files in os.walk(self.base):
            for name in dirs + files:
                found.append(os.path.relpath(os.path.join(root, name), self.base))
        return sorted(found)


BIRDTOOL = os.environ.get("BIRDTOOL_BIN") or os.path.join(BUILD_DIR, "birdtool")


def make_bird(path, *options):
    """Writes a BIRD file with tools/birdtool; options are its command-line words."""
    subprocess.run([BIRDTOOL, "-q", "-o", path] + list(options), check=True, timeout=60)
    return path


def read_settings(folder):
    """A device folder's .settings file as a dict; every line must be
    KEY=VALUE."""
    with open(os.path.join(folder, ".settings")) as fh:
        return dict(line.rstrip("\n").split("=", 1) for line in fh)


# ------------------------------------------------------ network namespaces
# A test that puts simulators on the network runs a helper (usually its own
# file, invoked with --in-namespace) inside a network namespace it makes with
# unshare -n, so nothing it sends leaves the test. The helper prints one JSON
# line as its last line of output.
def can_make_namespace(purpose="multicast discovery"):
    """Why no network namespace can be made here (a skip reason), or None."""
    if os.geteuid() != 0:
        return "needs root to make a network namespace (unshare -n) for " + purpose
    if not shutil.which("unshare") or not shutil.which("ip"):
        return "needs unshare and ip (util-linux, iproute2)"
    return None


def bring_up_loopback(*addresses):
    """Inside the namespace: loopback up, with each address (/24) added to it."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for address in addresses:
        subprocess.run(["ip", "addr", "add", address + "/24", "dev", "lo"], check=True)


def run_in_namespace(runner, args, timeout, **kw):
    """Runs `runner --in-namespace ARGS...` in a new network namespace and
    returns the finished process (output captured)."""
    return subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(runner), "--in-namespace"] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, **kw)


def namespace_result(test, proc):
    """The helper's JSON result, after checking that it ended well."""
    test.assertEqual(proc.returncode, 0, proc.stderr.decode())
    return json.loads(proc.stdout.decode().strip().splitlines()[-1])


def run_scenario(test, runner, path, timeout, **kw):
    """Runs the runner on the scenario file at path in a namespace of its own
    and returns its JSON result."""
    return namespace_result(test, run_in_namespace(runner, [path], timeout, **kw))


def scenario_runner_main(in_namespace):
    """The entry of a test file that is also a namespace runner: invoked as
    `FILE --in-namespace SCENARIO.json` it prints in_namespace(scenario) as
    JSON and exits; otherwise it runs the file's tests."""
    if len(sys.argv) >= 3 and sys.argv[1] == "--in-namespace":
        with open(sys.argv[2]) as fh:
            result = in_namespace(json.load(fh))
        print(json.dumps(result))
        sys.exit(0)
    unittest.main()
