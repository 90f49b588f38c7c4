"""A hostile update server: answers that trickle, never end or grow huge,
identifiers with odd characters, and text carrying terminal escape sequences.
Every case ends within its bound, says why on standard error and leaves the
store as it was."""
import json
import os
import pty
import signal
import subprocess
import threading
import time
import unittest

from harness import UPDATER, reasons, without_reasons
from standin import StandIn, make_bird
from test_server_commands import ServerTestCase

# The query deadline and the BIRD download's stall rule (README), plus slack.
QUERY_BOUND = 30 + 8
BIRD_STALL_BOUND = 30 + 15


def run_measured(args, timeout):
    """Runs the Updater; returns (status, stdout, stderr, seconds, peak memory in KiB)."""
    start = time.monotonic()
    proc = subprocess.Popen([UPDATER] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    timer = threading.Timer(timeout, proc.kill)
    timer.start()
    out, err = [], []
    readers = [threading.Thread(target=lambda s=s, d=d: d.append(s.read())) for s, d in
               ((proc.stdout, out), (proc.stderr, err))]
    for t in readers:
        t.start()
    _, status, usage = os.wait4(proc.pid, 0)
    timer.cancel()
    for t in readers:
        t.join()
    proc.stdout.close()
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    return (proc.returncode, out[0].decode("utf-8", "replace"), err[0].decode("utf-8", "replace"),
            time.monotonic() - start, usage.ru_maxrss)


class HostileServerTest(ServerTestCase):
    def test_trickling_answers_end_at_their_bound(self):
        # Both at once: a ping trickled at 2 bytes/s meets the 30 s query
        # deadline; a BIRD answer trickled as slowly fails the stall rule.
        ping = self.serve("trickle:0.5", "hi")
        bird = self.serve("trickle:0.5", "bird")
        runs = {}
        threads = [
            threading.Thread(target=lambda: runs.__setitem__(
                "B", run_measured(["-i", self.base, "-u", ping.url, "-B", "-d", "40F5849A"], 120))),
            threading.Thread(target=lambda: runs.__setitem__(
                "G", run_measured(["-i", self.base, "-u", bird.url, "-G", "-d", "40F5849A"], 120))),
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join(150)
        status, _, err, seconds, _ = runs["B"]
        self.assertEqual(status, 1)
        self.assertLess(seconds, QUERY_BOUND)
        self.assertEqual(without_reasons(err), "Server request failed for %s\n" % ping.url)
        why = reasons(err)
        self.assertEqual(len(why), 1, err)
        self.assertTrue(why[0].startswith("Timeout was reached (Operation timed out after 30"), err)
        self.assertTrue(why[0].endswith(" requesting %s?op=hi&rv=2&" % ping.url), err)

        status, _, err, seconds, _ = runs["G"]
        self.assertEqual(status, 1)
        self.assertLess(seconds, BIRD_STALL_BOUND)
        self.assertEqual(without_reasons(err), "Download failed\nFailed to retrieve a valid BIRD file\n")
        self.assertIn("Less than 1024 bytes/sec transferred the last 30 seconds", err)
        self.assertIn("op=bird", err)
        self.assertEqual(self.listing(), ["updater"])

    def test_answers_are_cut_at_their_cap(self):
        # (misbehaviour, query, command, the failure message, cap in bytes)
        cases = [
            ("huge-stream", "hi", ["-B"], "Server request failed for {url}\n", 4096),
            ("huge", "builds", ["-B"], "Failed to retrieve builds for 40F5849A\n", 65536),
            ("huge-stream", "ent_jwt", ["-J"], "Failed to retrieve jwt for 40F5849A\n", 16384),
            ("huge-stream", "qu", ["-G"], "No build information for device\n", 4096),
        ]
        for mode, op, command, message, cap in cases:
            with self.subTest(mode=mode, op=op):
                server = self.serve(mode, op)
                status, _, err, seconds, peak_kib = run_measured(
                    ["-i", self.base, "-u", server.url] + command + ["-d", "40F5849A"], 60)
                self.assertEqual(status, 1)
                self.assertLess(seconds, 20)
                self.assertLess(peak_kib, 64 * 1024)  # a few KiB taken, not hundreds of MiB
                self.assertEqual(without_reasons(err), message.format(url=server.url))
                self.assertEqual(len(reasons(err)), 1, err)
                self.assertTrue(reasons(err)[0].startswith("Answer larger than %d bytes requesting " % cap), err)
                self.assertEqual(self.listing(), ["updater"])

    def test_odd_firmware_identifier_reaches_the_server_intact(self):
        odd = "fw 1&sn=00000001+%#é"
        config = os.path.join(self.logs, "odd.json")
        bird = os.path.join(self.logs, "1234.bird")
        make_bird(bird, "1234", "1.2.3", "40F5849A")
        with open(config, "w") as fh:
            json.dump({"devices": {"40F5849A": {"firmware": odd, "builds": {
                "1234": {"version": "1.2.3", "file": "1234.bird"}}}}}, fh)
        server = StandIn(self.logs, config=config)
        self.servers.append(server)
        r = self.run_in_store("-u", server.url, "-G", "-d", "40F5849A")
        self.assertEqual((r.status, r.stderr), (0, ""))
        with open(bird, "rb") as want, open(os.path.join(self.device_folder(0x40F5849A), "1234.bird"), "rb") as got:
            self.assertEqual(got.read(), want.read())
        fetch = [q for q in server.queries() if "op=bird" in q]
        self.assertEqual(fetch, ["/cgi/u?bld=1234&fw=fw%201%26sn%3D00000001%2B%25%23%C3%A9&no_cal=false&op=bird"
                                 "&sn=40F5849A&"])

    def run_on_terminal(self, args):
        """Runs the Updater with both outputs on a pseudo-terminal; returns its bytes."""
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(UPDATER, [UPDATER] + args)
        chunks = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                data = os.read(fd, 65536)
            except OSError:
                break
            if not data:
                break
            chunks.append(data)
        os.close(fd)
        os.waitpid(pid, 0)
        return b"".join(chunks)

    def test_server_text_reaches_the_terminal_escaped(self):
        server = self.serve("escape")
        for args in (["-B"], ["-J"], ["-X", "0x20", "-B"]):
            with self.subTest(args=args):
                shown = self.run_on_terminal(["-i", self.base, "-u", server.url] + args + ["-d", "40F5849A"])
                self.assertNotIn(b"\x1b", shown)
                self.assertNotIn(b"\x07", shown)
                self.assertIn(b"\\x1b", shown)


if __name__ == "__main__":
    unittest.main()
