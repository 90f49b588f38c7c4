"""-L: the builds held in a device's store folder, newest version first,
including entries that are not readable BIRD files."""
import os
import unittest

from harness import VERSION_LINE, StoreTestCase, make_bird

SERIAL = 0x40F5849A


def row(build, version):
    return "%-15.15s\t%-15.15s\n" % (build, version)


class LocalBuilds(StoreTestCase):
    def fill(self, entries):
        folder = self.device_folder(SERIAL)
        os.makedirs(folder, exist_ok=True)
        for name, kind in entries:
            path = os.path.join(folder, name)
            if kind == "dir":
                os.makedirs(path)
            elif kind == "text":
                with open(path, "w") as f:
                    f.write("not firmware\n")
            elif kind == "badsig":
                make_bird(path, "--version", "9.9.9", "--firmware", "0:firmware:4096", "--signature", "BIRD")
            elif kind == "zeroformat":
                make_bird(path, "--version", "9.9.7", "--firmware", "0:firmware:4096", "--format-version", "0")
            elif kind == "truncated":
                make_bird(path, "--version", "9.9.8", "--firmware", "0:firmware:4096", "--truncate-by", "9")
            else:
                make_bird(path, "--build", name.split(".")[0][:16], "--version", kind, "--firmware",
                          "0:firmware:2048")
        return folder

    def test_newest_version_first_with_malformed_entries_last(self):
        self.fill([
            ("1234.bird", "1.2.3"),
            ("1235.bird", "1.10.0"),          # minor 10 is newer than minor 2
            ("1300.bird", "2.0.1"),
            ("1299.bird", "0.9.17"),
            ("1400.bird", "badsig"),           # fails the signature check: no version
            ("1403.bird", "zeroformat"),       # format version with a zero byte
            ("1401.bird", "truncated"),
            ("1402.bird", "dir"),              # a folder where a file belongs
            ("notes.txt", "text"),
            (".hidden.bird", "3.0.0"),         # hidden entries are not listed
        ])
        r = self.run_in_store("-L", "-d", "%08X" % SERIAL)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        expected = (VERSION_LINE + "Build List for device [40F5849A]:\n\n" + row("Build", "Version")
                    + row("1300", "2.0.1") + row("1235", "1.10.0") + row("1234", "1.2.3")
                    + row("1299", "0.9.17"))
        self.assertTrue(r.stdout.startswith(expected), r.stdout)
        rest = r.stdout[len(expected):].splitlines(keepends=True)
        self.assertCountEqual(rest, [row("1400", ""), row("1401", ""), row("1402", ""), row("1403", ""),
                                     row("notes.txt", "")])

    def test_long_builds_are_cut_and_duplicate_keys_keep_one_entry(self):
        self.fill([("123.bird", "1.2.3-rc7"), ("123.bird.bak", "1.0.0"),
                   ("1234567890123456789.bird", "0.0.2")])
        r = self.run_in_store("-L", "-d", "%08X" % SERIAL)
        self.assertEqual(r.status, 0)
        rows = r.stdout.splitlines(keepends=True)[4:]
        # both names give the key 123; whichever the folder listing returns first stays
        self.assertEqual(len(rows), 2, r.stdout)
        self.assertIn(rows[0], (row("123", "1.2.3-rc7"), row("123", "1.0.0")))
        self.assertEqual(rows[1], "123456789012345\t0.0.2          \n")

    def test_unknown_device_and_empty_folder(self):
        r = self.run_in_store("-L", "-d", "1")
        self.assertEqual((r.status, r.stdout), (0, VERSION_LINE + "No builds found for device [00000001]\n"))
        os.makedirs(self.device_folder(2))
        r = self.run_in_store("-L", "-d", "2")
        self.assertEqual((r.status, r.stdout), (0, VERSION_LINE + "No builds found for device [00000002]\n"))

    def test_listing_changes_nothing_in_the_store(self):
        folder = self.fill([("1234.bird", "1.2.3"), ("1400.bird", "badsig")])
        def snapshot():
            files = {}
            for name in os.listdir(folder):
                with open(os.path.join(folder, name), "rb") as f:
                    files[name] = f.read()
            return files
        before = snapshot()
        self.run_in_store("-L", "-d", "%08X" % SERIAL)
        after = snapshot()
        self.assertEqual(set(after) - set(before), {".settings"} - set(before))
        for name in before:
            self.assertEqual(before[name], after[name], name)


if __name__ == "__main__":
    unittest.main()
