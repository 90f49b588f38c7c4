"""The firmware-upgrade entity of a simulated module (command 95).

Raw requests are 0x5F, a sub-command and its arguments:

    0 INIT      -> 5F 00 + load base (32 bits, big-endian)
    1 DATA      1..26 bytes -> 5F 01 + count accepted
    2 LOAD      -> 5F 02
    3 PREPARE   flags, address (32 bits) -> 5F 07 status + block size (16 bits)
    4 SUM       -> 5F 07 status + sum of the data bytes since the last SUM or PREPARE
    5 WRITE     count (16 bits) -> 5F 07 status (commits the last `count` bytes received)
    6 REBOOT    no answer

and data may also come as the byte-array value of a UEI set of option 10
(5F 8A index|20 chunk.. trailer), answered once after the last chunk.

The module goes through three states: "running" (its firmware), "receiving"
(INIT started the resident loader; blocks are loader images, kept as they
arrive, no WRITE needed) and "loader" (LOAD started the new loader; blocks
are firmware, committed chunk by chunk with WRITE). Every PREPARE starts a
fresh image at its load address, so a retried block replaces what an earlier
attempt left. LOAD makes the module leave its link and come back after a
while (a directly attached module re-enumerates); REBOOT does the same and
the module then reports its new version and build.
"""
import base64
import os

from .entities import ERR_INDEX_RANGE, ERR_INVALID_ENTITY, ERR_INVALID_OPTION, ERR_SIZE, Handler, uei_error
from .protocol import CMD_UPGRADE, IDX_REQUEST, OPT_GET, OPT_SET, OPT_SET_REPLY, Packet, be32, parse_version

INIT, DATA, LOAD, PREPARE, SUM, WRITE, REBOOT, STATUS = range(8)
OPT_DATA_UEI = 10
# raw sub-commands a host sends (STATUS only travels from the module)
NAMES = {INIT: "init", DATA: "data", LOAD: "load", PREPARE: "prepare", SUM: "sum",
         WRITE: "write", REBOOT: "reboot"}

MAX_UEI_VALUE = 1 << 16        # one byte-array value (a chunk is at most the block size)
MAX_PENDING = 1 << 20          # firmware bytes received and not yet written
MAX_IMAGE = 64 << 20           # bytes of one image
RECONNECT_POLL_S = 0.01
RECONNECT_GIVE_UP_S = 60.0

DEFAULTS = {
    "load_base": 0,
    "block_size": 512,
    "uei_data": True,
    "load_answer": "answer",           # answer | none | after_reconnect
    "load_answer_delay_ms": 50,
    "loader_drop": True,
    "loader_drop_delay_ms": 0,
    "loader_down_ms": 300,
    "reboot_drop": True,
    "reboot_drop_delay_ms": 0,
    "reboot_down_ms": 300,
    "new_version": None,
    "new_build": None,
    "write_delay_ms": 0,
    "faults": [],
}
FAULTS = ("bad_sum", "sum_status", "prepare_status", "write_status", "data_count", "drop_link")


def _int(value, what, lo, hi):
    if isinstance(value, bool) or not isinstance(value, int) or not lo <= value <= hi:
        raise ValueError("upgrade %s must be an integer from %d to %d, not %r" % (what, lo, hi, value))
    return value


def _bool(value, what):
    if not isinstance(value, bool):
        raise ValueError("upgrade %s must be true or false" % what)
    return value


class UpgradeFault:
    """One misbehaviour of the entity: which requests it hits and how."""

    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise ValueError("an upgrade fault is a JSON object")
        unknown = set(spec) - {"fault", "address", "skip", "count", "value", "after", "down_ms"}
        if unknown:
            raise ValueError("unknown upgrade fault keys: %s" % ", ".join(sorted(unknown)))
        self.kind = spec.get("fault")
        if self.kind not in FAULTS:
            raise ValueError("upgrade fault must be one of %s" % ", ".join(FAULTS))
        self.address = spec.get("address")
        if self.address is not None:
            _int(self.address, "fault address", 0, 0xFFFFFFFF)
        self.skip = _int(spec.get("skip", 0), "fault skip", 0, 1 << 31)
        self.count = _int(spec.get("count", 1), "fault count", -1, 1 << 31)
        self.value = spec.get("value")
        if self.value is not None:
            _int(self.value, "fault value", 0, 255)
        self.after = _int(spec.get("after", 0), "fault after", 0, MAX_IMAGE)
        self.down_ms = _int(spec.get("down_ms", 0), "fault down_ms", -1, 3600 * 1000)
        self.spec = dict(spec)

    def take(self, kind, address):
        if self.kind != kind or self.count == 0:
            return False
        if self.address is not None and self.address != address:
            return False
        if self.skip > 0:
            self.skip -= 1
            return False
        if self.count > 0:
            self.count -= 1
        return True

    def export(self):
        return dict(self.spec, remaining=self.count, skip_left=self.skip)


class UpgradeEntity(Handler):
    command = CMD_UPGRADE

    def __init__(self, cfg=None):
        self.cfg = dict(DEFAULTS)
        self.faults = []
        self.reset()
        if cfg:
            self.configure(cfg)

    # ------------------------------------------------------------- setup
    def configure(self, cfg):
        """Takes the keys given; the others keep their values."""
        if not isinstance(cfg, dict):
            raise ValueError("the upgrade description is a JSON object")
        unknown = set(cfg) - set(DEFAULTS)
        if unknown:
            raise ValueError("unknown upgrade keys: %s" % ", ".join(sorted(unknown)))
        new = dict(self.cfg)
        new.update(cfg)
        _int(new["load_base"], "load_base", 0, 0xFFFFFFFF)
        _int(new["block_size"], "block_size", 0, 0xFFFF)
        for key in ("uei_data", "loader_drop", "reboot_drop"):
            _bool(new[key], key)
        if new["load_answer"] not in ("answer", "none", "after_reconnect"):
            raise ValueError("upgrade load_answer must be answer, none or after_reconnect")
        for key in ("load_answer_delay_ms", "loader_drop_delay_ms", "reboot_drop_delay_ms"):
            _int(new[key], key, 0, 600000)
        delay = new["write_delay_ms"]
        if isinstance(delay, bool) or not isinstance(delay, (int, float)) or not 0 <= delay <= 60000:
            raise ValueError("upgrade write_delay_ms must be a number from 0 to 60000, not %r" % (delay,))
        for key in ("loader_down_ms", "reboot_down_ms"):
            _int(new[key], key, -1, 3600 * 1000)
        if new["new_version"] is not None:
            parse_version(new["new_version"])
        if new["new_build"] is not None:
            _int(new["new_build"], "new_build", 0, 0xFFFFFFFF)
        if not isinstance(new["faults"], list):
            raise ValueError("upgrade faults is a list")
        faults = [UpgradeFault(f) for f in new["faults"]] if "faults" in cfg else self.faults
        self.cfg, self.faults = new, faults
        return self

    def reset(self):
        """Forgets the images and starts again as a module running its firmware."""
        self.state = "running"
        self.images = {"loader": {}, "firmware": {}}
        self.block = None             # load address of the prepared block
        self.cursor = 0               # where the next committed byte goes
        self.block_received = 0       # data bytes since the PREPARE
        self.pending = bytearray()    # firmware bytes received and not yet written
        self.sum = 0
        self.uei_value = None         # (next sequence number, bytes) of a byte array in progress
        self.counts = {"blocks_prepared": 0, "bytes_received": 0, "bytes_written": 0, "writes": 0,
                       "loads": 0, "reboots": 0}
        self._reconnect_timer = None

    def has_uei(self, option, index, flags):
        if index >= self.entities:
            return ERR_INVALID_ENTITY
        if option != OPT_DATA_UEI or not self.cfg["uei_data"] or flags & OPT_GET:
            return ERR_INVALID_OPTION
        return 0

    def request_kind(self, packet):
        return "upgrade"

    # ---------------------------------------------------------- requests
    def handle(self, module, packet):
        d = packet.data
        if len(d) < 2:
            module.anomaly("bad_upgrade", "upgrade request without sub-command: %s" % packet.hex())
            return []
        if d[1] & 0xC0:
            return self._uei(module, packet)
        sub = d[1]
        name = NAMES.get(sub)
        if name is None:
            module.anomaly("bad_upgrade", "unknown upgrade sub-command %d: %s" % (sub, packet.hex()))
            return []
        module.stats.request("upgrade_" + name)
        return getattr(self, "_" + name)(module, d[2:])

    def _status(self, status, extra=b""):
        return [bytes([CMD_UPGRADE, STATUS, status]) + extra]

    def _fault(self, kind, address=None, due=None):
        for f in self.faults:
            if due is not None and not due(f):
                continue
            if f.take(kind, self.block if address is None else address):
                return f
        return None

    def _init(self, module, args):
        if args:
            module.anomaly("bad_upgrade", "INIT with arguments %s" % args.hex())
        if self.state == "loader":
            module.anomaly("upgrade_sequence", "INIT while the new loader runs")
        self.state = "receiving"
        self.block = None
        self.pending.clear()
        return [bytes([CMD_UPGRADE, INIT]) + be32(self.cfg["load_base"])]

    def _prepare(self, module, args):
        if len(args) != 5:
            module.anomaly("bad_upgrade", "PREPARE with %d argument bytes" % len(args))
            return self._status(1, b"\0\0")
        address = int.from_bytes(args[1:5], "big")
        if self.state == "running":
            module.anomaly("upgrade_sequence", "PREPARE %08X before INIT" % address)
            return self._status(1, b"\0\0")
        fault = self._fault("prepare_status", address)
        if fault:
            self.block = None
            return self._status(fault.value or 1, b"\0\0")
        area = "loader" if self.state == "receiving" else "firmware"
        self.images[area][address] = bytearray()
        self.block, self.cursor, self.block_received, self.sum = address, address, 0, 0
        self.pending.clear()
        self.uei_value = None
        self.counts["blocks_prepared"] += 1
        return self._status(0, self.cfg["block_size"].to_bytes(2, "big"))

    def _take_data(self, module, data):
        """Keeps received data bytes; False when the link dropped instead."""
        fault = self._fault("drop_link", due=lambda f: self.block_received + len(data) > f.after)
        if fault is not None:
            # the link goes away in the middle of the block: these bytes never arrived
            module.drop(fault.down_ms)
            return False
        self.block_received += len(data)
        self.counts["bytes_received"] += len(data)
        self.sum = (self.sum + sum(data)) & 0xFFFFFFFF
        if self.state == "receiving":
            self._commit(bytes(data))
        else:
            self.pending += data
            if len(self.pending) > self.cfg["block_size"]:
                module.anomaly("upgrade_overrun", "%d bytes without WRITE, block size %d"
                               % (len(self.pending), self.cfg["block_size"]))
        return True

    def _commit(self, data):
        area = "loader" if self.state == "receiving" else "firmware"
        image = self.images[area].setdefault(self.block, bytearray())
        offset = self.cursor - self.block
        image[offset:offset + len(data)] = data
        self.cursor += len(data)
        self.counts["bytes_written"] += len(data)

    def _data(self, module, args):
        if self.block is None:
            module.anomaly("upgrade_sequence", "DATA without a prepared block")
            return [bytes([CMD_UPGRADE, DATA, 0])]
        if not args or len(self.pending) + len(args) > MAX_PENDING or \
                self.block_received + len(args) > MAX_IMAGE:
            module.anomaly("bad_upgrade", "DATA of %d bytes refused" % len(args))
            return [bytes([CMD_UPGRADE, DATA, 0])]
        fault = self._fault("data_count")
        if fault:
            # the module did not take these bytes: the host sends them again
            wrong = fault.value if fault.value is not None else len(args) - 1
            return [bytes([CMD_UPGRADE, DATA, wrong & 0xFF])]
        if not self._take_data(module, args):
            return []
        return [bytes([CMD_UPGRADE, DATA, len(args)])]

    def _sum(self, module, args):
        if args:
            module.anomaly("bad_upgrade", "SUM with arguments %s" % args.hex())
        if self.block is None:
            module.anomaly("upgrade_sequence", "SUM without a prepared block")
            return self._status(1, be32(0))
        value, self.sum = self.sum, 0
        status = 0
        if self._fault("bad_sum"):
            value = (value + 0x5A5A) & 0xFFFFFFFF
        fault = self._fault("sum_status")
        if fault:
            status = fault.value or 1
        return self._status(status, be32(value))

    def _write(self, module, args):
        if len(args) != 2:
            module.anomaly("bad_upgrade", "WRITE with %d argument bytes" % len(args))
            return self._status(1)
        count = int.from_bytes(args, "big")
        if self.block is None:
            module.anomaly("upgrade_sequence", "WRITE without a prepared block")
            return self._status(1)
        fault = self._fault("write_status")
        if fault:
            self.pending.clear()
            return self._status(fault.value or 1)
        if self.state == "receiving":
            # loader images are kept as they arrive
            return self._status(0)
        if count != len(self.pending):
            module.anomaly("upgrade_write_count", "WRITE %d with %d bytes received" % (count, len(self.pending)))
        if count > len(self.pending) or self.cursor - self.block + count > MAX_IMAGE:
            self.pending.clear()
            return self._status(1)
        self._commit(bytes(self.pending[len(self.pending) - count:]))
        self.pending.clear()
        self.counts["writes"] += 1
        # writing flash takes the device a while: the status comes that much later
        module.answer_later(self.cfg["write_delay_ms"])
        return self._status(0)

    def _load(self, module, args):
        if self.state != "receiving":
            module.anomaly("upgrade_sequence", "LOAD in state %s" % self.state)
        self.state = "loader"
        self.block = None
        self.pending.clear()
        self.counts["loads"] += 1
        answer = [bytes([CMD_UPGRADE, LOAD])]
        mode = self.cfg["load_answer"]
        if self.cfg["loader_drop"]:
            self._leave(module, self.cfg["loader_down_ms"], self.cfg["loader_drop_delay_ms"],
                        answer if mode == "after_reconnect" else None)
        return answer if mode == "answer" else []

    def _reboot(self, module, args):
        if self.state == "loader":
            if self.cfg["new_version"] is not None:
                module.configure("version", self.cfg["new_version"])
            if self.cfg["new_build"] is not None:
                module.configure("build", self.cfg["new_build"])
        else:
            module.anomaly("upgrade_sequence", "REBOOT in state %s" % self.state)
        self.state = "running"
        self.block = None
        self.pending.clear()
        self.counts["reboots"] += 1
        if self.cfg["reboot_drop"]:
            self._leave(module, self.cfg["reboot_down_ms"], self.cfg["reboot_drop_delay_ms"])
        return []

    # -------------------------------------------------- byte-array data
    def _uei(self, module, packet):
        d = packet.data
        if len(d) < 3 or not d[2] & IDX_REQUEST or d[1] & 0xC0 not in (OPT_GET, OPT_SET):
            module.anomaly("bad_uei", "not a UEI request: %s" % packet.hex())
            return []
        code, index, is_set = d[1] & 0x3F, d[2] & 0x1F, d[1] & 0xC0 == OPT_SET
        module.stats.uei["%d.%d.%s" % (CMD_UPGRADE, code, "set" if is_set else "get")] += 1
        answer_opt = code | OPT_SET_REPLY if is_set else code
        if index >= self.entities:
            return [uei_error(CMD_UPGRADE, answer_opt, index, ERR_INVALID_ENTITY)]
        if code != OPT_DATA_UEI or not is_set or not self.cfg["uei_data"]:
            return [uei_error(CMD_UPGRADE, answer_opt, index, ERR_INVALID_OPTION)]
        module.stats.request("upgrade_data_uei")
        if len(d) < 4:
            return [uei_error(CMD_UPGRADE, answer_opt, index, ERR_SIZE)]
        chunk, trailer = d[3:-1], d[-1]
        seq, more = trailer & 0x7F, bool(trailer & 0x80)
        expected, buf = self.uei_value if self.uei_value else (0, b"")
        if seq != expected:
            module.anomaly("bad_uei", "upgrade data chunk %d where %d was due" % (seq, expected))
            self.uei_value = None
            return [uei_error(CMD_UPGRADE, answer_opt, index, ERR_INDEX_RANGE)]
        buf += chunk
        if len(buf) > MAX_UEI_VALUE:
            self.uei_value = None
            return [uei_error(CMD_UPGRADE, answer_opt, index, ERR_SIZE)]
        if self.block is None:
            module.anomaly("upgrade_sequence", "byte-array data without a prepared block")
            self.uei_value = None
            return [uei_error(CMD_UPGRADE, answer_opt, index, ERR_INVALID_OPTION)]
        if more:
            self.uei_value = ((seq + 1) & 0x7F, buf)
            return []
        self.uei_value = None
        if len(self.pending) + len(buf) > MAX_PENDING or self.block_received + len(buf) > MAX_IMAGE:
            return [uei_error(CMD_UPGRADE, answer_opt, index, ERR_SIZE)]
        if not self._take_data(module, buf):
            return []
        return [bytes([CMD_UPGRADE, answer_opt, index])]

    # ------------------------------------------------------ going away
    def _leave(self, module, down_ms, delay_ms, late_answers=None):
        """The module leaves its link after delay_ms and stays away down_ms
        (-1: until the control channel says "up"). A module on a router's
        network leaves that network; the router's own link stays."""
        def go():
            if module.router is not None:
                module.go_down(down_ms if down_ms else 1)
            else:
                module.drop(down_ms)
            if late_answers:
                self._answer_when_back(module, late_answers)
        # runs after the answers of the current request have been written
        module.loop.call_later(delay_ms / 1000.0, go)

    def _answer_when_back(self, module, answers):
        """Sends `answers` once the host talks to the module again: on the first
        link that carried a packet after the module came back."""
        loop = module.loop
        loop.cancel(self._reconnect_timer)
        deadline = loop.now() + RECONNECT_GIVE_UP_S

        def poll():
            self._reconnect_timer = None
            # every link was dropped (a pty's count restarted), so a count means a new exchange
            talking = [l for l in module.active_links() if l.rx_count > 0 and l.is_open()]
            if talking and not module.down:
                self._reconnect_timer = loop.call_later(
                    self.cfg["load_answer_delay_ms"] / 1000.0, send, talking[-1])
            elif loop.now() < deadline:
                self._reconnect_timer = loop.call_later(RECONNECT_POLL_S, poll)

        def send(link):
            self._reconnect_timer = None
            if not link.is_open() or module.down:
                return
            for data in answers:
                packet = Packet(module.address, data)
                if module.router is not None:
                    module.router.route_up(module, link, packet, {})
                else:
                    module._send_up(link, packet, {})
        self._reconnect_timer = loop.call_later(RECONNECT_POLL_S, poll)

    # ------------------------------------------------------------ export
    def export(self, encoding="hex"):
        if encoding not in ("hex", "base64"):
            raise ValueError("flash encoding is hex or base64")

        def enc(data):
            return data.hex() if encoding == "hex" else base64.b64encode(bytes(data)).decode()
        out = {"state": self.state, "encoding": encoding}
        for area, images in self.images.items():
            out[area] = {"%08X" % addr: enc(img) for addr, img in sorted(images.items())}
        out.update(self.counts)
        out["faults"] = [f.export() for f in self.faults]
        return out

    def dump(self, folder):
        """Writes every image as FOLDER/loader_AAAAAAAA.bin and firmware_AAAAAAAA.bin."""
        os.makedirs(folder, exist_ok=True)
        names = []
        for area, images in self.images.items():
            for addr, img in sorted(images.items()):
                name = "%s_%08X.bin" % (area, addr)
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(img)
                names.append(name)
        return names


def attach(module, cfg):
    """Gives the module a firmware-upgrade entity configured by `cfg` (a dict,
    possibly empty), or reconfigures the one it has; returns the entity."""
    entity = module.handlers.get(CMD_UPGRADE)
    if isinstance(entity, UpgradeEntity):
        return entity.configure(cfg)
    entity = UpgradeEntity(cfg)
    module.register_handler(entity)
    return entity
