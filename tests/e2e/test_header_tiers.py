"""The device library's two header tiers hold: the application reaches the
library through its public headers only, and no public header pulls in an
internal one (which would hand the internals to every includer)."""
import os
import re
import unittest

from harness import SOURCE_DIR

LIBRARY = os.path.join("Kelmarion2", "common")
APPLICATION = ["app", "updater", "store", "server", "recovery"]
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as source:
        return INCLUDE.findall(source.read())


def sources(folder):
    for root, _, names in os.walk(os.path.join(SOURCE_DIR, folder)):
        for name in sorted(names):
            if name.endswith((".h", ".hpp", ".cpp", ".c")):
                yield os.path.join(root, name)


def internal_includes(path):
    return [name for name in includes(path) if name.startswith("Kelmarion2/") and name.endswith("_internal.h")]


class HeaderTiers(unittest.TestCase):
    def test_application_uses_public_headers_only(self):
        for folder in APPLICATION:
            for path in sources(folder):
                with self.subTest(path=os.path.relpath(path, SOURCE_DIR)):
                    self.assertEqual(internal_includes(path), [])

    def test_public_headers_include_no_internal_header(self):
        headers = [path for path in sources(LIBRARY) if path.endswith(".h") and not path.endswith("_internal.h")]
        self.assertGreater(len(headers), 0, "no public headers found under " + LIBRARY)
        for path in headers:
            with self.subTest(header=os.path.basename(path)):
                self.assertEqual(internal_includes(path), [])


if __name__ == "__main__":
    unittest.main()
