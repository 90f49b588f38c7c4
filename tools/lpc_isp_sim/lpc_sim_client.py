"""Starts tools/lpc_isp_sim/lpc_isp_sim.py as a child process and talks to its
control channel; for tests and benchmarks."""
import json
import os
import select
import socket
import subprocess
import sys
import time

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lpc_isp_sim.py")


class SimProcess:
    def __init__(self, *options, start_timeout=15):
        self.proc = subprocess.Popen([sys.executable, SIM] + list(options), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = b""
        deadline = time.monotonic() + start_timeout
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                break
            line += chunk
        if not line.startswith(b"READY "):
            self.proc.kill()
            raise RuntimeError("simulator did not start: %r %s" % (line, self.proc.stderr.read().decode()))
        info = json.loads(line.decode().split(" ", 1)[1])
        self.pty = info["pty"]
        host, port = info["control"].rsplit(":", 1)
        self.control = socket.create_connection((host, int(port)), timeout=10)
        self.reader = self.control.makefile("rb")

    def command(self, text):
        self.control.sendall((text + "\n").encode())
        answer = json.loads(self.reader.readline().decode())
        if not answer.get("ok"):
            raise RuntimeError("simulator refused %r: %s" % (text, answer.get("error")))
        return answer

    def state(self):
        return self.command("state")

    def flash(self, scratch_path):
        self.command("dump " + scratch_path)
        with open(scratch_path, "rb") as fh:
            return fh.read()

    def stop(self):
        try:
            self.control.close()
        except OSError:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()
