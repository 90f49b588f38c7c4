"""Shared helpers for the end-to-end tests: run the built Updater as a child
process in a temporary store and return exactly what a user would see."""
import os
import shutil
import subprocess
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
