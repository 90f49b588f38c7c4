#!/usr/bin/env python3
"""Module simulator: plays the module side of the Kelmarion packet protocol so
the link engine and the program can be tested without hardware.

Each simulated module is reachable over TCP on 127.0.0.1 (packets back to
back) and/or over a pseudo-terminal (each packet one COBS frame with CRC-8 and
a zero delimiter). A module answers sync requests, records route switches,
sends heartbeats and checks their answers, answers UEI get/set of its system
entity, cmdINFO and the debug echo, and, as a router, forwards packets to the
sub-modules on its I2C network. It misbehaves on request and exports what it
saw. Python 3 standard library only.

COMMAND LINE
    module_sim.py [--config FILE | --json TEXT] [--control-port N]
                  [--stats-file PATH] [--discovery ADDRESS] [--verbose]

  Without --config/--json: one module, serial 40F5849A, address 2, model 13,
  version 2.16.3, on TCP with a port chosen by the OS. A bad description is
  reported on stderr with exit status 2 and no READY line.

  --discovery ADDRESS: the TCP listeners use this IPv4 interface address
  instead of 127.0.0.1, and the modules on TCP answer the hosts' discovery
  request (group 232.2.2.2, port 9888) with one 16-byte reply each, from
  ADDRESS to the requester's port 9889 (see kmsim/discovery.py). Refused
  outside a network namespace of its own (run it under unshare -n).

READY LINE
  Once every endpoint is open, exactly one line goes to stdout (flushed);
  nothing else is written there:

    READY {"modules":[{"serial":"40F5849A","address":2,"model":13,
                       "tcp":"127.0.0.1:40123","pty":"/dev/pts/5"},
                      {"serial":"00001234","address":8,"model":14,"router":"40F5849A"}],
           "control":"127.0.0.1:40124"}

  "tcp"/"pty" appear only for transports that are on; sub-modules carry
  "router" (their router's serial) and no endpoints.

DESCRIPTION (JSON)
    {"control_port": 0, "stats_file": null,
     "modules": [{
       "serial": "40F5849A",        hex text or integer
       "address": 2,                module address (even, 2..254)
       "model": 13, "build": 1234, "name": "bench hub",
       "version": "2.16.3",         text, [major, minor, patch] or a packed integer
       "version_format": "auto",    auto (current format above 2.14) | legacy | current
       "protocol_features": 0,      bit 31: pooled packets supported
       "chip_id": [w0, w1, w2, w3], fingerprint words; option 39 subindex k answers word 3-k
       "router": 0,                 system option 2 (sub-modules: their router's address)
       "options": {"27": -5, "uptime": 9},   any system option by number or name
       "tcp": true,                 true = port from the OS, integer = that port, false = off
       "pty": false,                true = create a pty carrying COBS + CRC-8 frames
       "heartbeat_ms": 0,           heartbeat (address,2,0,v) every N ms while a host is connected
       "heartbeat_value": "up",     up (v=0) | down (v=1) | alternate
       "heartbeat_timeout_ms": 1000,  the answer (address,2,0,v+2) is due within this
       "never_sync": false,         sync requests (0xAD,0) stay unanswered
       "answer_delay_ms": 0,        every answer is sent this much later
       "drop_after_packets": 0,     the N-th packet received on a connection is not
                                    answered: the link is dropped instead (counter restarts)
       "down_ms": 0,                after such a drop refuse connections this long (-1: until "up")
       "start_down_ms": 0,          start refusing; come up after N ms (-1: until "up")
       "reboot_ms": 0,              the system reset call (option 11) answers, then the
                                    module drops its link and stays down N ms
       "refuse": "close",           while down: "close" the listener (connection refused)
                                    or "reset" (accept and reset at once)
       "partial_timeout_ms": 500,   a partial packet idle this long is discarded
       "route_needs_route_to_me": false,  a router passes sub-module answers only while route-to-me is on
       "faults": [RULE, ...],
       "discovery_reply": true,     with --discovery: false = no reply, or
                                    {"bytes": N, "delay_ms": M, "port": P}
       "i2c": [{sub-module: same keys, "address" = its I2C address, no tcp/pty}],
       "i2c_devices": [80],         plain I2C devices: acknowledge writes, are not modules
       "streams": [27, {"option": "uptime", "period_ms": 100, "on_change": true,
                        "initial": true}],   system options this module streams
       "slots": {"0": [64, {"capacity": 128, "data": "text", "report_size": 9}]},
                                    store slots by store number (capacity, content; the
                                    content may be [bytes] or {"hex": ...}); also gives
                                    the entity store (command 92)
       "entity_store": false,       the entity store without slots
       "factory": {"0": "serial 1234"}, "factory_max": 1024
                                    factory-data blocks 0..15 and their largest size
     }]}

  A module without "tcp" and "pty" gets TCP. A pty cannot be closed from the
  module's side: there a dropped or down module is silent (input ignored,
  nothing sent), and heartbeats start once the host's first good frame came.

FAULT RULES (applied to the answers of the matching requests)
    {"action": "drop"|"delay"|"corrupt"|"short"|"pad"|"truncate"|"misaddress"|"close"|"down",
     "request": "sync"|"route"|"uei_get"|"uei_set"|"info"|"debug"|"i2c"|"hb_answer"
                |"forward"|"upgrade"|"stream"|"slot"|"factory"|"any",
     "command": 3, "option": 9, "address": 8,   optional filters (option = low 6 bits)
     "skip": 0,          the first N matching requests pass untouched
     "count": -1,        then apply to N requests (-1: for ever)
     "delay_ms": 300, "down_ms": 500, "bytes": 2}

  pad: each answer gains a 0 data byte (one too many).
  drop: no answer. delay: answer delay_ms later. corrupt: TCP: last byte of each
  answer XOR 0xFF (a zero-length answer thus gets length 0xFF); pty: frame with a
  wrong CRC. short: the answer loses its last data byte (a consistent, shorter
  packet). truncate: only the first "bytes" wire bytes (default half); on the
  pty a truncated encoding followed by the delimiter. misaddress: answer from
  address + 2. close: drop the link instead of answering. down: drop and refuse
  for down_ms. Requests forwarded to a sub-module match the router's rules as
  "forward" (only "drop" acts there) and the sub-module's own rules as usual.

PROTOCOL AS SIMULATED
  sync (0xAD,0) -> (address,0) for every request. Route (0xAF,1,v) is recorded
  per link, never answered. A heartbeat answer (address,2,0,x) is checked
  against the last heartbeat sent. UEI system entity (command 3, index 0): a
  get (option|0x40, index|0x20[, subindex]) answers (3, option, 0, value) with
  4 (u8), 5 (u16) or 7 (u32) data bytes or byte-array chunks of 24 bytes plus a
  trailer; a set (option|0x80) answers (3, option|0xC0, 0). Error answers carry
  index|0x80 and the code: unknown option or wrong direction 29, unknown entity
  or index 28, subindex out of range 26, bad value size 14, byte-array chunk out
  of sequence 26. cmdINFO (73): (73,0xFF) -> build; (73,1,c,o,i,f) -> has-UEI
  code; (73,4,c), (73,5,c,s), (73,6,c,s). cmdDEBUG (23) is echoed. cmdI2C (8) on
  a router: write (8,i,a,n,speed,bytes) -> (8,i,a,0,status), read (8,i,a|1,n,
  speed) -> (8,i,a|1,n,status,bytes), pull-up (8,i,1,e) -> (8,i,1,0,status);
  status 0 = acknowledged, 0x86 = nobody at that address. A router forwards
  packets for a sub-module's address and passes the sub-module's answers back
  to the host; a router described with "route_needs_route_to_me": true passes
  them only while its route-to-me (system option 20) is on. Heartbeat interval option 3
  counts 100 ms units.

CONTROL CHANNEL (TCP 127.0.0.1, port in the READY line)
  One command per line; each gets one JSON line, {"ok": true, ...} or
  {"ok": false, "error": "..."}:
    ping
    stats [SERIAL]             {"modules": {SERIAL: STATS}} or {"stats": STATS}
    reset_stats [SERIAL]
    set SERIAL KEY JSONVALUE   a description key or a system option number/name
    fault SERIAL {RULE}        add a fault rule
    clear_faults SERIAL
    drop SERIAL [DOWN_MS]      drop the link now; refuse for DOWN_MS (-1: until up)
    down SERIAL [MS]           refuse (pty: silent) for MS (-1 or none: until up)
    up SERIAL
    heartbeat SERIAL [up|down] send one heartbeat now
    send SERIAL HEX            send a packet (address, length, data) in the transport's framing
    raw SERIAL HEX             write raw bytes to the module's links, no framing
    stream SERIAL OPTION       send one stream sample of OPTION now
    quit                       answer, write the stats file, exit 0
  SIGTERM and SIGINT also write the stats file (--stats-file) and exit.

STATS (per module)
    serial, address, model, version, tcp/pty/router, connected, down,
    route (last 0xAF state on the newest link, null before any), route_to_me,
    connections, faults_applied, forwarded, faults (rules with what is left),
    requests {sync, route_on, route_off, uei_get, uei_set, info, debug, i2c,
              forward, hb_answer, other},
    uei {"3.9.get": n, "3.20.set": n, ...}   command.option.kind
    heartbeats {sent, answered, wrong, missing, unexpected},
    anomalies {kind: n}: bad_crc, bad_frame, bad_length, zero_address,
      partial_packet, unknown_address, unknown_command, empty_packet, bad_uei,
      bad_i2c, bad_route, bad_sync, wrong_heartbeat_answer,
      missing_heartbeat_answer, unexpected_heartbeat_answer, route_to_me_off,
      ignored_while_down, refused_while_down, write_overflow, rebind_failed
    anomaly_log [{kind, detail, t_ms}]   last 100
    last_packets [{dir: in|out, link, hex, t_ms}]   last 64; hex is address,
      length and data (pty frames decoded, CRC not shown)

STREAMS, STORE SLOTS, FACTORY DATA (commands 93, 4, 92, 94; kmsim/services.py)
  Described there. Stats gain "streams" {active, samples, subscriptions,
  streamable}, "slots" {STORE: [{capacity, size, hex}]}, "entity_store"
  {operations} and "factory" {blocks: {N: hex}, reads, writes}; requests gain
  stream, slot, factory and stream_sample (samples sent).

FIRMWARE-UPGRADE ENTITY (command 95, kmsim/upgrade.py)
  A module whose description has "upgrade": {...} ({} for the defaults) has
  the entity; others have none (cmdINFO then answers 28 for it). Keys:
    "load_base": 0,              the INIT answer's load base
    "block_size": 512,           the PREPARE answer's chunk size (0..65535)
    "uei_data": true,            option 10 (byte-array data) offered and taken
    "load_answer": "answer",     LOAD is answered (answer), never (none), or only
                                 on the host's first packet after the module came
                                 back (after_reconnect, load_answer_delay_ms later)
    "load_answer_delay_ms": 50,
    "loader_drop": true,         after LOAD the module leaves its link ...
    "loader_drop_delay_ms": 0,   ... this long after its answer ...
    "loader_down_ms": 300,       ... and comes back on the same port after this
                                 (-1: never, until the control command "up")
    "reboot_drop": true, "reboot_drop_delay_ms": 0, "reboot_down_ms": 300,
                                 the same after REBOOT (which is never answered)
    "new_version": null, "new_build": null,   reported after a REBOOT that
                                 followed a LOAD (version as for "version")
    "write_delay_ms": 0,         a firmware WRITE is answered this much later (a
                                 number: the device's time to write flash; the
                                 other modules go on meanwhile)
    "faults": [UPGRADE FAULT, ...]
  States: running -> INIT -> receiving (blocks are loader images, kept as the
  bytes arrive) -> LOAD -> loader (blocks are firmware, kept by WRITE) ->
  REBOOT -> running. Each PREPARE starts a new image at its load address (a
  retried block replaces the earlier attempt). SUM answers the sum of the data
  bytes since the last SUM or PREPARE; WRITE commits the last COUNT bytes
  received. PREPARE before INIT is refused with status 1. A sub-module leaves
  its router's network instead of dropping the router's link.

  UPGRADE FAULT: {"fault": KIND, "address": A, "skip": 0, "count": 1, ...}
  applies to the requests of the block prepared at load address A (any block
  without "address"), after "skip" of them, "count" times (-1: for ever):
    bad_sum          the SUM answer carries a wrong checksum
    sum_status       the SUM answer carries status "value" (default 1)
    prepare_status   PREPARE answers status "value" (default 1), block size 0
    write_status     WRITE answers status "value" (default 1), nothing written
    data_count       a DATA answer reports "value" bytes (default one fewer than
                     sent) and the bytes are not kept
    drop_link        the data packet (or byte array) that takes the block past
                     "after" bytes is not answered: the link drops instead and
                     the module stays away "down_ms" (0: may reconnect at once)
  Lost, corrupted or misaddressed answers and drops at a given request come
  from the general fault rules with "request": "upgrade" and "option": the
  sub-command (0 INIT, 1 DATA, 2 LOAD, 3 PREPARE, 4 SUM, 5 WRITE, 10 byte
  array), e.g. {"action": "drop", "request": "upgrade", "option": 4}.
  Pooled packets: set "protocol_features" bit 31 (2147483648); any number of
  packets may arrive in one write.

  Control commands:
    upgrade SERIAL [{KEYS}]      give the module the entity or change the keys
                                 given ("faults" replaces the list); answers
                                 {"upgrade": the keys now}
    upgrade_reset SERIAL         forget the images, state running
    flash SERIAL [hex|base64]    {"flash": {"state", "encoding",
                                  "loader": {"AAAAAAAA": DATA}, "firmware": {...},
                                  "blocks_prepared", "bytes_received",
                                  "bytes_written", "writes", "loads", "reboots",
                                  "faults"}}  (AAAAAAAA: load address in hex)
    flash_dump SERIAL FOLDER     writes FOLDER/loader_AAAAAAAA.bin and
                                 FOLDER/firmware_AAAAAAAA.bin; {"files": [names]}
  Stats: requests gain "upgrade" and upgrade_init, upgrade_data,
  upgrade_data_uei (packets), upgrade_load, upgrade_prepare, upgrade_sum,
  upgrade_write, upgrade_reboot; "uei" counts "95.10.set"; anomalies gain
  bad_upgrade, upgrade_sequence, upgrade_write_count, upgrade_overrun.
"""
import argparse
import json
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kmsim.control import ControlServer  # noqa: E402
from kmsim.discovery import DiscoveryResponder  # noqa: E402
from kmsim.loop import Loop  # noqa: E402
from kmsim.module import SimModule, parse_serial  # noqa: E402
from kmsim.transports import PtyTransport, TcpTransport  # noqa: E402

DEFAULT = {"modules": [{"serial": "40F5849A", "address": 2, "model": 13, "version": "2.16.3"}]}


class Simulator:
    def __init__(self, desc, control_port=None, stats_file=None, discovery=None):
        if not isinstance(desc, dict):
            raise ValueError("the description is a JSON object")
        unknown = set(desc) - {"modules", "control_port", "stats_file"}
        if unknown:
            raise ValueError("unknown keys: %s" % ", ".join(sorted(unknown)))
        mods = desc.get("modules")
        if not isinstance(mods, list) or not mods:
            raise ValueError("the description needs a non-empty \"modules\" list")
        self.loop = Loop()
        self.stats_file = stats_file or desc.get("stats_file")
        self.modules = []
        self.control = None
        self.discovery = None
        self.tcp_host = discovery or "127.0.0.1"
        try:
            for cfg in mods:
                m = SimModule(self.loop, cfg)
                self.modules.append(m)
                self._open_transports(m, cfg)
            serials = [m.serial for m in self.all_modules()]
            if len(set(serials)) != len(serials):
                raise ValueError("serial numbers must differ")
            port = control_port if control_port is not None else desc.get("control_port", 0)
            self.control = ControlServer(self.loop, self, port or 0)
            if discovery:
                self.discovery = DiscoveryResponder(self.loop, self, discovery)
        except Exception:
            self.close()
            raise
        for m in self.modules:
            start = m.settings["start_down_ms"]
            if start:
                m.go_down(start)

    def _open_transports(self, m, cfg):
        tcp, pty = cfg.get("tcp"), cfg.get("pty", False)
        if tcp is None:
            tcp = not pty
        if tcp is not False:
            port = 0 if tcp is True else tcp
            if isinstance(port, bool) or not isinstance(port, int) or not 0 <= port <= 65535:
                raise ValueError("tcp is true, false or a port number")
            try:
                m.transports.append(TcpTransport(self.loop, m, port, self.tcp_host))
            except OSError as exc:
                raise ValueError("cannot listen on %s:%d: %s" % (self.tcp_host, port, exc)) from None
        if pty is True:
            m.transports.append(PtyTransport(self.loop, m))
        elif pty is not False:
            raise ValueError("pty is true or false")

    def all_modules(self):
        out = []
        for m in self.modules:
            out.append(m)
            out.extend(m.subs.values())
        return out

    def module(self, serial):
        s = parse_serial(serial)
        for m in self.all_modules():
            if m.serial == s:
                return m
        raise ValueError("no module %08X" % s)

    def ready_line(self):
        info = {"modules": [m.describe() for m in self.all_modules()],
                "control": self.control.endpoint()}
        return "READY " + json.dumps(info, separators=(",", ":"))

    def export(self):
        return {"modules": {"%08X" % m.serial: m.export() for m in self.all_modules()}}

    def write_stats(self):
        if not self.stats_file:
            return
        tmp = self.stats_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.export(), f, indent=1)
        os.replace(tmp, self.stats_file)

    def close(self):
        for m in self.modules:
            for t in m.transports:
                t.close()
        if self.control:
            self.control.close()
        if self.discovery:
            self.discovery.close()


class _Stop(Exception):
    pass


def main(argv=None):
    ap = argparse.ArgumentParser(description="Module simulator (see the module docstring).",
                                 epilog=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    src = ap.add_mutually_exclusive_group()
    src.add_argument("--config", help="JSON description file")
    src.add_argument("--json", help="JSON description text")
    ap.add_argument("--control-port", type=int, default=None, help="control port (default: from the OS)")
    ap.add_argument("--stats-file", help="write the stats as JSON here on exit")
    ap.add_argument("--discovery", metavar="ADDRESS",
                    help="listen on this interface address and answer discovery requests")
    ap.add_argument("--verbose", action="store_true", help="print the anomalies on stderr at exit")
    args = ap.parse_args(argv)
    try:
        if args.config:
            with open(args.config) as f:
                desc = json.load(f)
        elif args.json:
            desc = json.loads(args.json)
        else:
            desc = DEFAULT
        sim = Simulator(desc, args.control_port, args.stats_file, args.discovery)
    except (OSError, ValueError) as exc:
        print("module_sim: %s" % exc, file=sys.stderr)
        return 2

    def on_signal(signum, frame):
        # the loop may be blocked in select; leave it by an exception
        raise _Stop()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    print(sim.ready_line(), flush=True)
    try:
        sim.loop.run()
    except _Stop:
        pass
    finally:
        try:
            sim.write_stats()
        except OSError as exc:
            print("module_sim: cannot write stats: %s" % exc, file=sys.stderr)
        if args.verbose:
            for m in sim.all_modules():
                for a in m.stats.anomaly_log:
                    print("%08X %s %s" % (m.serial, a["kind"], a["detail"]), file=sys.stderr)
        sim.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
