"""Starts and stops the update-server stand-in (tools/update_server) for the
end-to-end tests, and makes the BIRD files and certificates they serve."""
import os
import select
import shutil
import subprocess
import sys
import time
import zlib

from harness import BUILD_DIR, SOURCE_DIR

SERVER_SCRIPT = os.path.join(SOURCE_DIR, "tools", "update_server", "update_server.py")
BIRDTOOL = os.path.join(BUILD_DIR, "birdtool")


class StandIn:
    """One stand-in process. `url` is its query URL, `queries()` the request
    targets it logged, in order."""

    def __init__(self, workdir, data=None, config=None, misbehave=None, op=None, cert=None, key=None):
        self.log_path = os.path.join(workdir, "queries-%d.log" % time.monotonic_ns())
        args = [sys.executable, SERVER_SCRIPT, "--query-log", self.log_path]
        args += ["--data", data] if data else ["--config", config]
        if misbehave:
            args += ["--misbehave", misbehave]
        if op:
            args += ["--misbehave-op", op]
        if cert:
            args += ["--cert", cert, "--key", key]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        ready, _, _ = select.select([self.proc.stdout], [], [], 15)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.startswith("READY "):
            self.stop()
            raise RuntimeError("stand-in did not start: %r %r" % (line, self.proc.stderr.read()))
        fields = dict(f.split("=", 1) for f in line.split()[1:])
        self.port = int(fields["port"])
        self.url = fields["url"]

    def queries(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as fh:
            return fh.read().splitlines()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def make_bird(path, build, version, serial="00000000", firmware="firmware:4K:7"):
    """A well-formed BIRD file written by birdtool; a minimal writer of the
    same layout stands in when birdtool has not been built."""
    if os.path.exists(BIRDTOOL):
        subprocess.run([BIRDTOOL, "-q", "-o", path, "--build", str(build), "--version", version,
                        "--serial", serial, "--loader", "0x1000:firmware:1K:3", "--firmware",
                        "0x8000:" + firmware], check=True, timeout=30)
        return
    def field(text):
        return text.encode().ljust(16, b" ")[:16]
    info = field(str(build)) + field(version) + field(serial) + field("")
    image = bytes((i * 31 + build) & 0xFF for i in range(4096))
    blocks = [(4, info), (0, (0x1000).to_bytes(4, "big") + image[:1024]), (1, (0x8000).to_bytes(4, "big") + image)]
    content = len(blocks).to_bytes(4, "big")
    for kind, data in blocks:
        content += bytes([kind]) + len(data).to_bytes(4, "big") + data
    content += (sum(content) & 0xFFFFFFFF).to_bytes(4, "big")
    with open(path, "wb") as fh:
        fh.write(b"bird\x01\x01" + zlib.compress(content))


def make_certificates(folder):
    """A test authority and server certificates signed by it: `good` names
    127.0.0.1 and localhost, `wrongname` names another host only. Returns the
    paths in a dict; needs the openssl command."""
    openssl = shutil.which("openssl")
    if not openssl:
        return None
    def run(*args):
        subprocess.run([openssl] + list(args), check=True, timeout=60, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, cwd=folder)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Updater Test Authority")
    paths = {"ca": os.path.join(folder, "ca.pem")}
    for name, san in (("good", "IP:127.0.0.1,DNS:localhost"), ("wrongname", "DNS:elsewhere.invalid")):
        with open(os.path.join(folder, name + ".ext"), "w") as fh:
            fh.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n" % san)
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
            "-subj", "/CN=" + (san.split(",")[0].split(":")[1]))
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext")
        paths[name] = (os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key"))
    # A hashed folder holding the authority, for SSL_CERT_DIR.
    hashed = os.path.join(folder, "cadir")
    os.mkdir(hashed)
    shutil.copy(paths["ca"], hashed)
    run("rehash", hashed)
    paths["cadir"] = hashed
    # A second, unrelated authority: trusting it must not make the server trusted.
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out", "other.pem", "-days",
        "2", "-subj", "/CN=Unrelated Authority")
    paths["other"] = os.path.join(folder, "other.pem")
    return paths
