"""-G, -B, -J and -u end to end: the built Updater against the update-server
stand-in on 127.0.0.1, with the store in a temporary folder given with -i."""
import base64
import json
import os
import pty
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import UPDATER, VERSION_LINE, StoreTestCase, read_settings, reasons, run_updater, without_reasons
from standin import StandIn, make_bird, make_certificates

SERIAL = 0x40F5849A
NO_BUILDS = 0x2181F0EE
FIRMWARE_ID = "KF-40F5849A-r7"
JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmF0dXJlLTQwRjU4NDlB"
CTIME = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                   r"[ 123]\d \d\d:\d\d:\d\d \d{4}$")
# Longest a stalled request may take: the 60 s no-progress limit plus slack.
STALL_BOUND = 85

GET_LATEST_OUT = (VERSION_LINE +
                  "Retrieving firmware for device with serial number 40F5849A\n"
                  "No build specified\n"
                  "Using Latest build\n")


class Fixture:
    """Builds served by the stand-in: 1234 (1.2.3), 1235 (1.10.0, newest, a
    1 MiB incompressible image) and 1300 (2.0.0, downloadable but not listed)
    for 40F5849A; 2181F0EE is known but has no builds."""

    def __init__(self, folder):
        self.folder = folder
        self.birds = {}
        for build, version, firmware in (("1234", "1.2.3", "firmware:4K:1"), ("1235", "1.10.0", "random:1M:5"),
                                         ("1300", "2.0.0", "firmware:4K:2")):
            path = os.path.join(folder, build + ".bird")
            make_bird(path, build, version, "40F5849A", firmware)
            with open(path, "rb") as fh:
                self.birds[build] = fh.read()
        desc = {
            "devices": {
                "40F5849A": {
                    "current": "1235", "firmware": FIRMWARE_ID, "jwt": JWT,
                    "builds": {
                        "1234": {"version": "1.2.3", "file": "1234.bird"},
                        "1235": {"version": "1.10.0", "file": "1235.bird"},
                        "1300": {"version": "2.0.0", "file": "1300.bird", "listed": False},
                    },
                },
                "2181F0EE": {"builds": {}},
            }
        }
        self.config = os.path.join(folder, "server.json")
        with open(self.config, "w") as fh:
            json.dump(desc, fh)


def closed_port_url():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return "http://127.0.0.1:%d/cgi/u" % port


class ServerTestCase(StoreTestCase):
    @classmethod
    def setUpClass(cls):
        cls.shared = tempfile.mkdtemp(prefix="updater-server-")
        cls.fixture = Fixture(cls.shared)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.servers = []
        self.logs = tempfile.mkdtemp(prefix="updater-queries-")

    def tearDown(self):
        for s in self.servers:
            s.stop()
        shutil.rmtree(self.logs, ignore_errors=True)
        super().tearDown()

    def serve(self, misbehave=None, op=None, **kw):
        server = StandIn(self.logs, config=self.fixture.config, misbehave=misbehave, op=op, **kw)
        self.servers.append(server)
        return server

    def snapshot(self):
        """Every file under the base folder with its bytes (folders as None)."""
        found = {}
        for root, dirs, files in os.walk(self.base):
            for name in dirs:
                found[os.path.relpath(os.path.join(root, name), self.base)] = None
            for name in files:
                path = os.path.join(root, name)
                with open(path, "rb") as fh:
                    found[os.path.relpath(path, self.base)] = fh.read()
        return found

    def previous_download(self):
        """A store that already holds an earlier download of 40F5849A."""
        os.makedirs(self.device_folder(SERIAL))
        with open(os.path.join(self.device_folder(SERIAL), "1235.bird"), "wb") as fh:
            fh.write(b"earlier download")
        with open(os.path.join(self.device_folder(SERIAL), ".settings"), "w") as fh:
            fh.write("CREATED_TIME=Mon Jan  5 10:00:00 2026\nLAST_DOWNLOAD_DATE=Mon Jan  5 10:00:00 2026\n"
                     "LATEST_DOWNLOAD=1235.bird\nUPDATED_TIME=Mon Jan  5 10:00:00 2026\n")


class DownloadTest(ServerTestCase):
    def test_latest_build_is_stored_with_its_attributes(self):
        server = self.serve()
        r = self.run_in_store("-u", server.url, "-G", "-d", "40F5849A")
        self.assertEqual(r.stderr, "")
        self.assertEqual(r.stdout, GET_LATEST_OUT +
                         "Retrieving build 1235\nValidating build 1235 with server\nBuild 1235 is valid\n")
        self.assertEqual(r.status, 0)
        with open(os.path.join(self.device_folder(SERIAL), "1235.bird"), "rb") as fh:
            self.assertEqual(fh.read(), self.fixture.birds["1235"])
        self.assertEqual(sorted(os.listdir(self.device_folder(SERIAL))), [".settings", "1235.bird"])
        attrs = read_settings(self.device_folder(SERIAL))
        self.assertEqual(sorted(attrs), ["CREATED_TIME", "LAST_DOWNLOAD_DATE", "LATEST_DOWNLOAD", "UPDATED_TIME"])
        self.assertEqual(attrs["LATEST_DOWNLOAD"], "1235.bird")
        self.assertRegex(attrs["LAST_DOWNLOAD_DATE"], CTIME)
        self.assertEqual(server.queries(), [
            "/cgi/u?op=hi&rv=2&",
            "/cgi/u?op=qu&sn=40F5849A&",
            "/cgi/u?op=builds&sn=40F5849A&",
            "/cgi/u?bld=1235&fw=%s&no_cal=false&op=bird&sn=40F5849A&" % FIRMWARE_ID,
        ])

    def test_given_build_then_latest_overwrites_attributes(self):
        server = self.serve()
        r = self.run_in_store("-u", server.url, "-G", "-d", "0x40f5849a", "-b", "1234")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout, VERSION_LINE +
                         "Retrieving firmware for device with serial number 40F5849A\n"
                         "Retrieving firmware build 1234\n"
                         "Retrieving build 1234\nValidating build 1234 with server\nBuild 1234 is valid\n")
        self.assertEqual(read_settings(self.device_folder(SERIAL))["LATEST_DOWNLOAD"], "1234.bird")
        r = self.run_in_store("-u", server.url, "-G", "-d", "40F5849A")
        self.assertEqual(r.status, 0)
        self.assertEqual(read_settings(self.device_folder(SERIAL))["LATEST_DOWNLOAD"], "1235.bird")
        for build in ("1234", "1235"):
            with open(os.path.join(self.device_folder(SERIAL), build + ".bird"), "rb") as fh:
                self.assertEqual(fh.read(), self.fixture.birds[build])

    def test_override_downloads_an_unlisted_build_without_validation(self):
        server = self.serve()
        r = self.run_in_store("-u", server.url, "-G", "-OVERRIDE", "-d", "40F5849A", "-b", "1300")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertTrue(r.stdout.endswith("Retrieving build 1300\n"
                                          "Override specified, skipping validation of build 1300\n"), r.stdout)
        with open(os.path.join(self.device_folder(SERIAL), "1300.bird"), "rb") as fh:
            self.assertEqual(fh.read(), self.fixture.birds["1300"])
        self.assertNotIn("/cgi/u?op=builds&sn=40F5849A&", server.queries())

    def test_refusals_leave_no_device_folder(self):
        server = self.serve()
        cases = [
            (["-d", "40F5849A", "-b", "1300"],
             "Retrieving firmware for device with serial number 40F5849A\nRetrieving firmware build 1300\n"
             "Retrieving build 1300\nValidating build 1300 with server\n",
             "No valid build 1300\n"),
            (["-d", "2181F0EE"],
             "Retrieving firmware for device with serial number 2181F0EE\nNo build specified\nUsing Latest build\n",
             "No build information for device\n"),
        ]
        for args, out, err in cases:
            with self.subTest(args=args):
                r = self.run_in_store("-u", server.url, "-G", *args)
                self.assertEqual((r.status, without_reasons(r.stderr), r.stdout), (1, err, VERSION_LINE + out))
                self.assertTrue(reasons(r.stderr), r.stderr)  # each failure says why
                self.assertEqual(self.listing(), ["updater"])


class DownloadCheckTest(ServerTestCase):
    """What the server sends must be the BIRD file of the build asked for
    before it may replace the file of that name in the store."""

    def serve_builds(self, builds, current="1300"):
        config = {"devices": {"40F5849A": {"current": current, "firmware": FIRMWARE_ID, "builds": builds}}}
        path = os.path.join(self.logs, "server-%d.json" % len(self.servers))
        with open(path, "w") as fh:
            json.dump(config, fh)
        server = StandIn(self.logs, config=path)
        self.servers.append(server)
        return server

    def test_bad_downloads_leave_the_stored_file_as_it_was(self):
        good = self.fixture.birds["1300"]
        cut = base64.b64encode(good).decode()
        cut = cut[:len(cut) // 8 * 4]          # half the line, still decodable
        other = os.path.join(self.fixture.folder, "1234.bird")
        got_1300 = ("Retrieving firmware for device with serial number 40F5849A\nRetrieving firmware build 1300\n"
                    "Retrieving build 1300\nValidating build 1300 with server\nBuild 1300 is valid\n")
        cases = [
            ("cut base64 line", {"1300": {"b64": cut}}, ["-b", "1300"], got_1300,
             "Download failed: the BIRD file is damaged (its content cannot be unpacked); nothing was stored\n"),
            ("not a BIRD file", {"1300": {"data": "<html>moved</html>"}}, ["-b", "1300"], got_1300,
             "Download failed: the answer is not a BIRD file; nothing was stored\n"),
            ("BIRD of another build", {"1300": {"file": other}}, ["-b", "1300"], got_1300,
             "Download failed: the BIRD file holds build 1234, not build 1300; nothing was stored\n"),
            ("newest build not a number", {"1300": {"file": other}}, [],
             "Retrieving firmware for device with serial number 40F5849A\nNo build specified\nUsing Latest build\n",
             "No build information for device\n"),
            ("list entry not a number", {"abc": {"file": other}}, ["-b", "0"],
             "Retrieving firmware for device with serial number 40F5849A\nRetrieving firmware build 0\n"
             "Retrieving build 0\nValidating build 0 with server\n",
             "No valid build 0\nReason: the server does not list build 0\n"),
        ]
        os.makedirs(self.device_folder(SERIAL))
        with open(os.path.join(self.device_folder(SERIAL), "1300.bird"), "wb") as fh:
            fh.write(good)
        with open(os.path.join(self.device_folder(SERIAL), ".settings"), "w") as fh:
            fh.write("LATEST_DOWNLOAD=1300.bird\n")
        before = self.snapshot()
        for name, builds, args, out, err in cases:
            with self.subTest(name):
                current = "13oo" if name == "newest build not a number" else "1300"
                server = self.serve_builds(builds, current)
                r = self.run_in_store("-u", server.url, "-G", "-d", "40F5849A", *args)
                self.assertEqual((r.status, r.stderr, r.stdout), (1, err, VERSION_LINE + out))
                self.assertEqual(self.snapshot(), before)
                r = self.run_in_store("-L", "-d", "40F5849A")
                self.assertNotIn("\n0 ", r.stdout)


class ListAndTokenTest(ServerTestCase):
    def test_build_list_newest_first(self):
        server = self.serve()
        r = self.run_in_store("-u", server.url, "-B", "-d", "40F5849A")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout, VERSION_LINE +
                         "Build List for device [40F5849A]:\n\n"
                         "Build          \tVersion        \n"
                         "1235           \t1.10.0         \n"
                         "1234           \t1.2.3          \n")
        self.assertEqual(server.queries(), ["/cgi/u?op=hi&rv=2&", "/cgi/u?op=builds&sn=40F5849A&"])
        self.assertEqual(self.listing(), ["updater"])

    def test_empty_build_list(self):
        server = self.serve()
        r = self.run_in_store("-u", server.url, "-B", "-d", "2181F0EE")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout, VERSION_LINE + "No builds found for device [2181F0EE]\n")

    def test_jwt_with_url_without_scheme(self):
        server = self.serve()
        r = self.run_in_store("-u", "127.0.0.1:%d/cgi/u" % server.port, "-J", "-d", "40F5849A")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout, VERSION_LINE + JWT + "\n")
        self.assertEqual(server.queries(), ["/cgi/u?op=hi&rv=2&", "/cgi/u?json=false&op=ent_jwt&sn=40F5849A&"])

    def test_failures_exit_1(self):
        unreachable = closed_port_url()
        cases = [
            ("-B", unreachable, None, None, "Server request failed for %s\n" % unreachable),
            ("-J", unreachable, None, None, "Server request failed for %s\n" % unreachable),
            ("-B", None, "garbage", "builds", "Failed to retrieve builds for 40F5849A\n"),
            ("-B", None, "status:503", "hi", "Server request failed for {url}\n"),
            ("-B", None, "status:404", "builds", "Failed to retrieve builds for 40F5849A\n"),
            ("-J", None, "notok", "ent_jwt", "Failed to retrieve jwt for 40F5849A\n"),
            ("-J", None, "truncate", "ent_jwt", "Failed to retrieve jwt for 40F5849A\n"),
            ("-J", None, "noline", "ent_jwt", "Failed to retrieve jwt for 40F5849A\n"),
        ]
        for command, url, misbehave, op, err in cases:
            with self.subTest(command=command, misbehave=misbehave, op=op):
                if url is None:
                    url = self.serve(misbehave, op).url
                r = self.run_in_store("-u", url, command, "-d", "40F5849A")
                self.assertEqual(without_reasons(r.stderr), err.format(url=url))
                self.assertTrue(reasons(r.stderr), r.stderr)  # each failure says why
                self.assertEqual(r.status, 1)
                self.assertTrue(r.stdout.startswith(VERSION_LINE))
                self.assertNotIn("Build List", r.stdout)


class MisbehavingServerTest(ServerTestCase):
    DOWNLOAD_FAILED = "Download failed\nFailed to retrieve a valid BIRD file\n"
    NOT_VALID = "Failed to retrieve a valid BIRD file\n"

    def test_bad_answers_fail_and_leave_the_store_as_it_was(self):
        cases = [
            ("status:500", None, "Server request failed for {url}\n"),
            ("garbage", "hi", "Server request failed for {url}\n"),
            ("status:500", "qu", "No build information for device\n"),
            ("truncate", "qu", "No build information for device\n"),
            ("garbage", "builds", "No valid build 1235\n"),
            ("status:404", "bird", self.DOWNLOAD_FAILED),
            ("status:201", "bird", self.DOWNLOAD_FAILED),
            ("redirect", "bird", self.DOWNLOAD_FAILED),
            ("garbage", "bird", self.DOWNLOAD_FAILED),
            ("empty", "bird", self.DOWNLOAD_FAILED),
            ("notok", "bird", self.DOWNLOAD_FAILED),
            ("truncate", "bird", self.DOWNLOAD_FAILED),
            ("huge", "bird", self.DOWNLOAD_FAILED),
            ("huge-stream", "bird", self.DOWNLOAD_FAILED),
            ("noline", "bird", self.NOT_VALID),
            ("badbase64", "bird", self.NOT_VALID),
            ("cr", "bird", self.NOT_VALID),
        ]
        self.previous_download()
        before = self.snapshot()
        for misbehave, op, err in cases:
            with self.subTest(misbehave=misbehave, op=op):
                server = self.serve(misbehave, op)
                started = time.monotonic()
                r = self.run_in_store("-u", server.url, "-G", "-d", "40F5849A", timeout=60)
                self.assertLess(time.monotonic() - started, 30)
                self.assertEqual(without_reasons(r.stderr), err.format(url=server.url))
                self.assertTrue(reasons(r.stderr), r.stderr)  # each failure says why
                self.assertEqual(r.status, 1)
                self.assertTrue(r.stdout.startswith(GET_LATEST_OUT), r.stdout)
                self.assertEqual(self.snapshot(), before)
                server.stop()

    def test_cut_off_download_into_a_fresh_store_leaves_no_folder(self):
        server = self.serve("truncate", "bird")
        r = self.run_in_store("-u", server.url, "-G", "-d", "40F5849A")
        self.assertEqual((r.status, without_reasons(r.stderr)), (1, self.DOWNLOAD_FAILED))
        self.assertTrue(reasons(r.stderr), r.stderr)  # each failure says why
        self.assertEqual(self.listing(), ["updater"])

    def test_stalled_servers_end_within_the_bound(self):
        """A server that never answers, and one that stops midway through the
        firmware, end with an error once no byte has arrived for 60 s. The
        cases run side by side so the test waits the bound only once."""
        cases = [
            ("silent", "hi", "Server request failed for {url}\n"),
            ("silent", "bird", self.DOWNLOAD_FAILED),
            ("stall", "bird", self.DOWNLOAD_FAILED),
        ]
        self.previous_download()
        before = self.snapshot()
        results = {}

        def run(case):
            server = self.serve(case[0], case[1])
            started = time.monotonic()
            r = run_updater(["-i", self.base, "-u", server.url, "-G", "-d", "40F5849A"], timeout=STALL_BOUND + 30)
            results[case] = (r, time.monotonic() - started, server.url)

        threads = [threading.Thread(target=run, args=(case,)) for case in cases]
        for t in threads:
            t.start()
        for t in threads:
            t.join(STALL_BOUND + 60)
        for case in cases:
            with self.subTest(case=case[:2]):
                r, seconds, url = results[case]
                self.assertLess(seconds, STALL_BOUND)
                self.assertEqual(without_reasons(r.stderr), case[2].format(url=url))
                self.assertTrue(reasons(r.stderr), r.stderr)  # each failure says why
                self.assertEqual(r.status, 1)
        self.assertEqual(self.snapshot(), before)


class TlsTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.certs = make_certificates(cls.shared)

    def setUp(self):
        super().setUp()
        if not self.certs:
            self.skipTest("openssl command not available")

    def run_list(self, server, **trust):
        env = {"SSL_CERT_FILE": "", "SSL_CERT_DIR": ""}
        env.update(trust)
        return self.run_in_store("-u", server.url, "-B", "-d", "40F5849A", env=env)

    def test_server_signed_by_a_trusted_authority_is_accepted(self):
        server = self.serve(cert=self.certs["good"][0], key=self.certs["good"][1])
        self.assertTrue(server.url.startswith("https://127.0.0.1:"))
        for trust in ({"SSL_CERT_FILE": self.certs["ca"]}, {"SSL_CERT_DIR": self.certs["cadir"]}):
            with self.subTest(trust=list(trust)):
                r = self.run_list(server, **trust)
                self.assertEqual((r.status, r.stderr), (0, ""))
                self.assertIn("1235           \t1.10.0", r.stdout)

    def test_untrusted_or_misnamed_server_is_refused(self):
        good = self.serve(cert=self.certs["good"][0], key=self.certs["good"][1])
        misnamed = self.serve(cert=self.certs["wrongname"][0], key=self.certs["wrongname"][1])
        cases = [
            (good, {}),                                       # system authorities only
            (good, {"SSL_CERT_FILE": self.certs["other"]}),   # an unrelated authority
            (misnamed, {"SSL_CERT_FILE": self.certs["ca"]}),  # trusted, but for another host
        ]
        for server, trust in cases:
            with self.subTest(server=server.url, trust=list(trust)):
                r = self.run_list(server, **trust)
                self.assertEqual(without_reasons(r.stderr), "Server request failed for %s\n" % server.url)
                self.assertTrue(reasons(r.stderr), r.stderr)  # each failure says why
                self.assertEqual(r.status, 1)
        # The refused servers never saw a query.
        self.assertEqual(misnamed.queries(), [])


class SpinnerTest(ServerTestCase):
    ERASE = "\r" + " " * 88 + "\r"

    def test_spinner_draws_on_a_terminal_and_is_erased_before_the_next_message(self):
        server = self.serve("slow:0.6", "bird")
        master, slave = pty.openpty()
        proc = subprocess.Popen([UPDATER, "-i", self.base, "-u", server.url, "-G", "-B", "-d", "40F5849A"],
                                stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE)
        os.close(slave)
        chunks = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                data = os.read(master, 65536)
            except OSError:  # the terminal closed with the program
                break
            if not data:
                break
            chunks.append(data)
        os.close(master)
        proc.wait(30)
        err = proc.stderr.read().decode()
        proc.stderr.close()
        self.assertEqual((proc.returncode, err), (0, ""))
        out = b"".join(chunks).decode().replace("\r\n", "\n")
        frames = [m.start() for m in re.finditer(r"\r \(Downloading\) \.+ {6}\r", out)]
        self.assertGreaterEqual(len(frames), 3, out)
        erase = out.index(self.ERASE, frames[-1])
        # Nothing but the erase stands between the last frame and the next message.
        self.assertEqual(out[frames[-1]:erase].count("\n"), 0)
        self.assertTrue(out[erase + len(self.ERASE):].startswith("Build List for device [40F5849A]:\n"), out)
        self.assertTrue(out.startswith(GET_LATEST_OUT), out)

    def test_no_spinner_in_a_pipe(self):
        server = self.serve("slow:0.4", "bird")
        r = self.run_in_store("-u", server.url, "-G", "-d", "40F5849A")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertNotIn("\r", r.stdout)
        self.assertNotIn("Downloading", r.stdout)




class JsonOutputTest(ServerTestCase):
    """--json: one document on standard output that the schema in doc/ accepts,
    the same exit status as the text form, and the messages on standard error."""

    def test_server_and_store_commands(self):
        import jsonschema
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "doc", "updater-output.schema.json")) as fh:
            schema = json.load(fh)
        server = self.serve()
        cases = [
            (["-B", "-d", "40F5849A"], 0, "build_list",
             {"serial": "40F5849A", "source": "server",
              "builds": [{"build": 1235, "version": "1.10.0"}, {"build": 1234, "version": "1.2.3"}]}),
            (["-J", "-d", "40F5849A"], 0, "jwt", {"serial": "40F5849A", "jwt": JWT}),
            (["-G", "-d", "40F5849A", "-b", "1234"], 0, "results", None),
            (["-L", "-d", "40F5849A"], 0, "build_list",
             {"serial": "40F5849A", "source": "store", "builds": [{"build": 1234, "version": "1.2.3"}]}),
            (["-J", "-d", "40F5849A", "-u", closed_port_url()], 1, "jwt", {"serial": "40F5849A", "jwt": None}),
            (["-B"], 1, None, None),
            (["-d", "12G4", "-B"], 1, None, None),
        ]
        for args, status, key, expected in cases:
            with self.subTest(args=args):
                words = ["-u", server.url, "--json"] + args
                r = self.run_in_store(*words)
                self.assertEqual(r.status, status, r.stderr)
                doc = json.loads(r.stdout)
                jsonschema.validate(doc, schema)
                self.assertEqual(doc["exit_status"], status)
                self.assertIn(VERSION_LINE, r.stderr)
                if key == "results":
                    self.assertEqual([(x["serial"], x["result"], x["download"]) for x in doc[key]],
                                     [("40F5849A", "succeeded", {"ok": True, "build": 1234})])
                elif key:
                    self.assertEqual(doc[key], expected)


if __name__ == "__main__":
    unittest.main()
