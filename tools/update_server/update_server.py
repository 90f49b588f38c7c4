#!/usr/bin/env python3
"""Update-server stand-in: answers the update server's queries for a set of
devices on 127.0.0.1, so the program can be tried and tested without the real
server or a network.

Devices and builds come from a folder of BIRD files (--data DIR, one folder per
device serial number holding BUILD.bird files) or from a JSON description
(--config FILE). The server picks a free port and prints one ready line:

    READY port=PORT url=SCHEME://127.0.0.1:PORT/cgi/u

Every request's target (path and query string, exactly as received) is appended
to --query-log (one line each) when given. With --cert/--key it speaks HTTPS.
With --misbehave MODE it answers badly on purpose (see MODES); --misbehave-op
limits that to one query (hi, qu, bird, builds, fix, ent_jwt).

JSON description:
{
  "devices": {
    "40F5849A": {
      "current": "1235",              # newest build (default: highest build)
      "firmware": "fw-40F5849A",      # identifier returned by op=qu, required by op=bird
      "jwt": "aaa.bbb.ccc",           # default: made up from the serial number
      "builds": {
        "1234": {"version": "1.2.3", "file": "1234.bird"},   # path relative to the JSON file
        "1235": {"version": "1.10.0", "b64": "...."},         # base64 text sent as it is
        "1300": {"version": "2.0.0", "data": "raw text", "listed": false}
      }
    }
  },
  "recovery": {"0000AAAA 0000BBBB 0000CCCC 0000DDDD": {"serial": "40F5849A", "build": "1234"}}
}
"""
import argparse
import base64
import http.server
import json
import os
import signal
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import zlib

MODES = {
    "status": "answer with the HTTP status given as --misbehave status:CODE (the normal body)",
    "garbage": "200 with a body that is not an answer",
    "empty": "200 with an empty body",
    "notok": "200 with a first line that is not ok",
    "truncate": "announce the whole body, send half of it, close",
    "stall": "send the headers and half the body, then nothing more",
    "silent": "read the request and never answer",
    "huge": "announce and send a body of 300 MiB",
    "huge-stream": "send an endless body without a length",
    "badbase64": "a BIRD answer whose line is not base64",
    "cr": "a BIRD answer whose base64 line ends with a carriage return",
    "noline": "ok answers without their value lines",
    "redirect": "302 to the same URL on another path",
    "slow": "answer normally after --misbehave slow:SECONDS (default 1)",
    "trickle": "announce the whole body and send it one byte every --misbehave trickle:SECONDS (default 0.5)",
    "escape": "answers whose text fields (build, version, token) carry terminal escape sequences",
}

HUGE = 300 * 1024 * 1024


def bird_version(data):
    """Version text of a BIRD file's info block, or empty."""
    try:
        if data[:4] != b"bird":
            return ""
        content = zlib.decompress(data[6:])
        count = int.from_bytes(content[0:4], "big")
        pos = 4
        for _ in range(count):
            kind = content[pos] & 0x1F
            length = int.from_bytes(content[pos + 1:pos + 5], "big")
            block = content[pos + 5:pos + 5 + length]
            if kind == 4:
                field = block[16:32].decode("ascii", "replace")
                return field.split(" ")[0][:15]
            pos += 5 + length
    except Exception:
        pass
    return ""


def default_jwt(serial):
    enc = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
    header = enc(b'{"alg":"none","typ":"JWT"}')
    payload = enc(json.dumps({"sn": serial, "features": ["standin"]}).encode())
    return "%s.%s.%s" % (header, payload, enc(("sig-" + serial).encode()))


class Catalogue:
    """Devices, builds and recovery entries the stand-in serves."""

    def __init__(self):
        self.devices = {}
        self.recovery = {}

    def add_device(self, serial, current=None, firmware=None, jwt=None):
        serial = serial.upper()
        dev = self.devices.setdefault(serial, {"builds": {}})
        dev["current"] = current
        dev["firmware"] = firmware or ("fw-" + serial)
        dev["jwt"] = jwt or default_jwt(serial)
        return dev

    def finish(self):
        for dev in self.devices.values():
            if dev["current"] is None:
                numbers = [b for b in dev["builds"] if b.isdigit()]
                dev["current"] = max(numbers, key=int) if numbers else None

    @classmethod
    def from_folder(cls, folder):
        cat = cls()
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if not os.path.isdir(path):
                continue
            dev = cat.add_device(name)
            for file in sorted(os.listdir(path)):
                if file.endswith(".bird"):
                    with open(os.path.join(path, file), "rb") as fh:
                        data = fh.read()
                    dev["builds"][file[:-5]] = {"version": bird_version(data), "bytes": data, "listed": True}
        cat.finish()
        return cat

    @classmethod
    def from_json(cls, path):
        with open(path) as fh:
            desc = json.load(fh)
        base = os.path.dirname(os.path.abspath(path))
        cat = cls()
        for serial, d in desc.get("devices", {}).items():
            dev = cat.add_device(serial, d.get("current"), d.get("firmware"), d.get("jwt"))
            for build, b in d.get("builds", {}).items():
                entry = {"version": b.get("version", ""), "listed": b.get("listed", True)}
                if "file" in b:
                    with open(os.path.join(base, b["file"]), "rb") as fh:
                        entry["bytes"] = fh.read()
                elif "b64" in b:
                    entry["b64"] = b["b64"]
                else:
                    entry["bytes"] = b.get("data", "").encode()
                if not entry["version"] and "bytes" in entry:
                    entry["version"] = bird_version(entry["bytes"])
                dev["builds"][str(build)] = entry
        for fp, r in desc.get("recovery", {}).items():
            cat.recovery[" ".join(fp.upper().split())] = r
        cat.finish()
        return cat


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "UpdateServerStandIn/1"

    def log_message(self, fmt, *args):  # keep stderr quiet
        pass

    # -------------------------------------------------------------- answers
    def answer(self, op, params):
        """(status, body bytes) of a well-behaved server."""
        cat = self.server.catalogue
        if op == "hi":
            return 200, b"ok\n"
        if op == "fix":
            fp = " ".join(params.get("fp", "").replace("%20", " ").upper().split())
            r = cat.recovery.get(fp)
            if not r:
                return 200, b"error unknown fingerprint\n"
            return 200, ("ok\n%s\n%s\n" % (r["serial"], r["build"])).encode()
        serial = params.get("sn", "")
        dev = cat.devices.get(serial)
        if dev is None:
            return 200, b"error unknown device\n"
        if op == "qu":
            if not dev["current"]:
                return 200, b"error no build for device\n"
            return 200, ("ok\n%s\n%s\n" % (dev["current"], dev["firmware"])).encode()
        if op == "builds":
            lines = "".join("%s;%s\n" % (b, e["version"]) for b, e in sorted(dev["builds"].items())
                            if e.get("listed", True))
            return 200, ("ok\n" + lines).encode()
        if op == "bird":
            entry = dev["builds"].get(params.get("bld", ""))
            if entry is None or params.get("fw") != dev["firmware"]:
                return 200, b"error no such build\n"
            text = entry["b64"] if "b64" in entry else base64.b64encode(entry["bytes"]).decode()
            return 200, ("ok\n" + text + "\n").encode()
        if op == "ent_jwt":
            return 200, ("ok\n%s\n" % dev["jwt"]).encode()
        return 400, b"error unknown op\n"

    def do_GET(self):
        self.server.log_query(self.path)
        path, _, query = self.path.partition("?")
        params = {}
        for pair in query.split("&"):
            if pair:
                key, _, value = pair.partition("=")
                params.setdefault(urllib.parse.unquote(key), urllib.parse.unquote(value))
        op = params.get("op", "")
        if path != self.server.query_path:
            return self.send(404, b"not found\n")
        status, body = self.answer(op, params)
        mode, arg = self.server.misbehave
        if mode and (self.server.misbehave_op in (None, op)):
            return self.misbehave(mode, arg, status, body, op)
        self.send(status, body)

    def send(self, status, body, length=None, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("Connection", "close")
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True

    def hold(self):
        """Keep the connection open, sending nothing, until the client leaves or the server stops."""
        self.connection.settimeout(0.5)
        while not self.server.stopping.is_set():
            try:
                if self.connection.recv(1) == b"":
                    return
            except (TimeoutError, OSError) as exc:
                if isinstance(exc, TimeoutError) or "timed out" in str(exc):
                    continue
                return

    def misbehave(self, mode, arg, status, body, op):
        if mode == "status":
            return self.send(int(arg or 500), body)
        if mode == "garbage":
            return self.send(200, b"\x00\xffgarbage<html>\x01\x02 not an answer\n\xfe")
        if mode == "empty":
            return self.send(200, b"")
        if mode == "notok":
            return self.send(200, b"OK\n" + body.split(b"\n", 1)[-1])
        if mode == "noline":
            return self.send(200, b"ok\n")
        if mode == "truncate":
            self.send(200, body[:len(body) // 2], length=len(body))
            return
        if mode == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.hold()
            self.close_connection = True
            return
        if mode == "silent":
            self.hold()
            self.close_connection = True
            return
        if mode in ("huge", "huge-stream"):
            self.send_response(200)
            if mode == "huge":
                self.send_header("Content-Length", str(HUGE))
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"ok\n" + b"A" * (1024 * 1024 - 3)
            sent = 0
            try:
                while sent < HUGE + 64 * 1024 * 1024 and not self.server.stopping.is_set():
                    self.wfile.write(chunk)
                    sent += len(chunk)
                    chunk = b"A" * (1024 * 1024)
            except OSError:
                pass
            self.close_connection = True
            return
        if mode == "badbase64":
            if op == "bird":
                return self.send(200, b"ok\nNot*base64!text\n")
            return self.send(status, body)
        if mode == "cr":
            if op == "bird":
                return self.send(200, body.replace(b"\n", b"\r\n"))
            return self.send(status, body)
        if mode == "slow":
            self.server.stopping.wait(float(arg or 1))
            return self.send(status, body)
        if mode == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", str(len(body) + 1024))
            self.end_headers()
            pause = float(arg or 0.5)
            data = body + b"A" * 1024
            try:
                for i in range(len(data)):
                    if self.server.stopping.wait(pause):
                        break
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
            return
        if mode == "escape":
            esc = b"\x1b]0;owned\x07\x1b[2J"
            if op == "builds":
                return self.send(200, b"ok\n1300" + esc + b";2.0.0" + esc + b"\n")
            if op == "ent_jwt":
                return self.send(200, b"ok\naa" + esc + b".bb.cc\n")
            if op == "qu":
                return self.send(200, b"ok\n1300\nfw" + esc + b"\n")
            return self.send(status, body)
        if mode == "redirect":
            return self.send(302, b"moved\n", headers=[("Location", "/elsewhere")])
        return self.send(status, body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, catalogue, query_log, misbehave, misbehave_op, query_path, tls):
        super().__init__(address, Handler)
        self.catalogue = catalogue
        self.query_log = query_log
        self.misbehave = misbehave
        self.misbehave_op = misbehave_op
        self.query_path = query_path
        self.tls = tls
        self.stopping = threading.Event()
        self.log_lock = threading.Lock()

    def log_query(self, target):
        if not self.query_log:
            return
        with self.log_lock, open(self.query_log, "a") as fh:
            fh.write(target + "\n")

    def finish_request(self, request, client_address):
        # TLS handshakes run on the connection's own thread, so a client that
        # stalls in the handshake does not hold up others.
        if self.tls:
            try:
                request.settimeout(30)
                request = self.tls.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    src = ap.add_mutually_exclusive_group(required=True)
    src.add_argument("--data", help="folder of device folders holding BUILD.bird files")
    src.add_argument("--config", help="JSON description of devices, builds and recovery entries")
    ap.add_argument("--port", type=int, default=0, help="port (default: a free one)")
    ap.add_argument("--path", default="/cgi/u", help="query path (default /cgi/u)")
    ap.add_argument("--cert", help="PEM certificate chain: serve HTTPS")
    ap.add_argument("--key", help="PEM private key for --cert")
    ap.add_argument("--query-log", help="append every request target to this file")
    ap.add_argument("--misbehave", help="MODE[:ARG], one of: " + ", ".join(MODES))
    ap.add_argument("--misbehave-op", help="misbehave only for this op")
    args = ap.parse_args(argv)

    catalogue = Catalogue.from_folder(args.data) if args.data else Catalogue.from_json(args.config)
    mode, _, arg = (args.misbehave or "").partition(":")
    if mode and mode not in MODES:
        ap.error("unknown misbehaviour %r" % mode)
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", args.port), catalogue, args.query_log, (mode, arg), args.misbehave_op,
                    args.path, tls)
    port = server.server_address[1]

    def stop(*_):
        server.stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("READY port=%d url=%s://127.0.0.1:%d%s" % (port, "https" if tls else "http", port, args.path),
          flush=True)
    server.serve_forever(poll_interval=0.2)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
