"""The store under faults: look-alike device folders, attribute files that are
no regular file, a full small file system, a program killed while it syncs,
and no home folder. Each case ends at once, says why, exits 1 and loses
nothing that was in the store."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

from harness import UPDATER, reasons, run_updater, without_reasons
from test_server_commands import ServerTestCase

SERIAL = 0x40F5849A
SETTINGS = ("CREATED_TIME=Mon Jan  5 10:00:00 2026\nLAST_DOWNLOAD_DATE=Mon Jan  5 10:00:00 2026\n"
            "LATEST_DOWNLOAD=1234.bird\nUPDATED_TIME=Mon Jan  5 10:00:00 2026\n")

# Kills the process at its Nth fsync (KILL_AT_FSYNC=N): a crash in the sync.
KILL_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
static int calls;
int fsync(int fd) {
    const char* at = getenv("KILL_AT_FSYNC");
    if (at && ++calls == atoi(at)) kill(getpid(), SIGKILL);
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}
"""


def temporary_names(folder):
    return [n for n in os.listdir(folder) if ".tmp" in n]


class StoreFaultTest(ServerTestCase):
    def device_with_settings(self):
        folder = self.device_folder(SERIAL)
        os.makedirs(folder)
        with open(os.path.join(folder, ".settings"), "w") as fh:
            fh.write(SETTINGS)
        return folder

    def test_look_alike_folders_are_not_the_device_folder(self):
        server = self.serve()
        for name in ("old-40F5849A", "40F5849A.bak"):
            os.makedirs(os.path.join(self.store, name))
            with open(os.path.join(self.store, name, "1234.bird"), "wb") as fh:
                fh.write(b"a backup")
        before = self.snapshot()
        r = self.run_in_store("-L", "-d", "40F5849A")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertIn("No builds found for device [40F5849A]", r.stdout)
        r = self.run_in_store("-u", server.url, "-G", "-d", "40F5849A")
        self.assertEqual((r.status, r.stderr), (0, ""))
        after = self.snapshot()
        for path, data in before.items():
            self.assertEqual(after[path], data, path)  # the look-alikes as they were
        self.assertEqual(after["updater/40F5849A/1235.bird"], self.fixture.birds["1235"])

    def test_attribute_file_that_is_no_regular_file(self):
        def fifo(path):
            os.mkfifo(path)

        def zero(path):
            os.symlink("/dev/zero", path)

        def folder(path):
            os.mkdir(path)

        server = self.serve()
        for make in (fifo, zero, folder):
            for command in (["-L"], ["-u", server.url, "-G"]):
                with self.subTest(settings=make.__name__, command=command[-1]):
                    shutil.rmtree(self.store, ignore_errors=True)
                    settings = os.path.join(self.device_folder(SERIAL), ".settings")
                    os.makedirs(self.device_folder(SERIAL))
                    make(settings)
                    r = self.run_in_store(*command, "-d", "40F5849A", timeout=20)
                    self.assertEqual(r.status, 1)
                    self.assertEqual(without_reasons(r.stderr), "Could not read the store folder of device 40F5849A\n")
                    self.assertEqual(reasons(r.stderr),
                                     ["Cannot read the attribute file %s: not a regular file" % settings])
                    self.assertEqual(os.listdir(self.device_folder(SERIAL)), [".settings"])  # untouched
                    mode = os.lstat(settings).st_mode
                    self.assertTrue(stat.S_ISFIFO(mode) or stat.S_ISLNK(mode) or stat.S_ISDIR(mode))

    def test_killed_during_the_sync_leaves_no_temporary_name(self):
        cc = shutil.which("cc")
        if not cc:
            self.skipTest("needs a C compiler for the fsync shim")
        shim = os.path.join(self.logs, "killsync.so")
        source = shim + ".c"
        with open(source, "w") as fh:
            fh.write(KILL_SHIM)
        subprocess.run([cc, "-shared", "-fPIC", "-o", shim, source, "-ldl"], check=True, timeout=60)
        server = self.serve()
        # The 1st fsync is the firmware file's data, the 2nd its folder after
        # the name appeared, the 3rd the attribute file's data.
        for at, firmware_stored in ((1, False), (2, True), (3, True)):
            with self.subTest(kill_at_fsync=at):
                shutil.rmtree(self.store, ignore_errors=True)
                folder = self.device_with_settings()
                # Under AddressSanitizer the shim may not come first.
                asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
                r = run_updater(["-i", self.base, "-u", server.url, "-G", "-d", "40F5849A"],
                                env={"LD_PRELOAD": shim, "KILL_AT_FSYNC": str(at), "ASAN_OPTIONS": asan})
                self.assertEqual(r.status, -9)
                self.assertEqual(temporary_names(folder), [])
                with open(os.path.join(folder, ".settings")) as fh:
                    self.assertEqual(fh.read(), SETTINGS)
                path = os.path.join(folder, "1235.bird")
                self.assertEqual(os.path.exists(path), firmware_stored)
                if firmware_stored:
                    with open(path, "rb") as fh:
                        self.assertEqual(fh.read(), self.fixture.birds["1235"])

    def test_stale_temporary_files_are_swept_when_the_folder_is_opened(self):
        folder = self.device_with_settings()
        for name in (".1235.bird.tmp-Ab3xYz", "..settings.tmp-q1W2e3"):
            with open(os.path.join(folder, name), "w") as fh:
                fh.write("left by a killed run")
        r = self.run_in_store("-L", "-d", "40F5849A")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(sorted(os.listdir(folder)), [".settings"])

    def test_full_file_system(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a private tmpfs mount")
        server = self.serve()
        cases = {
            # one inode left: the firmware file takes it, the attribute file
            # has none for its new version
            "inodes": ("nr_inodes=5,size=8m", "1235", "Could not record the download of 1235.bird in the store\n",
                       "/updater/40F5849A/.settings: No space left on device", True),
            # room for the attribute file but not for the 1 MiB firmware file
            "space": ("size=256k", "1235", "Failed to write file with 6\n",
                      "/updater/40F5849A/1235.bird: No space left on device", False),
        }
        for name, (options, build, message, reason_tail, stored) in cases.items():
            with self.subTest(full=name):
                out = self.in_private_mount(options, ["-u", server.url, "-G", "-b", build, "-d", "40F5849A"])
                self.assertEqual(out["status"], 1, out)
                self.assertEqual(without_reasons(out["stderr"]), message)
                self.assertEqual(len(reasons(out["stderr"])), 1, out["stderr"])
                self.assertTrue(reasons(out["stderr"])[0].endswith(reason_tail), out["stderr"])
                self.assertEqual(out["settings"], SETTINGS)
                self.assertEqual(sorted(out["names"]),
                                 sorted([".settings"] + (["%s.bird" % build] if stored else [])))
                if stored:
                    self.assertEqual(bytes.fromhex(out["firmware"]), self.fixture.birds[build])

    def in_private_mount(self, options, args):
        """Runs the Updater on a store in a tmpfs with the given mount options,
        mounted in a mount namespace of its own; returns what it showed and
        what the store holds afterwards."""
        script = textwrap.dedent("""
            import json, os, subprocess, sys
            base, options, settings, updater = sys.argv[1:5]
            subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", base], check=True)
            folder = os.path.join(base, "updater", "40F5849A")
            os.makedirs(folder)
            with open(os.path.join(folder, ".settings"), "w") as fh:
                fh.write(settings)
            proc = subprocess.run([updater, "-i", base] + sys.argv[5:], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=60)
            firmware = [n for n in os.listdir(folder) if n.endswith(".bird")]
            data = open(os.path.join(folder, firmware[0]), "rb").read().hex() if firmware else ""
            print(json.dumps({"status": proc.returncode, "stderr": proc.stderr.decode(),
                              "names": os.listdir(folder), "firmware": data,
                              "settings": open(os.path.join(folder, ".settings")).read()}))
        """)
        base = tempfile.mkdtemp(prefix="updater-full-")
        try:
            proc = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", script, base,
                                   options, SETTINGS, UPDATER] + args, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=120)
            self.assertEqual(proc.returncode, 0, proc.stderr.decode())
            return json.loads(proc.stdout.decode().strip().splitlines()[-1])
        finally:
            shutil.rmtree(base, ignore_errors=True)


class NoHomeFolderTest(unittest.TestCase):
    def test_without_a_home_folder_the_user_is_told_to_give_one(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run as a user without an entry in the user database")
        uid = 54321
        while True:
            try:
                import pwd
                pwd.getpwuid(uid)
                uid += 1
            except KeyError:
                break
        env = {k: v for k, v in os.environ.items() if k != "HOME"}
        proc = subprocess.run([UPDATER, "-L", "-d", "40F5849A"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env, timeout=30, preexec_fn=lambda: (os.setgid(uid), os.setuid(uid)),
                              cwd="/")
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr.decode(),
                         "Could not find the home folder\nReason: no home folder: give the store folder with -i\n")


if __name__ == "__main__":
    unittest.main()
