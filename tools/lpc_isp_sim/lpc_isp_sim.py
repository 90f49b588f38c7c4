#!/usr/bin/env python3
"""LPC17xx ISP boot-loader simulator on a pseudo-terminal, so the recovery
client can be tried and tested without a chip. Python 3 standard library only.

The simulated chip speaks the boot loader's serial dialogue:
  autobaud "?" -> "Synchronized\\r\\n"; "Synchronized\\r\\n" -> "OK\\r\\n";
  crystal kHz -> "OK\\r\\n"; then commands, each answered "CODE\\r\\n":
  A 0|1 (echo, on after reset), U 23130 (unlock), P/E first last,
  W addr count (UU-encoded lines, a checksum after every 20 lines and after
  the last, answered "OK\\r\\n" or "RESEND\\r\\n"), R addr count, C flash ram
  count, J (part id), K (boot code version), N (serial number, 4 words),
  G addr T (run), B baud stop (the new rate applies after the answer).
Anything else, "T 81965" included, is INVALID_COMMAND (1).

Memory: flash 0x0..0x80000 (16 x 4 KiB then 14 x 32 KiB sectors) that
programs like NOR flash (bits only go from 1 to 0) and only into prepared
sectors; RAM 0x10000000..0x10008000 whose first 0x200 bytes the ISP uses
(writes below 0x10000200 are refused with ADDR_NOT_MAPPED). RAM starts out
with stale bytes (0xA5), so a copy of RAM that was never written shows.

Line rate: the chip is synchronised at the rate the host's side of the pty
has when "?" arrives (read from the pty's termios); bytes the host sends at
another rate are garbage to the chip (they spoil the line being received)
and bytes the chip sends while the host is at another rate reach it as
garbage. --pace delays every byte in both directions by 10 bit times at the
synchronised rate, as a real UART would.

COMMAND LINE
    lpc_isp_sim.py [--serial W0,W1,W2,W3] [--part-id N] [--bootcode MAJ.MIN]
                   [--pace] [--fault SPEC]... [--flash-in FILE]
                   [--flash-out FILE] [--control-port N]
                   [--erase-ms-per-sector N] [--verbose]

READY LINE (stdout, flushed; nothing else goes there)
    READY {"pty": "/dev/pts/5", "control": "127.0.0.1:40124"}

FAULTS (--fault SPEC or the control command "fault SPEC")
    no_sync                 "?" is never answered
    resend_once[:N]         the N-th write checksum (default 1st) is answered
                            RESEND once
    resend_always[:N]       from the N-th write checksum on, always RESEND
    reject:CMD:CODE[:N]     the N-th command with letter CMD (default 1st)
                            is answered CODE instead of being carried out
    silence:LINES           after LINES write data lines the chip goes silent
    vanish:LINES            after LINES write data lines the pty disappears

CONTROL CHANNEL (TCP on 127.0.0.1, one line per command, one JSON line back)
    ping | state | dump PATH | fault SPEC | clear_faults | reset | quit
  "state" gives the dialogue state, synchronised rate, echo, lock, prepared
  sectors, the go address, whether the vector table in sector 0 is valid
  (the boot ROM would start user code), the command lines received, counters
  and anomalies. "reset" is a power cycle with the ISP pin held: back to
  autobaud, echo on, locked. "dump PATH" writes the flash image to PATH.
"""
import argparse
import json
import os
import selectors
import signal
import socket
import sys
import termios
import time
import tty

FLASH_SIZE = 0x80000
RAM_BASE = 0x10000000
RAM_SIZE = 0x8000
RAM_ISP_END = 0x10000200
SECTORS = [(i * 0x1000, 0x1000) for i in range(16)] + [(0x10000 + i * 0x8000, 0x8000) for i in range(14)]
COPY_LENGTHS = (256, 512, 1024, 4096)
BAUDS_ACCEPTED = (9600, 19200, 38400, 57600, 115200, 230400)
UNLOCK_CODE = 23130
LPC1768_PART_ID = 0x26013F37
LINE_MAX = 256

CMD_SUCCESS, INVALID_COMMAND, SRC_ADDR_ERROR, DST_ADDR_ERROR = 0, 1, 2, 3
SRC_ADDR_NOT_MAPPED, DST_ADDR_NOT_MAPPED, COUNT_ERROR, INVALID_SECTOR = 4, 5, 6, 7
SECTOR_NOT_BLANK, SECTOR_NOT_PREPARED, COMPARE_ERROR, BUSY = 8, 9, 10, 11
PARAM_ERROR, ADDR_ERROR, ADDR_NOT_MAPPED, CMD_LOCKED = 12, 13, 14, 15
INVALID_CODE, INVALID_BAUD_RATE, INVALID_STOP_BIT = 16, 17, 18

SPEEDS = {getattr(termios, "B%d" % b): b for b in
          (50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600,
           115200, 230400, 460800, 921600) if hasattr(termios, "B%d" % b)}


def sector_of(address):
    for number, (start, size) in enumerate(SECTORS):
        if start <= address < start + size:
            return number
    return None


def uuencode_line(data):
    def ch(v):
        return 0x60 if v == 0 else v + 32
    out = bytearray([ch(len(data))])
    padded = bytes(data) + b"\0" * (-len(data) % 3)
    for i in range(0, len(padded), 3):
        b0, b1, b2 = padded[i], padded[i + 1], padded[i + 2]
        out += bytes([ch(b0 >> 2), ch(((b0 & 3) << 4) | (b1 >> 4)), ch(((b1 & 15) << 2) | (b2 >> 6)), ch(b2 & 63)])
    return bytes(out)


def uudecode_line(line):
    """Bytes of one UU line, or None when the line is too short for its count."""
    if not line:
        return None
    count = (line[0] - 32) & 0x3F
    body = line[1:]
    if len(body) < ((count + 2) // 3) * 4:
        return None
    out = bytearray()
    for i in range(0, ((count + 2) // 3) * 4, 4):
        v = [(c - 32) & 0x3F for c in body[i:i + 4]]
        out += bytes([((v[0] << 2) | (v[1] >> 4)) & 0xFF, ((v[1] << 4) | (v[2] >> 2)) & 0xFF,
                      ((v[2] << 6) | v[3]) & 0xFF])
    return bytes(out[:count])


class Faults:
    def __init__(self):
        self.rules = []

    def add(self, spec):
        words = spec.strip().split(":")
        kind = words[0].lower()
        if kind == "no_sync":
            self.rules.append({"kind": kind})
        elif kind in ("resend_once", "resend_always"):
            self.rules.append({"kind": kind, "n": int(words[1]) if len(words) > 1 else 1, "used": False})
        elif kind == "reject":
            if len(words) < 3:
                raise ValueError("reject:CMD:CODE[:N]")
            self.rules.append({"kind": kind, "cmd": words[1].upper(), "code": int(words[2]),
                               "n": int(words[3]) if len(words) > 3 else 1, "used": False})
        elif kind in ("silence", "vanish"):
            if len(words) < 2:
                raise ValueError("%s:LINES" % kind)
            self.rules.append({"kind": kind, "lines": int(words[1]), "used": False})
        else:
            raise ValueError("unknown fault %r" % spec)

    def has(self, kind):
        return any(r["kind"] == kind for r in self.rules)

    def checksum_answer_resend(self, number):
        for r in self.rules:
            if r["kind"] == "resend_once" and r["n"] == number and not r["used"]:
                r["used"] = True
                return True
            if r["kind"] == "resend_always" and number >= r["n"]:
                return True
        return False

    def reject(self, letter, occurrence):
        for r in self.rules:
            if r["kind"] == "reject" and r["cmd"] == letter and r["n"] == occurrence and not r["used"]:
                r["used"] = True
                return r["code"]
        return None

    def after_lines(self, lines):
        for r in self.rules:
            if r["kind"] in ("silence", "vanish") and not r["used"] and lines >= r["lines"]:
                r["used"] = True
                return r["kind"]
        return None

    def export(self):
        return [dict(r) for r in self.rules]


class Chip:
    """The boot loader's dialogue and memories. Bytes come in through feed();
    what the chip sends goes out through emit(bytes) and rate switches through
    emit_rate(baud), both queued in order by the line."""

    def __init__(self, serial_words, part_id, bootcode, faults, erase_ms=0, flash=None):
        self.serial_words = serial_words
        self.part_id = part_id
        self.bootcode = bootcode
        self.faults = faults
        self.erase_ms = erase_ms
        self.flash = bytearray(flash) if flash is not None else bytearray(b"\xff" * FLASH_SIZE)
        self.out = []            # queued ("bytes", data) / ("rate", baud) / ("vanish",)
        self.commands = []       # command lines received, in order
        self.anomalies = []
        self.counters = {"checksums": 0, "resends_sent": 0, "data_lines": 0, "garbled_bytes": 0,
                         "copies": 0, "bytes_copied": 0, "rejected": 0}
        self.command_counts = {}
        self.power_on()

    # ------------------------------------------------------------ state
    def power_on(self):
        self.state = "autobaud"
        self.rate = None
        self.echo = True
        self.unlocked = False
        self.prepared = set()
        self.line = bytearray()
        self.garbled = False
        self.go_address = None
        self.ram = bytearray(b"\xa5" * RAM_SIZE)
        self.write = None
        self.read = None

    def export(self):
        return {"state": self.state, "synced_baud": self.rate, "echo": self.echo, "unlocked": self.unlocked,
                "prepared": sorted(self.prepared), "go": self.go_address,
                "user_code_valid": self.user_code_valid(),
                "sector0_blank": all(b == 0xFF for b in self.flash[:0x1000]),
                "commands": list(self.commands), "counters": dict(self.counters),
                "anomalies": list(self.anomalies), "faults": self.faults.export()}

    def user_code_valid(self):
        words = [int.from_bytes(self.flash[4 * i:4 * i + 4], "little") for i in range(8)]
        return sum(words) & 0xFFFFFFFF == 0

    def anomaly(self, text):
        if len(self.anomalies) < 200:
            self.anomalies.append(text)

    # ------------------------------------------------------------ output
    def send(self, text):
        self.out.append(("bytes", text if isinstance(text, bytes) else text.encode()))

    def answer(self, code):
        self.send("%d\r\n" % code)

    # ------------------------------------------------------------ input
    def feed(self, data, in_step):
        """Bytes from the host; in_step is False when the host's line rate is
        not the chip's (the bytes are garbage to the chip)."""
        for byte in data:
            if self.state in ("running", "silent", "gone"):
                return
            if self.state == "autobaud":
                if byte == ord("?") and not self.faults.has("no_sync"):
                    self.rate = None  # set by the line from the host's rate
                    self.state = "sync_wait"
                    self.line.clear()
                    self.garbled = False
                    self.send("Synchronized\r\n")
                continue
            if not in_step:
                self.garbled = True
                self.counters["garbled_bytes"] += 1
                continue
            if self.echo:
                self.send(bytes([byte]))
            if byte != 0x0A:
                if len(self.line) < LINE_MAX:
                    self.line.append(byte)
                else:
                    self.garbled = True
                continue
            line = bytes(self.line).rstrip(b"\r")
            garbled = self.garbled
            self.line.clear()
            self.garbled = False
            self.on_line(line, garbled)

    def on_line(self, line, garbled):
        if self.state == "sync_wait":
            if line == b"Synchronized" and not garbled:
                self.send("OK\r\n")
                self.state = "crystal"
            else:
                self.state = "autobaud"
            return
        if self.state == "crystal":
            if line.isdigit() and not garbled:
                self.send("OK\r\n")
                self.state = "command"
            else:
                self.state = "autobaud"
            return
        if self.state == "write_data":
            self.on_write_line(line, garbled)
            return
        if self.state == "read_ack":
            self.on_read_ack(line)
            return
        if garbled:
            self.commands.append(line.decode("latin-1"))
            self.answer(INVALID_COMMAND)
            return
        if not line:
            return
        self.commands.append(line.decode("latin-1"))
        self.on_command(line.decode("latin-1"))

    # ------------------------------------------------------------ commands
    def on_command(self, text):
        words = text.split()
        letter = words[0].upper() if words else ""
        self.command_counts[letter] = self.command_counts.get(letter, 0) + 1
        forced = self.faults.reject(letter, self.command_counts[letter])
        if forced is not None:
            self.counters["rejected"] += 1
            self.answer(forced)
            return
        handler = getattr(self, "cmd_" + letter, None) if len(letter) == 1 and letter.isalpha() else None
        if handler is None:
            self.answer(INVALID_COMMAND)
            return
        args = []
        for w in words[1:]:
            if w in ("T", "A"):
                args.append(w)
                continue
            try:
                args.append(int(w, 10))
            except ValueError:
                self.answer(PARAM_ERROR)
                return
        handler(args)

    @staticmethod
    def ram_range(address, count):
        return RAM_BASE <= address and address + count <= RAM_BASE + RAM_SIZE

    @staticmethod
    def flash_range(address, count):
        return 0 <= address and address + count <= FLASH_SIZE

    def cmd_U(self, args):
        if len(args) != 1:
            return self.answer(PARAM_ERROR)
        if args[0] != UNLOCK_CODE:
            return self.answer(INVALID_CODE)
        self.unlocked = True
        self.answer(CMD_SUCCESS)

    def cmd_A(self, args):
        if len(args) != 1 or args[0] not in (0, 1):
            return self.answer(PARAM_ERROR)
        self.answer(CMD_SUCCESS)
        self.echo = args[0] == 1

    def cmd_B(self, args):
        if len(args) != 2:
            return self.answer(PARAM_ERROR)
        if args[0] not in BAUDS_ACCEPTED:
            return self.answer(INVALID_BAUD_RATE)
        if args[1] not in (1, 2):
            return self.answer(INVALID_STOP_BIT)
        self.answer(CMD_SUCCESS)
        self.out.append(("rate", args[0]))

    def cmd_J(self, args):
        self.answer(CMD_SUCCESS)
        self.send("%d\r\n" % self.part_id)

    def cmd_K(self, args):
        self.answer(CMD_SUCCESS)
        self.send("%d\r\n%d\r\n" % self.bootcode)

    def cmd_N(self, args):
        self.answer(CMD_SUCCESS)
        self.send("".join("%d\r\n" % w for w in self.serial_words))

    def _sector_args(self, args):
        if len(args) != 2:
            return PARAM_ERROR
        first, last = args
        if first < 0 or last >= len(SECTORS) or last < first:
            return INVALID_SECTOR
        return None

    def cmd_P(self, args):
        bad = self._sector_args(args)
        if bad is not None:
            return self.answer(bad)
        self.prepared.update(range(args[0], args[1] + 1))
        self.answer(CMD_SUCCESS)

    def cmd_E(self, args):
        bad = self._sector_args(args)
        if bad is not None:
            return self.answer(bad)
        if not self.unlocked:
            return self.answer(CMD_LOCKED)
        if not all(s in self.prepared for s in range(args[0], args[1] + 1)):
            return self.answer(SECTOR_NOT_PREPARED)
        for s in range(args[0], args[1] + 1):
            start, size = SECTORS[s]
            self.flash[start:start + size] = b"\xff" * size
        self.prepared.clear()
        if self.erase_ms:
            self.out.append(("delay", self.erase_ms * (args[1] - args[0] + 1) / 1000.0))
        self.answer(CMD_SUCCESS)

    def cmd_W(self, args):
        if len(args) != 2:
            return self.answer(PARAM_ERROR)
        address, count = args
        if address % 4:
            return self.answer(ADDR_ERROR)
        if count % 4 or count <= 0:
            return self.answer(COUNT_ERROR)
        if not self.ram_range(address, count) or address < RAM_ISP_END:
            return self.answer(ADDR_NOT_MAPPED)
        self.answer(CMD_SUCCESS)
        self.state = "write_data"
        self.write = {"address": address, "count": count, "acked": 0, "group": bytearray(), "lines": 0,
                      "bad": False}

    def on_write_line(self, line, garbled):
        w = self.write
        group_done = w["lines"] >= 20 or w["acked"] + len(w["group"]) >= w["count"]
        if group_done:
            self.counters["checksums"] += 1
            try:
                value = int(line.decode("latin-1"), 10)
            except ValueError:
                value = None
            good = (not garbled and not w["bad"] and value is not None
                    and value == sum(w["group"]) & 0xFFFFFFFF)
            if good and self.faults.checksum_answer_resend(self.counters["checksums"]):
                good = False
            if good:
                start = w["address"] - RAM_BASE + w["acked"]
                self.ram[start:start + len(w["group"])] = w["group"]
                w["acked"] += len(w["group"])
                self.send("OK\r\n")
            else:
                self.counters["resends_sent"] += 1
                self.send("RESEND\r\n")
            w["group"] = bytearray()
            w["lines"] = 0
            w["bad"] = False
            if w["acked"] >= w["count"]:
                self.state = "command"
                self.write = None
            return
        self.counters["data_lines"] += 1
        decoded = None if garbled else uudecode_line(line)
        room = w["count"] - w["acked"] - len(w["group"])
        if decoded is None or len(decoded) == 0 or len(decoded) > room:
            w["bad"] = True
            decoded = (decoded or b"\0" * min(45, room))[:room] or b"\0" * min(45, room)
        w["group"] += decoded
        w["lines"] += 1
        hit = self.faults.after_lines(self.counters["data_lines"])
        if hit == "silence":
            self.state = "silent"
        elif hit == "vanish":
            self.state = "gone"
            self.out.append(("vanish",))

    def cmd_R(self, args):
        if len(args) != 2:
            return self.answer(PARAM_ERROR)
        address, count = args
        if address % 4:
            return self.answer(ADDR_ERROR)
        if count % 4 or count <= 0:
            return self.answer(COUNT_ERROR)
        if not (self.ram_range(address, count) or self.flash_range(address, count)):
            return self.answer(ADDR_NOT_MAPPED)
        self.answer(CMD_SUCCESS)
        self.read = {"address": address, "count": count, "acked": 0, "group_end": 0}
        self.state = "read_ack"
        self.send_read_group()

    def memory(self, address, count):
        if self.flash_range(address, count):
            return bytes(self.flash[address:address + count])
        start = address - RAM_BASE
        return bytes(self.ram[start:start + count])

    def send_read_group(self):
        r = self.read
        position, lines, total = r["acked"], 0, 0
        text = bytearray()
        while position < r["count"] and lines < 20:
            n = min(45, r["count"] - position)
            chunk = self.memory(r["address"] + position, n)
            text += uuencode_line(chunk) + b"\r\n"
            total += sum(chunk)
            position += n
            lines += 1
        text += b"%d\r\n" % total
        r["group_end"] = position
        self.send(bytes(text))

    def on_read_ack(self, line):
        r = self.read
        if line == b"OK":
            r["acked"] = r["group_end"]
            if r["acked"] >= r["count"]:
                self.state = "command"
                self.read = None
                return
            self.send_read_group()
        elif line == b"RESEND":
            self.send_read_group()
        else:
            self.state = "command"
            self.read = None
            self.anomaly("read: unexpected acknowledgement %r" % line[:40])

    def cmd_C(self, args):
        if len(args) != 3:
            return self.answer(PARAM_ERROR)
        flash, ram, count = args
        if not self.unlocked:
            return self.answer(CMD_LOCKED)
        if count not in COPY_LENGTHS:
            return self.answer(COUNT_ERROR)
        if flash % 256:
            return self.answer(DST_ADDR_ERROR)
        if ram % 4:
            return self.answer(SRC_ADDR_ERROR)
        if not self.flash_range(flash, count):
            return self.answer(DST_ADDR_NOT_MAPPED)
        if not self.ram_range(ram, count):
            return self.answer(SRC_ADDR_NOT_MAPPED)
        sectors = range(sector_of(flash), sector_of(flash + count - 1) + 1)
        if not all(s in self.prepared for s in sectors):
            return self.answer(SECTOR_NOT_PREPARED)
        source = self.ram[ram - RAM_BASE:ram - RAM_BASE + count]
        target = self.flash[flash:flash + count]
        if any((t & s) != s for t, s in zip(target, source)):
            self.anomaly("copy to 0x%X: programmed bits would have to go from 0 to 1" % flash)
        self.flash[flash:flash + count] = bytes(t & s for t, s in zip(target, source))
        self.prepared.clear()
        self.counters["copies"] += 1
        self.counters["bytes_copied"] += count
        self.answer(CMD_SUCCESS)

    def cmd_G(self, args):
        if len(args) != 2:
            return self.answer(PARAM_ERROR)
        address, mode = args
        if not self.unlocked:
            return self.answer(CMD_LOCKED)
        if mode != "T" or address % 2:
            return self.answer(PARAM_ERROR)
        if not (self.flash_range(address, 4) or self.ram_range(address, 4)):
            return self.answer(ADDR_NOT_MAPPED)
        self.answer(CMD_SUCCESS)
        self.go_address = address
        self.out.append(("run",))


class Line:
    """The chip's end of the pseudo-terminal: reads the host's rate from the
    pty's settings, paces bytes when asked, and carries out the chip's queued
    output (bytes, rate switches, vanishing)."""

    def __init__(self, chip, selector, pace, verbose):
        self.chip, self.selector, self.pace, self.verbose = chip, selector, pace, verbose
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave, termios.TCSANOW)
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)
        self.incoming = []        # (due time, bytes, in_step) when pacing
        self.rx_free = 0.0        # when the line is free to deliver the next byte
        self.outgoing = []        # [due time, bytes] in order
        self.delay_until = 0.0
        self.blocked_until = 0.0
        self.selector.register(self.master, selectors.EVENT_READ, self.readable)

    def host_baud(self):
        try:
            attrs = termios.tcgetattr(self.master)
        except (termios.error, OSError):
            return None
        return SPEEDS.get(attrs[4])

    def byte_time(self):
        rate = self.chip.rate or self.host_baud() or 115200
        return 10.0 / rate

    def readable(self):
        try:
            data = os.read(self.master, 65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            return
        if not data:
            return
        host = self.host_baud()
        # Before synchronisation any rate is the chip's rate.
        in_step = self.chip.rate is None or host == self.chip.rate
        if self.verbose:
            sys.stderr.write("rx %r (host %s, chip %s)\n" % (data[:80], host, self.chip.rate))
        if self.pace:
            now = time.monotonic()
            start = max(now, self.rx_free)
            self.rx_free = start + len(data) * self.byte_time()
            self.incoming.append((self.rx_free, data, in_step, host))
        else:
            self.deliver(data, in_step, host)

    def deliver(self, data, in_step, host):
        waiting_sync = self.chip.state == "autobaud"
        self.chip.feed(data, in_step)
        if waiting_sync and self.chip.state != "autobaud" and self.chip.rate is None:
            self.chip.rate = host or 115200
        self.drain_chip()

    def drain_chip(self):
        while self.chip.out:
            item = self.chip.out[0]
            kind = item[0]
            if kind == "delay":
                self.chip.out.pop(0)
                self.delay_until = max(self.delay_until, time.monotonic()) + item[1]
                continue
            if kind == "bytes":
                self.chip.out.pop(0)
                self.queue_out(item[1])
                continue
            # Rate switches, running and vanishing happen once what was sent
            # before them has left.
            if self.outgoing:
                return
            self.chip.out.pop(0)
            if kind == "rate":
                self.chip.rate = item[1]
            elif kind == "run":
                self.chip.state = "running"
            elif kind == "vanish":
                self.vanish()
                return

    def queue_out(self, data):
        host = self.host_baud()
        if self.chip.rate is not None and host != self.chip.rate:
            # Sent at a rate the host is not listening at.
            data = bytes(((b ^ 0x5A) | 0x80) for b in data)
        now = time.monotonic()
        start = max(now, self.delay_until, self.outgoing[-1][0] if self.outgoing else 0.0)
        due = start + len(data) * self.byte_time() if self.pace else max(now, self.delay_until)
        self.outgoing.append([due, bytearray(data)])
        self.flush_out()

    def flush_out(self):
        if self.master is None:
            self.outgoing.clear()
            return
        now = time.monotonic()
        while self.outgoing and self.outgoing[0][0] <= now + 1e-4:
            chunk = self.outgoing[0][1]
            try:
                n = os.write(self.master, bytes(chunk))
            except (BlockingIOError, InterruptedError):
                self.blocked_until = now + 0.005  # the host is not reading: look again shortly
                return
            except OSError:
                self.outgoing.clear()
                return
            del chunk[:n]
            if chunk:
                return
            self.outgoing.pop(0)

    def next_due(self):
        times = []
        if self.incoming:
            times.append(self.incoming[0][0])
        if self.outgoing:
            times.append(max(self.outgoing[0][0], self.blocked_until))
        elif self.chip.out:
            times.append(time.monotonic())
        return min(times) if times else None

    def tick(self):
        now = time.monotonic()
        while self.incoming and self.incoming[0][0] <= now + 1e-4:
            _, data, in_step, host = self.incoming.pop(0)
            self.deliver(data, in_step, host)
        if self.outgoing:
            self.flush_out()
        self.drain_chip()

    def vanish(self):
        if self.master is None:
            return
        self.selector.unregister(self.master)
        os.close(self.master)
        os.close(self.slave)
        self.master = None
        self.incoming.clear()
        self.outgoing.clear()


class Control:
    def __init__(self, sim, selector, port):
        self.sim, self.selector = sim, selector
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(4)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        selector.register(self.listener, selectors.EVENT_READ, self.accept)
        self.clients = {}

    def accept(self):
        try:
            sock, _ = self.listener.accept()
        except OSError:
            return
        sock.settimeout(5.0)
        self.clients[sock] = bytearray()
        self.selector.register(sock, selectors.EVENT_READ, lambda s=sock: self.readable(s))

    def close(self, sock):
        self.clients.pop(sock, None)
        self.selector.unregister(sock)
        sock.close()

    def readable(self, sock):
        try:
            data = sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            return self.close(sock)
        buf = self.clients[sock]
        buf += data
        while b"\n" in buf:
            line, _, rest = bytes(buf).partition(b"\n")
            buf[:] = rest
            answer = self.execute(line.decode("utf-8", "replace").strip())
            try:
                sock.sendall((json.dumps(answer) + "\n").encode())
            except OSError:
                return self.close(sock)
            if answer.get("quit"):
                self.sim.running = False

    def execute(self, line):
        words = line.split(None, 1)
        if not words:
            return {"ok": False, "error": "empty command"}
        cmd, arg = words[0].lower(), (words[1] if len(words) > 1 else "")
        chip = self.sim.chip
        try:
            if cmd == "ping":
                return {"ok": True}
            if cmd == "state":
                out = {"ok": True, "pty": self.sim.line.path, "vanished": self.sim.line.master is None}
                out.update(chip.export())
                return out
            if cmd == "dump":
                if not arg:
                    raise ValueError("usage: dump PATH")
                with open(arg, "wb") as fh:
                    fh.write(chip.flash)
                return {"ok": True, "bytes": len(chip.flash)}
            if cmd == "fault":
                chip.faults.add(arg)
                return {"ok": True}
            if cmd == "clear_faults":
                chip.faults.rules.clear()
                return {"ok": True}
            if cmd == "reset":
                valid = chip.user_code_valid()
                chip.power_on()
                return {"ok": True, "user_code_valid": valid}
            if cmd == "quit":
                return {"ok": True, "quit": True}
            return {"ok": False, "error": "unknown command %r" % cmd}
        except Exception as exc:  # a bad command never stops the simulator
            return {"ok": False, "error": str(exc)}


class Simulator:
    def __init__(self, args):
        faults = Faults()
        for spec in args.fault or []:
            faults.add(spec)
        flash = None
        if args.flash_in:
            with open(args.flash_in, "rb") as fh:
                flash = (fh.read() + b"\xff" * FLASH_SIZE)[:FLASH_SIZE]
        self.chip = Chip(args.serial, args.part_id, args.bootcode, faults, args.erase_ms_per_sector, flash)
        self.selector = selectors.DefaultSelector()
        self.line = Line(self.chip, self.selector, args.pace, args.verbose)
        self.control = Control(self, self.selector, args.control_port)
        self.running = True

    def run(self):
        while self.running:
            due = self.line.next_due()
            timeout = None if due is None else max(0.0, due - time.monotonic())
            if timeout is None:
                timeout = 0.5
            for key, _ in self.selector.select(timeout):
                key.data()
            self.line.tick()


def parse_words(text):
    words = [int(w, 16) for w in text.split(",")]
    if len(words) != 4 or any(not 0 <= w <= 0xFFFFFFFF for w in words):
        raise argparse.ArgumentTypeError("four hexadecimal words W0,W1,W2,W3")
    return words


def parse_bootcode(text):
    major, _, minor = text.partition(".")
    return int(major), int(minor or 0)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--serial", type=parse_words, default=parse_words("0000AAAA,0000BBBB,0000CCCC,0000DDDD"),
                    help="the four serial-number words (hexadecimal), as N answers them")
    ap.add_argument("--part-id", type=lambda t: int(t, 0), default=LPC1768_PART_ID)
    ap.add_argument("--bootcode", type=parse_bootcode, default=(4, 1))
    ap.add_argument("--pace", action="store_true", help="deliver bytes at the synchronised rate")
    ap.add_argument("--fault", action="append", help="a fault to apply (see FAULTS)")
    ap.add_argument("--flash-in", help="initial flash contents")
    ap.add_argument("--flash-out", help="write the flash image here on exit")
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--erase-ms-per-sector", type=int, default=0, help="time an erase takes per sector")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args(argv)
    try:
        sim = Simulator(args)
    except (ValueError, OSError) as exc:
        sys.stderr.write("lpc_isp_sim: %s\n" % exc)
        return 2

    def stop(*_):
        sim.running = False

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    sys.stdout.write("READY %s\n" % json.dumps({"pty": sim.line.path, "control": "127.0.0.1:%d" % sim.control.port}))
    sys.stdout.flush()
    try:
        sim.run()
    finally:
        if args.flash_out:
            with open(args.flash_out, "wb") as fh:
                fh.write(sim.chip.flash)
    return 0


if __name__ == "__main__":
    sys.exit(main())
