#!/usr/bin/env python3
"""i.MX RT1050 serial-download simulator: plays a chip whose ROM boot loader
waits in serial-download mode, over a pseudo-terminal (the UART) and, on
request, over a TCP socket that an emulated hidraw device is bridged to. A
good jump starts the "recovery loader": a simulated module (tools/module_sim)
with the firmware-upgrade entity, reachable on a TCP port in the module
simulator's framing. Python 3 standard library only.

COMMAND LINE
    imx_sim.py [--hid-listen] [--fingerprint "W0 W1 W2 W3"] [--serial HEX]
               [--model N] [--fault NAME]... [--boot-ms N]
               [--firmware-build N] [--verbose]

  --fingerprint  the chip's four identifier words in hex, in the order the
                 program prints them (default "00000000 11111111 22222222 33333333")
  --serial       the recovery loader's serial number (default DEADDEAD)
  --model        its model code (default 13)
  --fault        misbehaviour of the ROM, any number of times:
                   silence        no answer to anything
                   bad_hab        every status is the HAB failure 0x33333333,
                                  the completion of a write file included
                   no_completion  WRITE_FILE answers its security mode only
                   jump_refused   every jump answers the HAB failure status
                   no_enumerate   after a good jump the loader never comes up
  --boot-ms      time from a good jump until the loader accepts (default 50)
  --firmware-build  a REBOOT after firmware was written starts that firmware
                 instead of the ROM: after --boot-ms the module accepts again
                 on "module_tcp" and reports build N (over emulated USB it
                 then appears under the device's serial number, see
                 usb_bridge --replug-serial). Without it the chip goes back
                 to its ROM.

READY LINE
  Once every endpoint is open, one line on stdout (flushed), nothing else:
    READY {"uart": "/dev/pts/N", "hid": "127.0.0.1:P1", "control": "127.0.0.1:P2",
           "module_tcp": "127.0.0.1:P3"}
  "hid" only with --hid-listen.

UART ("uart")
  Raw bytes as the ROM speaks them on its UART: 16-byte commands, the data
  of a WRITE_FILE or DCD_WRITE right after its command, answers as 4-byte
  words (little-endian) and the bytes read. The association request
  23 45 45 23 in place of a command is echoed. A command or data phase left
  unfinished for 1 s is dropped (anomaly partial_command / partial_data).
  After a good jump the UART belongs to the loader: input is ignored.

HID ("hid")
  One TCP connection at a time (a second is closed at once). Each report in
  either direction is a 2-byte little-endian length followed by the report,
  report ID first. Host to device: report 1 = ID + 16-byte command (17
  bytes), report 2 = ID + up to 1024 data bytes (bytes past the data count
  are padding). Device to host: report 3 = ID + 4 bytes of security mode
  (5 bytes), report 4 = ID + 64 bytes (the status word first, zero-padded;
  read data in 64-byte pieces). A good jump closes the connection and the
  listener (the ROM leaves the bus); when the loader goes away the listener
  opens again on the same port.

ROM DIALOGUE, FUSES, JUMP: see sdp_rom.py. The fingerprint words W0..W3 are
the OCOTP shadow registers CFG3..CFG0 (CFGk = W(3-k) at 0x401F4410 + 0x10*k).

RECOVERY LOADER ("module_tcp")
  The port is taken at start and refuses connections until a good jump; then
  a module (address 2, the serial and model given) accepts connections
  carrying packets back to back, as module_sim's TCP link does. Its system
  entity answers option 39 (chip_id) subindex k with W(3-k); its
  firmware-upgrade entity starts in the loader state, so PREPARE, DATA,
  SUM, WRITE and REBOOT work without INIT or LOAD. A reset of the system
  entity (option 11) or a REBOOT makes the module leave (its links close,
  the port refuses again) and the chip come back in its ROM: the UART and
  HID answer again. RAM and the module's flash are kept.

CONTROL CHANNEL (TCP 127.0.0.1, port in the READY line)
  One command per line, one JSON line each, {"ok": true, ...} or
  {"ok": false, "error": "..."}:
    state                  {"jumped", "jump_address", "writes": [{"address", "length"}],
                            "anomalies": [{"kind", "detail", "t_ms"}], "commands": {NAME: n},
                            "error_status", "registers", "dcd", "resets", "module_up",
                            "hid_connected", "faults"}
    ram ADDRESS LENGTH hex {"ram": "hex"} (numbers decimal or 0x-hex, at most 16 MiB)
    rom_fault NAME [off]   switch a ROM fault on (or off)
    flash SERIAL [hex|base64]  the loader module's flash, as module_sim gives it
    stats [SERIAL], set, fault, clear_faults, drop, down, up, send, raw,
    upgrade, upgrade_reset, flash_dump, ping: as in module_sim, for the module
    quit                   answer and exit 0
"""
import argparse
import errno
import json
import os
import signal
import socket
import struct
import sys
import termios
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "module_sim"))

from kmsim.control import ControlServer  # noqa: E402
from kmsim.loop import Loop  # noqa: E402
from kmsim.module import SimModule, parse_serial  # noqa: E402
from kmsim.transports import TcpTransport, flush_pty  # noqa: E402
from kmsim.upgrade import attach  # noqa: E402

import sdp_rom  # noqa: E402

PARTIAL_TIMEOUT_S = 1.0
MAX_REPORT = 1 + 1024 + 64      # anything longer is not a report of this device
MAX_ANOMALIES = 100
MAX_RAM_DUMP = 16 << 20


class PortHold:
    """Keeps a TCP port of 127.0.0.1 taken while nobody listens on it: a bound
    socket that does not listen refuses connections, and the port is not
    handed to anyone else meanwhile."""

    def __init__(self):
        self.sock = None

    def take(self, port):
        if self.sock is not None or not port:
            return
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            s.close()
            return
        self.sock = s

    def release(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


class UartLink:
    """The ROM's UART on a pseudo-terminal. The simulator keeps the slave
    side open too, so the host may open and close it at will."""

    def __init__(self, sim):
        self.sim, self.loop = sim, sim.loop
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave, termios.TCSANOW)
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)
        self.buf = bytearray()
        self.out = bytearray()
        self.idle_timer = None
        self.loop.add_reader(self.master, self._readable)

    def _readable(self):
        try:
            data = os.read(self.master, 65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as exc:
            if exc.errno == errno.EIO:
                return
            raise
        if not self.sim.rom_listening("uart", len(data)):
            return
        self.buf += data
        self._parse()
        self.loop.cancel(self.idle_timer)
        self.idle_timer = None
        if self.buf or self.sim.rom.expects_data():
            self.idle_timer = self.loop.call_later(PARTIAL_TIMEOUT_S, self._idle)

    def _parse(self):
        rom = self.sim.rom
        while self.buf and not self.sim.jumped:
            if rom.expects_data():
                taken, answers = rom.data(bytes(self.buf))
                del self.buf[:taken]
                self.send(answers)
                continue
            if self.buf[:4] == b"\x23\x45\x45\x23":
                del self.buf[:4]
                self.write(b"\x23\x45\x45\x23")
                continue
            if len(self.buf) < 16:
                return
            raw = bytes(self.buf[:16])
            del self.buf[:16]
            answers, jump = rom.command(raw)
            self.send(answers)
            if jump is not None:
                self.buf.clear()
                self.sim.jump(jump)

    def _idle(self):
        self.idle_timer = None
        if self.buf:
            self.sim.anomaly("partial_command", "uart: %s" % bytes(self.buf).hex())
            self.buf.clear()
        self.sim.rom.abandon()

    def send(self, answers):
        for kind, value in answers:
            self.write(value if kind == "data" else value.to_bytes(4, "little"))

    def write(self, raw):
        self.out += raw
        self._flush()

    def _flush(self):
        flush_pty(self.loop, self.master, self.out, self._flush)

    def reset(self):
        self.buf.clear()
        self.out.clear()

    def close(self):
        if self.master is not None:
            self.loop.forget(self.master)
            os.close(self.master)
            os.close(self.slave)
            self.master = None


class HidLink:
    """The ROM's USB HID reports over TCP, for an emulated hidraw device."""

    def __init__(self, sim):
        self.sim, self.loop = sim, sim.loop
        self.listener = None
        self.conn = None
        self.inbuf = bytearray()
        self.port = 0
        self.hold = PortHold()
        self.listen()
        self.port = self.listener.getsockname()[1]

    def endpoint(self):
        return "127.0.0.1:%d" % self.port

    def listen(self):
        if self.listener is not None:
            return
        self.hold.release()
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", self.port))
            s.listen(4)
        except OSError as exc:
            s.close()
            if not self.port:
                raise
            self.sim.anomaly("rebind_failed", "hid port %d: %s" % (self.port, exc))
            self.loop.call_later(0.05, self.listen)
            return
        s.setblocking(False)
        self.listener = s
        self.loop.add_reader(s.fileno(), self._accept)

    def _accept(self):
        try:
            sock, _ = self.listener.accept()
        except OSError:
            return
        if self.conn is not None:
            self.sim.anomaly("second_hid_connection", "closed at once")
            sock.close()
            return
        sock.setblocking(True)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.settimeout(5.0)
        self.conn = sock
        self.inbuf = bytearray()
        self.loop.add_reader(sock.fileno(), self._readable)

    def connected(self):
        return self.conn is not None

    def _readable(self):
        try:
            data = self.conn.recv(65536)
        except OSError:
            data = b""
        if not data:
            if self.inbuf:
                self.sim.anomaly("partial_report", "hid closed with %d bytes" % len(self.inbuf))
            self.drop()
            return
        self.inbuf += data
        while len(self.inbuf) >= 2 and self.conn is not None:
            length = struct.unpack_from("<H", self.inbuf)[0]
            if length == 0 or length > MAX_REPORT:
                self.sim.anomaly("bad_report", "report length %d" % length)
                self.drop()
                return
            if len(self.inbuf) < 2 + length:
                return
            report = bytes(self.inbuf[2:2 + length])
            del self.inbuf[:2 + length]
            self._report(report)

    def _report(self, report):
        if not self.sim.rom_listening("hid", len(report)):
            return
        rom = self.sim.rom
        rid, body = report[0], report[1:]
        if rid == 1:
            if rom.expects_data():
                rom.abandon()
            if len(body) < 16:
                self.sim.anomaly("bad_report", "command report of %d bytes" % len(report))
                return
            answers, jump = rom.command(body[:16])
            self.send(answers)
            if jump is not None:
                self.sim.jump(jump)
        elif rid == 2:
            if not rom.expects_data():
                self.sim.anomaly("unexpected_data", "data report of %d bytes" % len(report))
                return
            _, answers = rom.data(body)
            self.send(answers)
        else:
            self.sim.anomaly("bad_report", "report ID %d from the host" % rid)

    def send(self, answers):
        for kind, value in answers:
            if kind == "hab":
                self._report_out(b"\x03" + value.to_bytes(4, "little"))
            elif kind == "status":
                self._report_out(b"\x04" + value.to_bytes(4, "little") + bytes(60))
            else:
                for i in range(0, max(len(value), 1), 64):
                    piece = value[i:i + 64]
                    self._report_out(b"\x04" + piece + bytes(64 - len(piece)))

    def _report_out(self, report):
        if self.conn is None:
            return
        try:
            self.conn.sendall(struct.pack("<H", len(report)) + report)
        except OSError:
            self.drop()

    def drop(self):
        if self.conn is not None:
            self.loop.forget(self.conn.fileno())
            self.conn.close()
            self.conn = None

    def leave_bus(self):
        """The chip left its ROM: the HID device is gone until it comes back.
        The listener goes first, so a peer that sees its link end finds the
        port refusing at once."""
        if self.listener is not None:
            self.loop.forget(self.listener.fileno())
            self.listener.close()
            self.listener = None
        self.hold.take(self.port)
        self.drop()

    def close(self):
        self.leave_bus()
        self.hold.release()


class RecoveryModule(SimModule):
    """The module the recovery loader presents once started."""

    def __init__(self, loop, cfg, sim):
        self.sim = None
        self.hold = PortHold()
        super().__init__(loop, cfg)
        self.sim = sim

    def port(self):
        return self.transports[0].port if self.transports else 0

    def go_up(self):
        self.hold.release()
        super().go_up()

    def option_called(self, name):
        if name == "reset":
            # the answer goes out first; then the chip restarts into its ROM
            self.loop.call_later(0.02, self.sim.loader_gone, "reset")

    def go_down(self, ms=-1):
        # Away for good (a REBOOT, or "down" without a time): the chip
        # restarts into its ROM. Away for a while: the loader drops its links.
        # Stop listening before the links close (as in HidLink.leave_bus).
        for t in self.transports:
            if t.listener is not None:
                self.loop.forget(t.listener.fileno())
                t.listener.close()
                t.listener = None
        self.hold.take(self.port())
        super().go_down(ms)
        if self.sim is not None and (ms is None or ms < 0):
            self.sim.loader_gone("reboot")


class ImxSimulator:
    def __init__(self, fingerprint, serial, model, faults, hid, boot_ms, firmware_build=None):
        self.loop = Loop()
        self.anomalies = []
        self.faults = set(faults)
        self.rom = sdp_rom.Rom(fingerprint, self.faults, self.anomaly)
        self.jumped = False
        self.jump_address = None
        self.resets = 0
        self.boot_s = boot_ms / 1000.0
        self._boot_timer = None
        self.firmware_build = firmware_build
        self.firmware_running = False
        self.uart = self.hid = self.control = None
        self.module = RecoveryModule(self.loop, {
            "serial": serial, "address": 2, "model": model, "chip_id": list(fingerprint),
            "upgrade": {"reboot_down_ms": -1, "loader_down_ms": -1, "new_build": firmware_build}}, self)
        self.entity = attach(self.module, {})
        try:
            self.module.transports.append(TcpTransport(self.loop, self.module, 0))
            self.module.go_down(-1)    # the port refuses until a good jump
            self.uart = UartLink(self)
            if hid:
                self.hid = HidLink(self)
            self.control = ImxControl(self.loop, self)
        except Exception:
            self.close()
            raise

    # ----------------------------------------------------------- records
    def anomaly(self, kind, detail=""):
        self.anomalies.append({"kind": kind, "detail": detail, "t_ms": self.loop.ms()})
        del self.anomalies[:-MAX_ANOMALIES]

    def rom_listening(self, link, count):
        """False while the ROM is not the one listening (the loader runs, or
        the chip was told to keep silent)."""
        if self.jumped:
            return False
        if "silence" in self.faults:
            self.anomaly("ignored_silent", "%s: %d bytes" % (link, count))
            return False
        return True

    # --------------------------------------------------------- lifecycle
    def jump(self, address):
        self.jumped = True
        self.jump_address = address
        self.uart.reset()
        if self.hid is not None:
            self.hid.leave_bus()
        if "no_enumerate" not in self.faults:
            self._boot_timer = self.loop.call_later(self.boot_s, self._loader_up)

    def _loader_up(self):
        self._boot_timer = None
        if not self.jumped:
            return
        # The loader takes firmware blocks at once; what it wrote to flash
        # before stays there.
        self.entity.state = "loader"
        self.entity.block = None
        self.entity.pending.clear()
        self.module.go_up()

    def loader_gone(self, why):
        if not self.jumped:
            return
        self.resets += 1
        if why == "reboot" and self.firmware_build is not None and self.entity.images["firmware"]:
            # The chip restarts into the firmware just written, which comes
            # up as the module (reporting its new build) after the boot time.
            self.firmware_running = True
            self.loop.cancel(self._boot_timer)
            self._boot_timer = self.loop.call_later(self.boot_s, self.module.go_up)
            return
        self.jumped = False
        self.loop.cancel(self._boot_timer)
        self._boot_timer = None
        if not self.module.down:
            self.module.go_down(-1)
        self.rom.error = sdp_rom.STATUS_OK
        self.rom.pending = None
        self.uart.reset()
        if self.hid is not None:
            self.hid.listen()

    # ------------------------------------------- for kmsim's control server
    def all_modules(self):
        return [self.module]

    def module_of(self, serial):
        if parse_serial(serial) != self.module.serial:
            raise ValueError("no module %08X" % parse_serial(serial))
        return self.module

    def state(self):
        return {"jumped": self.jumped, "jump_address": self.jump_address or 0,
                "writes": self.rom.export_writes(), "anomalies": list(self.anomalies),
                "commands": dict(self.rom.counts), "error_status": self.rom.error,
                "registers": {"%08X" % a: v for a, v in sorted(self.rom.registers.items())},
                "dcd": list(self.rom.dcd), "resets": self.resets,
                "module_up": self.jumped and not self.module.down, "firmware_running": self.firmware_running,
                "hid_connected": bool(self.hid and self.hid.connected()), "faults": sorted(self.faults)}

    def ready_line(self):
        info = {"uart": self.uart.path}
        if self.hid is not None:
            info["hid"] = self.hid.endpoint()
        info["control"] = self.control.endpoint()
        info["module_tcp"] = self.module.transports[0].endpoint()
        return "READY " + json.dumps(info)

    def close(self):
        for t in self.module.transports:
            t.close()
        self.module.hold.release()
        for part in (self.uart, self.hid, self.control):
            if part is not None:
                part.close()


class ImxControl(ControlServer):
    """module_sim's control commands for the loader module, plus the ROM's."""

    def _module(self, args):
        if not args:
            raise ValueError("a module serial number is needed")
        return self.sim.module_of(args[0])

    def cmd_state(self, args, line):
        return self.sim.state()

    def cmd_ram(self, args, line):
        if len(args) < 2:
            raise ValueError("usage: ram ADDRESS LENGTH hex")
        address, length = int(args[0], 0), int(args[1], 0)
        if not 0 <= address <= 0xFFFFFFFF or not 0 <= length <= MAX_RAM_DUMP:
            raise ValueError("address or length out of range")
        if len(args) > 2 and args[2].lower() != "hex":
            raise ValueError("the RAM is given as hex")
        return {"ram": self.sim.rom.read(address, length).hex()}

    def cmd_rom_fault(self, args, line):
        if not args or args[0] not in sdp_rom.FAULTS:
            raise ValueError("rom_fault NAME [off]; NAME one of %s" % ", ".join(sdp_rom.FAULTS))
        if len(args) > 1 and args[1].lower() == "off":
            self.sim.faults.discard(args[0])
        else:
            self.sim.faults.add(args[0])
        return {"faults": sorted(self.sim.faults)}


class _Stop(Exception):
    pass


def _fingerprint(text):
    words = text.split()
    if len(words) != 4:
        raise argparse.ArgumentTypeError("the fingerprint is four hexadecimal words")
    try:
        values = [int(w, 16) for w in words]
    except ValueError:
        raise argparse.ArgumentTypeError("the fingerprint is four hexadecimal words") from None
    if any(not 0 <= v <= 0xFFFFFFFF for v in values):
        raise argparse.ArgumentTypeError("fingerprint words are 32 bits")
    return values


def _serial(text):
    try:
        return parse_serial(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def main(argv=None):
    ap = argparse.ArgumentParser(description="i.MX RT1050 serial-download simulator (see the module docstring).",
                                 epilog=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--hid-listen", action="store_true", help="offer the HID reports on a TCP port")
    ap.add_argument("--fingerprint", type=_fingerprint, default=_fingerprint("00000000 11111111 22222222 33333333"))
    ap.add_argument("--serial", type=_serial, default=0xDEADDEAD)
    ap.add_argument("--model", type=int, choices=range(256), metavar="N", default=13)
    ap.add_argument("--fault", action="append", default=[], choices=sorted(sdp_rom.FAULTS))
    ap.add_argument("--boot-ms", type=int, default=50, help="time from a jump until the loader accepts")
    ap.add_argument("--firmware-build", type=int, default=None, metavar="N",
                    help="a REBOOT after firmware writes starts the firmware, which reports build N")
    ap.add_argument("--verbose", action="store_true", help="print the anomalies on stderr at exit")
    args = ap.parse_args(argv)
    if not 0 <= args.boot_ms <= 600000:
        ap.error("--boot-ms is 0 to 600000")
    try:
        sim = ImxSimulator(args.fingerprint, args.serial, args.model, args.fault, args.hid_listen, args.boot_ms,
                           args.firmware_build)
    except (OSError, ValueError) as exc:
        print("imx_sim: %s" % exc, file=sys.stderr)
        return 2

    def on_signal(signum, frame):
        raise _Stop()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    print(sim.ready_line(), flush=True)
    try:
        sim.loop.run()
    except _Stop:
        pass
    finally:
        if args.verbose:
            for a in sim.anomalies:
                print("rom %s %s" % (a["kind"], a["detail"]), file=sys.stderr)
            for a in sim.module.stats.anomaly_log:
                print("module %s %s" % (a["kind"], a["detail"]), file=sys.stderr)
        sim.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
