"""Command line, usage texts, dispatch order and store-folder preparation,
checked on the built program as a user sees it."""
import os
import stat
import subprocess
import tempfile
import unittest

import usage_text
from harness import UPDATER, VERSION_LINE, StoreTestCase, run_updater

NOTICE_LINE = "(Copyright (c) 2025 Dunvessa. All rights reserved.)\n"
HEADER = VERSION_LINE + NOTICE_LINE


class UsageTexts(StoreTestCase):
    def test_usage_blocks(self):
        cases = [
            ([], usage_text.SHORT),
            (["-h"], usage_text.FULL),
            (["-H"], usage_text.FULL),
            (["--help"], usage_text.FULL),
            (["--he"], usage_text.FULL),
            (["-h", "-X", "0x10000"], usage_text.FULL),        # parsing stops at the help option
            (["-X", "0x10000", "-h"], usage_text.EXTENDED),
            (["-X", "0", "-d", "1234"], usage_text.SHORT),     # no command: short text only
            (["-OVERRIDE"], usage_text.SHORT),                 # sets a flag, not a command
            (["-DU"], usage_text.SHORT),                       # letters cannot be clumped
            (["-d1234", "-B"], None),                          # value cannot be glued: -B lacks a serial
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                r = self.run_in_store(*words)
                if expected is None:
                    self.assertEqual(r.status, 1)
                    self.assertEqual(r.stderr, "Error must supply a serial number for the List Builds command\n"
                                     + usage_text.SHORT)
                    continue
                self.assertEqual(r.status, 0)
                self.assertEqual(r.stdout, HEADER)
                self.assertEqual(r.stderr, expected)
                self.assertEqual(self.listing(), [], "usage must not create the store")

    def test_help_after_rejected_value_still_succeeds(self):
        r = self.run_in_store("-d", "12G4", "-h")
        self.assertEqual(r.status, 0)
        self.assertEqual(r.stdout, HEADER)
        self.assertEqual(r.stderr, "Invalid serial number obtained from argument [12G4]\n" + usage_text.FULL)


class VersionOption(StoreTestCase):
    def test_version_prints_the_version_line_only(self):
        cases = [
            (["--version"], 0, VERSION_LINE, ""),
            (["--ver"], 0, VERSION_LINE, ""),                              # shortened like --he
            (["--version", "-h", "-D"], 0, VERSION_LINE, ""),              # parsing stops at it
            (["-d", "12G4", "--version"], 0, VERSION_LINE,                 # like help after an error
             "Invalid serial number obtained from argument [12G4]\n"),
            (["-h", "--version"], 0, HEADER, usage_text.FULL),             # the first of the two wins
            (["--version=1"], 0, HEADER, usage_text.SHORT),                # takes no value: ignored
            (["-version"], 0, HEADER, usage_text.SHORT),                   # one hyphen: no such option
        ]
        for words, status, stdout, stderr in cases:
            with self.subTest(words=words):
                r = self.run_in_store(*words)
                self.assertEqual((r.status, r.stdout, r.stderr), (status, stdout, stderr))
                self.assertEqual(self.listing(), [], "the version must not create the store")


class RejectedValues(StoreTestCase):
    def test_each_rejected_value_is_reported_then_short_usage(self):
        cases = [
            (["-d", "0x", "-B"], "Invalid serial number obtained from argument []\n"),
            (["-d", "12G4", "-B"], "Invalid serial number obtained from argument [12G4]\n"),
            (["-d", "0", "-B"], "Invalid serial number obtained from argument [0]\n"),
            (["-d", "1FFFFFFFF", "-B"], "Invalid serial number obtained from argument [1FFFFFFFF]\n"),
            (["-r", "0XZZ", "-D"], "Invalid router serial number obtained from argument [ZZ]\n"),
            (["-t", "usb", "-D"],
             "Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER\n"),
            (["-Y"], "Unhandled command: [-Y]\n"),
            # a build that is not a decimal number, or an empty file name, is not "the newest build"
            (["-U", "-d", "40F5849A", "-b", "12x4"],
             "Invalid build number obtained from argument [12x4]: a build is a decimal number\n"),
            (["-G", "-d", "40F5849A", "-b", "abc"],
             "Invalid build number obtained from argument [abc]: a build is a decimal number\n"),
            (["-U", "-d", "40F5849A", "-f", ""], "No BIRD file named by \"-f\": the value is empty\n"),
            # every problem is reported, in command-line order
            (["-d", "x", "-Y", "-t", "UDP", "-r", "q"],
             "Invalid serial number obtained from argument [x]\nUnhandled command: [-Y]\n"
             "Invalid transport type:[UDP]\nMust be one of the following: USB, TCPIP, RECOVER\n"
             "Invalid router serial number obtained from argument [q]\n"),
        ]
        for words, errors in cases:
            with self.subTest(words=words):
                r = self.run_in_store(*words)
                self.assertEqual(r.status, 1)
                self.assertEqual(r.stdout, HEADER)
                self.assertEqual(r.stderr, errors + usage_text.SHORT)
                self.assertEqual(self.listing(), [], "a rejected command line creates nothing")

    def test_debug_value_with_trailing_characters_is_reported_not_fatal(self):
        r = self.run_in_store("-X", "12zz", "-I")
        self.assertEqual(r.status, 0)
        self.assertEqual(r.stdout, VERSION_LINE)
        self.assertEqual(r.stderr, 'Invalid format for "-X" parameter, unprocessed characters [zz]\n')


class StoreFolder(StoreTestCase):
    def test_accepted_commands_without_work_create_store_and_exit_0(self):
        for words in (["-I"], ["-C"], ["-Z", "7"], ["-q", "-I"], ["-I", "stray", "words"]):
            with self.subTest(words=words):
                r = self.run_in_store(*words)
                self.assertEqual((r.status, r.stdout, r.stderr), (0, VERSION_LINE, ""))
                mode = stat.S_IMODE(os.stat(self.store).st_mode)
                self.assertEqual(mode & 0o755, 0o755)

    def test_missing_parents_are_created(self):
        base = os.path.join(self.base, "a", "b")
        r = run_updater(["-i", base, "-I"])
        self.assertEqual(r.status, 0)
        self.assertTrue(os.path.isdir(os.path.join(base, "updater")))

    def test_store_that_cannot_be_created(self):
        blocker = os.path.join(self.base, "file")
        open(blocker, "w").close()
        r = run_updater(["-i", blocker, "-I"])
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stdout, VERSION_LINE)
        self.assertEqual(r.stderr, "Could not find updater directory at %s/updater\n"
                                   "Reason: %s/updater: Not a directory\n" % (blocker, blocker))

    def _run_as_unknown_user(self, env):
        if os.geteuid() != 0:
            self.skipTest("needs root to run as a user id without a user-database entry")
        os.chmod(self.base, 0o777)
        uid = 54321
        return subprocess.run([UPDATER, "-I", "-X", "0x10000"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30, cwd=self.base,
                              preexec_fn=lambda: (os.setgid(uid), os.setuid(uid)))

    def test_home_from_environment_when_user_database_has_no_entry(self):
        r = self._run_as_unknown_user({"HOME": self.base, "PATH": os.environ.get("PATH", "")})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isdir(os.path.join(self.base, ".dunvessa", "updater")))

    def test_no_home_folder_at_all(self):
        r = self._run_as_unknown_user({"PATH": os.environ.get("PATH", "")})
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.decode(), VERSION_LINE)
        err = r.stderr.decode()
        self.assertTrue(err.endswith("\n") and "Updater: FailedqDirectory_GetHomeDirectory()==> " in err, err)


class Dispatch(StoreTestCase):
    def test_missing_serial_or_port(self):
        cases = [
            (["-U"], "Must specify the specific device to be updated\n"),
            (["-U", "-t", "TCP"], "Must specify the specific device to be updated\n"),
            (["-G"], "-G must specify a specific device via -d\n--help for usage information\n"),
            (["-N"], "Must specify the serial port used for connecting\n"),
            (["-B"], "Error must supply a serial number for the List Builds command\n" + usage_text.SHORT),
            (["-L"], "Error must supply a serial number for the List Local Builds command\n" + usage_text.SHORT),
            (["-J"], "Error must supply a serial number for the Get JWT command\n" + usage_text.SHORT),
            # a missing value: -d takes no option word as its value, which is then parsed itself
            (["-d", "-L"], "Error must supply a serial number for the List Local Builds command\n"
             + usage_text.SHORT),
        ]
        for words, errors in cases:
            with self.subTest(words=words):
                r = self.run_in_store(*words)
                self.assertEqual(r.status, 1)
                self.assertEqual(r.stdout, VERSION_LINE)
                self.assertEqual(r.stderr, errors)

    def test_serial_number_spellings(self):
        for value in ("0x40F5849A", "0X40f5849a", "40F5849A", "40f5849a"):
            for words in (["-d", value], ["-d=" + value]):
                with self.subTest(words=words):
                    r = self.run_in_store("-L", *words)
                    self.assertEqual(r.status, 0, r.stderr)
                    self.assertEqual(r.stdout, VERSION_LINE + "No builds found for device [40F5849A]\n")

    def test_discovery_transport_and_priority(self):
        # Discovery over TCP/IP multicasts on every interface: run it where
        # only an empty namespace can hear it.
        self.require_namespace()
        cases = [
            (["-D"], "Searching for Kelmarion devices\nDiscovered Devices: (USB)\n"),
            (["-D", "-t", "RECOVER"], "Searching for Kelmarion devices\nDiscovered Devices: (USB)\n"),
            (["-D", "-t", "TCPIP"], "Searching for Kelmarion devices\nDiscovered Devices: (TCPIP)\n"),
            (["-D", "-t", "TCP"], "Searching for Kelmarion devices\nDiscovered Devices: (TCPIP)\n"),
            (["-D", "-r", "D272031D"],
             "Searching for Kelmarion Network devices connected to D272031D\nDiscovered Devices: (Unknown)\n"),
            # discovery wins over update and list commands and exits 0
            (["-D", "-U", "-L", "-d", "40F5849A"], "Searching for Kelmarion devices\nDiscovered Devices: (USB)\n"),
        ]
        for words, lines in cases:
            with self.subTest(words=words):
                r = self.run_in_store(*words, isolated=True)
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual(r.stdout, VERSION_LINE + lines + "    No devices found.\n")

    def test_update_and_fingerprint_report_failure_until_devices_are_reachable(self):
        r = self.run_in_store("-U", "-d", "40F5849A")
        self.assertEqual(r.status, 1)
        self.assertNotEqual(r.stderr, "")
        r = self.run_in_store("-N", "-s", "/dev/null")
        self.assertEqual(r.status, 1)
        self.assertTrue(r.stderr.endswith("Got no response from chip\n"), r.stderr)


class DebugLog(StoreTestCase):
    def test_parameters_line_lists_words_with_non_options_last(self):
        r = self.run_in_store("-X", "0x10000", "stray", "-I", "-d", "0x40F5849A")
        self.assertEqual(r.status, 0)
        expected = ("\nApplication parameters:[Updater]\n\t[%s]\n\t[-i]\n\t[%s]\n\t[-X]\n\t[0x10000]\n"
                    "\t[-I]\n\t[-d]\n\t[0x40F5849A]\n\t[stray]\n" % (UPDATER, self.base))
        self.assertEqual(r.stderr, expected)

    def test_prefix_line_only_with_its_package(self):
        r = self.run_in_store("-X", "1", "-I", "-d", "0x40F5849A")
        self.assertEqual(r.stderr, "Discarding '0x' serial number prefix\n")
        r = self.run_in_store("-X", "1", "-I", "-r", "0XD272031D")
        self.assertEqual(r.stderr, "Discarding '0x' router serial number prefix\n")
        r = self.run_in_store("-I", "-d", "0x40F5849A")
        self.assertEqual(r.stderr, "")


if __name__ == "__main__":
    unittest.main()
