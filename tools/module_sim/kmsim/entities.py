"""Entity handlers of a simulated module, one per command number.

A handler answers the packets whose first data byte is its command. It is
given the module and the packet and returns the data bytes of its answers
(each becomes one packet from the module's address), in order. New entities
(the firmware-upgrade entity, for one) are new handler classes registered in
`default_handlers` or added with `SimModule.register_handler`.
"""
import time

from .protocol import (CMD_DEBUG, CMD_I2C, CMD_INFO, CMD_SYSTEM, ERR_INDEX_RANGE, ERR_INVALID_ENTITY,
                       ERR_INVALID_OPTION, ERR_IO, ERR_SIZE, IDX_ERROR, IDX_REQUEST, OPT_GET, OPT_SET,
                       OPT_SET_REPLY, be32)

BYTES_CHUNK = 24
MAX_BYTES_VALUE = 1024


class Handler:
    command = None
    entities = 1          # number of entities of this class (cmdINFO class quantity)

    def request_kind(self, packet):
        return "other"

    def handle(self, module, packet):
        return []

    def has_uei(self, option, index, flags):
        return ERR_INVALID_ENTITY


def uei_error(command, option, index, code):
    """Error answer: the option byte as the answer carries it (bare for a get,
    with 0xC0 for a set), the index with the error bit, then the code."""
    return bytes([command, option, (index & 0x1F) | IDX_ERROR, code])


class Option:
    """One option of a UEI entity: its value name, type and access.

    type: "u8", "u16", "u32", "i32", "bytes" or "call"; access: "r", "w", "rw"
    (calls are set-only). `subindices` > 0: the get carries a subindex below it.
    """

    def __init__(self, name, type_, access, subindices=0):
        self.name, self.type, self.access, self.subindices = name, type_, access, subindices

    def readable(self):
        return "r" in self.access and self.type != "call"

    def writable(self):
        return "w" in self.access or self.type == "call"


class UeiEntity(Handler):
    """A UEI entity: get and set of options from `options`, values kept in
    the module's value table under the option's name."""
    options = {}

    def request_kind(self, packet):
        d = packet.data
        if len(d) >= 3:
            if d[1] & 0xC0 == OPT_GET:
                return "uei_get"
            if d[1] & 0xC0 == OPT_SET:
                return "uei_set"
        return "other"

    def has_uei(self, option, index, flags):
        if index >= self.entities:
            return ERR_INVALID_ENTITY
        opt = self.options.get(option)
        if opt is None:
            return ERR_INVALID_OPTION
        if flags & OPT_GET and not opt.readable():
            return ERR_INVALID_OPTION
        if flags & OPT_SET and not opt.writable():
            return ERR_INVALID_OPTION
        return 0

    def handle(self, module, packet):
        d = packet.data
        if len(d) < 3:
            module.anomaly("bad_uei", "UEI packet shorter than 3 data bytes: %s" % packet.hex())
            return []
        cmd, optbyte, idxbyte = d[0], d[1], d[2]
        code, flags, index = optbyte & 0x3F, optbyte & 0xC0, idxbyte & 0x1F
        if flags not in (OPT_GET, OPT_SET) or not idxbyte & IDX_REQUEST:
            module.anomaly("bad_uei", "not a UEI request: %s" % packet.hex())
            return []
        module.stats.uei["%d.%d.%s" % (cmd, code, "get" if flags == OPT_GET else "set")] += 1
        answer_opt = code if flags == OPT_GET else code | OPT_SET_REPLY
        if index >= self.entities:
            return [uei_error(cmd, answer_opt, index, ERR_INVALID_ENTITY)]
        opt = self.options.get(code)
        if opt is None:
            return [uei_error(cmd, answer_opt, index, ERR_INVALID_OPTION)]
        if flags == OPT_GET:
            return self._get(module, cmd, code, index, opt, d[3:])
        return self._set(module, cmd, code, index, opt, d[3:])

    # -- get
    def _get(self, module, cmd, code, index, opt, extra):
        if not opt.readable():
            return [uei_error(cmd, code, index, ERR_INVALID_OPTION)]
        if len(extra) > 1:
            return [uei_error(cmd, code, index, ERR_SIZE)]
        sub = extra[0] if extra else 0
        if opt.subindices and sub >= opt.subindices:
            return [uei_error(cmd, code, index, ERR_INDEX_RANGE)]
        value = module.option_value(opt.name, sub if opt.subindices else None)
        head = bytes([cmd, code, index])
        if opt.type == "u8":
            return [head + bytes([value & 0xFF])]
        if opt.type == "u16":
            return [head + (value & 0xFFFF).to_bytes(2, "big")]
        if opt.type in ("u32", "i32"):
            return [head + be32(value)]
        # bytes: chunks of 24 value bytes, each with a trailer (sequence | 0x80 when more follow)
        data = bytes(value)
        out, seq, pos = [], 0, 0
        while True:
            chunk = data[pos:pos + BYTES_CHUNK]
            pos += len(chunk)
            more = pos < len(data)
            out.append(head + chunk + bytes([(seq & 0x7F) | (0x80 if more else 0)]))
            seq += 1
            if not more:
                return out

    # -- set
    def _set(self, module, cmd, code, index, opt, value):
        reply = bytes([cmd, code | OPT_SET_REPLY, index])

        def err(c):
            return [uei_error(cmd, code | OPT_SET_REPLY, index, c)]
        if not opt.writable():
            return err(ERR_INVALID_OPTION)
        if opt.type == "call":
            module.option_called(opt.name)
            return [reply]
        if opt.type == "bytes":
            return self._set_bytes(module, opt, value, reply, err)
        size = {"u8": 1, "u16": 2, "u32": 4, "i32": 4}[opt.type]
        if len(value) == size + 1:          # set with a subindex before the value
            value = value[1:]
        if len(value) != size:
            return err(ERR_SIZE)
        v = int.from_bytes(value, "big")
        if opt.type == "i32" and v >= 1 << 31:
            v -= 1 << 32
        module.set_option_value(opt.name, v)
        return [reply]

    def _set_bytes(self, module, opt, value, reply, err):
        if not value:
            return err(ERR_SIZE)
        chunk, trailer = value[:-1], value[-1]
        seq, more = trailer & 0x7F, bool(trailer & 0x80)
        pending = module.bytes_in_progress.get(opt.name)
        expected = 0 if pending is None else (pending[0] + 1) & 0x7F
        if seq != expected:
            module.anomaly("bad_uei", "bytes value %s: chunk %d where %d was due" % (opt.name, seq, expected))
            module.bytes_in_progress.pop(opt.name, None)
            return err(ERR_INDEX_RANGE)
        buf = (pending[1] if pending else b"") + chunk
        if len(buf) > MAX_BYTES_VALUE:
            module.bytes_in_progress.pop(opt.name, None)
            return err(ERR_SIZE)
        if more:
            module.bytes_in_progress[opt.name] = (seq, buf)
            return []
        module.bytes_in_progress.pop(opt.name, None)
        module.set_option_value(opt.name, buf)
        return [reply]


class SystemEntity(UeiEntity):
    command = CMD_SYSTEM
    options = {
        1: Option("module", "u8", "r"),
        2: Option("router", "u8", "rw"),
        3: Option("hb_interval", "u8", "rw"),
        4: Option("led", "u8", "rw"),
        6: Option("boot_slot", "u8", "rw"),
        7: Option("version", "u32", "r"),
        8: Option("model", "u8", "r"),
        9: Option("serial", "u32", "r"),
        10: Option("save", "call", "w"),
        11: Option("reset", "call", "w"),
        12: Option("input_voltage", "u32", "r"),
        13: Option("hardware_offset", "u8", "r"),
        14: Option("base_address", "u8", "r"),
        15: Option("software_offset", "u8", "rw"),
        16: Option("router_address_setting", "u8", "r"),
        20: Option("route_to_me", "u8", "w"),
        21: Option("input_current", "u32", "r"),
        22: Option("uptime", "u32", "r"),
        23: Option("max_temperature", "i32", "r"),
        24: Option("log_events", "call", "w"),
        25: Option("unregulated_voltage", "i32", "r"),
        26: Option("unregulated_current", "i32", "r"),
        27: Option("temperature", "i32", "r"),
        28: Option("min_temperature", "i32", "r"),
        29: Option("input_power_source", "u8", "r"),
        30: Option("input_power_behavior", "u8", "rw"),
        31: Option("input_power_behavior_config", "bytes", "rw"),
        32: Option("name", "bytes", "rw"),
        33: Option("power_limit", "u32", "r"),
        34: Option("power_limit_max", "u32", "rw"),
        35: Option("power_limit_state", "u32", "r"),
        37: Option("factory_defaults", "call", "w"),
        38: Option("link_interface", "u8", "rw"),
        39: Option("chip_id", "u32", "r", subindices=4),
        40: Option("hardware_version", "u32", "r"),
        41: Option("errors", "u32", "r"),
        42: Option("led_max_brightness", "u8", "rw"),
        43: Option("build", "u32", "r"),
        45: Option("protocol_features", "u32", "r"),
    }

    # Values a module starts with unless its description says otherwise.
    DEFAULTS = {
        "router": 0, "hb_interval": 0, "led": 0, "boot_slot": 0, "input_voltage": 12000,
        "hardware_offset": 0, "base_address": 0, "software_offset": 0,
        "router_address_setting": 0, "input_current": 250, "max_temperature": 45000,
        "unregulated_voltage": 12000, "unregulated_current": 300, "temperature": 30000,
        "min_temperature": 20000, "input_power_source": 0, "input_power_behavior": 0,
        "input_power_behavior_config": b"", "name": b"", "power_limit": 0,
        "power_limit_max": 0, "power_limit_state": 0, "link_interface": 0,
        "chip_id": [0, 0, 0, 0], "hardware_version": 1, "errors": 0,
        "led_max_brightness": 255, "build": 0, "protocol_features": 0,
    }


def option_by_name(name):
    for code, opt in SystemEntity.options.items():
        if opt.name == name:
            return code, opt
    return None, None


class I2CEntity(Handler):
    """The I2C bus of a router: writes and reads to addresses on its network.
    Module addresses of sub-modules and plain devices acknowledge; the bytes
    last written to an address are what a read returns."""
    command = CMD_I2C

    def request_kind(self, packet):
        return "i2c"

    def handle(self, module, packet):
        d = packet.data
        if len(d) < 4:
            module.anomaly("bad_i2c", "I2C request too short: %s" % packet.hex())
            return []
        index, addr = d[1], d[2]
        if len(d) == 4 and addr == 1:                 # pull-up switch
            module.i2c_pullup = bool(d[3])
            return [bytes([d[0], index, 1, 0, 0 if index < self.entities else 0x80 | ERR_INVALID_ENTITY])]
        if len(d) < 5:
            module.anomaly("bad_i2c", "I2C transfer without bus speed: %s" % packet.hex())
            return []
        length = d[3]
        if index >= self.entities:
            status = 0x80 | ERR_INVALID_ENTITY
        elif length > 23:
            status = 0x80 | ERR_SIZE
        elif not addr & 1 and len(d) != 5 + length:
            module.anomaly("bad_i2c", "I2C write announces %d bytes, carries %d" % (length, len(d) - 5))
            status = 0x80 | ERR_SIZE
        elif not module.i2c_acknowledges(addr & 0xFE):
            status = 0x80 | ERR_IO
        else:
            status = 0
        if addr & 1:
            data = b""
            if status == 0:
                data = module.i2c_registers.get(addr & 0xFE, b"")[:length].ljust(length, b"\0")
            return [bytes([d[0], index, addr, len(data), status]) + data]
        if status == 0:
            module.i2c_registers[addr] = bytes(d[5:])
        return [bytes([d[0], index, addr, 0, status])]


class InfoHandler(Handler):
    """cmdINFO: build number and questions about the module's entities."""
    command = CMD_INFO

    def request_kind(self, packet):
        return "info"

    def handle(self, module, packet):
        d = packet.data
        sub = d[1] if len(d) > 1 else None
        if sub == 0xFF and len(d) == 2:
            return [bytes([CMD_INFO, 0xFF]) + be32(module.option_value("build"))]
        if sub == 1 and len(d) == 6:
            return [d[:5] + bytes([module.has_uei(d[2], d[3], d[4], d[5])])]
        if sub == 4 and len(d) == 3:
            return [d + bytes([module.class_quantity(d[2])])]
        if sub == 5 and len(d) == 4:
            n = module.class_quantity(d[2]) if d[3] == 0 else 0
            return [d + bytes([n])]
        if sub == 6 and len(d) == 4:
            return [d + bytes([0])]
        module.anomaly("unknown_command", "cmdINFO request not understood: %s" % packet.hex())
        return []


class DebugHandler(Handler):
    """cmdDEBUG: the request comes back unchanged."""
    command = CMD_DEBUG

    def request_kind(self, packet):
        return "debug"

    def handle(self, module, packet):
        return [packet.data]


def default_handlers(is_router):
    handlers = [SystemEntity(), InfoHandler(), DebugHandler()]
    if is_router:
        handlers.append(I2CEntity())
    return handlers


def uptime_seconds(start):
    return int(time.monotonic() - start)
