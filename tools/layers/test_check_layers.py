"""check_layers.py against small made-up trees: each fence it keeps fails
when crossed, and the allowed arrows pass."""
import os
import tempfile
import unittest

import check_layers


def tree(files):
    root = tempfile.mkdtemp()
    for path, includes in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            f.write("".join(f'#include "{i}"\n' for i in includes))
    return root


LOG = {"app/log/Log.h": [], "app/console/CLI_Display.h": ["app/log/Log.h"]}

CASES = [
    # (name, files, expected problem text or None)
    ("log library from below", {**LOG, "store/A.cpp": ["app/log/Log.h"]}, None),
    ("console from below", {**LOG, "recovery/A.cpp": ["app/console/CLI_Display.h"]}, "recovery/A.cpp includes app/console"),
    ("console by a relative path", {**LOG, "updater/A.cpp": ["../app/console/CLI_Display.h"]}, "updater/A.cpp includes app/console"),
    ("console from the library", {**LOG, "Kelmarion2/common/q.cpp": ["app/console/CLI_Display.h"]}, "includes app/console"),
    ("console from the application", {**LOG, "app/main.cpp": ["app/console/CLI_Display.h"]}, None),
    ("core into sharing", {"Kelmarion2/share/s.h": [], "Kelmarion2/common/qLinkCreate.cpp": ["Kelmarion2/share/s.h"]},
     "the core does not reach into link sharing"),
    ("sharing into core", {"Kelmarion2/common/discover.h": [], "Kelmarion2/share/qServer_ZeroMQ.cpp": ["Kelmarion2/common/discover.h"]}, None),
    ("discovery and server use each other", {
        "Kelmarion2/common/discover.h": [], "Kelmarion2/common/qServer_ZeroMQ.h": [],
        "Kelmarion2/common/discover.cpp": ["Kelmarion2/common/qServer_ZeroMQ.h"],
        "Kelmarion2/common/qServer_ZeroMQ.cpp": ["Kelmarion2/common/discover.h"]}, "include loop"),
    ("discovery implementation and server use each other", {
        "Kelmarion2/common/discover.h": [], "Kelmarion2/common/qServer_ZeroMQ.h": [],
        "Kelmarion2/common/unix_discovery.cpp": ["Kelmarion2/common/discover.h", "Kelmarion2/common/qServer_ZeroMQ.h"],
        "Kelmarion2/common/qServer_ZeroMQ.cpp": ["Kelmarion2/common/discover.h"]}, "include loop"),
    ("beacons and server use each other", {
        "Kelmarion2/share/zBeaconInterface.h": [], "Kelmarion2/share/qServer_ZeroMQ.h": [],
        "Kelmarion2/share/zBeaconInterface.cpp": ["Kelmarion2/share/qServer_ZeroMQ.h"],
        "Kelmarion2/share/qServer_ZeroMQ.cpp": ["Kelmarion2/share/zBeaconInterface.h"]}, "include loop"),
    ("sharing files in a chain", {
        "Kelmarion2/share/qShareMessaging.h": [], "Kelmarion2/share/zBeaconInterface.h": [],
        "Kelmarion2/share/zBeaconInterface.cpp": ["Kelmarion2/share/qShareMessaging.h"],
        "Kelmarion2/share/qServer_ZeroMQ.cpp": ["Kelmarion2/share/zBeaconInterface.h", "Kelmarion2/share/qShareMessaging.h"]},
     None),
]


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name):
                problems = check_layers.check(tree(files))
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(expected, problems[0])


if __name__ == "__main__":
    unittest.main()
