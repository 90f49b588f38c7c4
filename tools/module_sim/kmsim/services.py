"""Stream samples (command 93), store slots (command 4), the entity store
(command 92) and factory-data blocks (command 94) of a simulated module.

Streams: a module described with "streams" streams those system options
after a host subscribed: a sample right after the subscription, then one
every "period_ms" (0: none) and one whenever the value changes (unless
"on_change" is false). Subscribe/unsubscribe is a UEI set of option 1 of
command 93 (0x81 enable, 0x82 disable, index 0x20) whose 32-bit value is the
stream key (module, command, option, index; option 0xFF = every streamed
option), answered (93, 0xC1 or 0xC2, 0) or with an error; a get of option 1
(93, 0x41, 0x20) answers (93, 1, 0, 1 while anything is streamed else 0).

Sample: command, option, index|0x40, layout (1 u8, 2 u16, 3 u32; +4 with a
subindex byte after it), 8-byte big-endian time stamp (microseconds since
the module started), the value big-endian, trailer 0.

Store slots: requests (4, sub-code, ...); answers repeat 4 and the sub-code,
with 0x80 and an error code on failure (after store and slot for sub-codes
1-4, after the handle for 6-8):
    1 capacity (4,1,st,sl) -> (4,1,st,sl,hi,lo)   2 size: the same with the size
    3/4 open for reading/writing (4,3|4,st,sl) -> (4,3|4,st,sl,handle)
    6 read (4,6,h) -> (4,6,h, up to 25 bytes)
    7 write (4,7,h, up to 25 bytes) -> (4,7,h, 8-bit sum of those bytes)
    8 close (4,8,h) -> (4,8,h,0); a slot opened for writing takes the new
      content now
  Errors: unknown store or slot 3, unknown handle 3, read on a write handle
  (or the reverse) 7, more than the capacity 14, more than 4 open handles 5,
  malformed request 27, unknown sub-code 29.

Factory data: requests (0x5E, code, ...); code bits 0-3 the block, 0x10
write, 0x40 first packet of a transfer, 0x20 alone the closing request
(0x5E, 0x20, count hi, count lo). A read answers (0x5E, block, up to 26
bytes) per request; a write packet (0x5E, 0x10|block, bytes) is answered
(0x5E, block); the closing request (0x5E, 0) once the count matches. Errors
(0x5E, 0x80|block, code): unknown block 3, no transfer open 7, count
mismatch or block larger than "factory_max" 14.
"""
import time

from .entities import Handler, option_by_name
from .protocol import CMD_FACTORY, CMD_SLOT, CMD_STORE, CMD_STREAM, CMD_SYSTEM, IDX_STREAM, OPT_SET_REPLY

ERR_NOT_FOUND = 3
ERR_BUSY = 5
ERR_MODE = 7
ERR_SIZE = 14
ERR_SHORT_COMMAND = 27
ERR_INVALID_ENTITY = 28
ERR_INVALID_OPTION = 29

SLOT_CHUNK = 25
FACTORY_CHUNK = 26
MAX_OPEN_HANDLES = 4
MAX_SLOT_CAPACITY = 0xFFFF
WILDCARD = 0xFF


def _int(value, what, lo, hi):
    if isinstance(value, bool) or not isinstance(value, int) or not lo <= value <= hi:
        raise ValueError("%s must be an integer from %d to %d, not %r" % (what, lo, hi, value))
    return value


def _bytes(value, what):
    """Text, a list of byte values or {"hex": "..."}."""
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, list):
        return bytes(_int(v, what, 0, 255) for v in value)
    if isinstance(value, dict) and set(value) == {"hex"}:
        try:
            return bytes.fromhex(value["hex"])
        except (TypeError, ValueError):
            raise ValueError("%s: bad hex text" % what) from None
    raise ValueError("%s takes text, a list of bytes or {\"hex\": ...}" % what)


def send_unsolicited(module, packet):
    """Sends a packet the host did not ask for to every active host link."""
    links = module.active_links()
    for link in links:
        if module.router is not None:
            module.router.route_up(module, link, packet, {})
        else:
            module._send_up(link, packet, {})
    return len(links)


# ---------------------------------------------------------------- streams
class StreamSource:
    def __init__(self, module, spec):
        if isinstance(spec, (int, str)):
            spec = {"option": spec}
        if not isinstance(spec, dict):
            raise ValueError("a stream is an option or {\"option\": ..., \"period_ms\": ...}")
        unknown = set(spec) - {"option", "period_ms", "on_change", "initial"}
        if unknown:
            raise ValueError("unknown stream keys: %s" % ", ".join(sorted(unknown)))
        self.code, self.opt = module._option(spec.get("option"))
        if self.opt.type not in ("u8", "u16", "u32", "i32"):
            raise ValueError("option %s cannot be streamed" % self.opt.name)
        self.period_ms = _int(spec.get("period_ms", 0), "period_ms", 0, 3600 * 1000)
        self.on_change = spec.get("on_change", True)
        self.initial = spec.get("initial", True)
        if not isinstance(self.on_change, bool) or not isinstance(self.initial, bool):
            raise ValueError("on_change and initial are true or false")
        self.timer = None


class StreamEntity(Handler):
    command = CMD_STREAM

    def __init__(self, module, specs):
        if not isinstance(specs, list):
            raise ValueError("streams is a list")
        self.module = module
        self.sources = {}
        for spec in specs:
            src = StreamSource(module, spec)
            self.sources[src.code] = src
        self.active = set()
        self.samples = 0
        self.subscriptions = 0

    def request_kind(self, packet):
        return "stream"

    def _error(self, opt, code):
        return [bytes([CMD_STREAM, opt | OPT_SET_REPLY, 0x80, code])]

    def handle(self, module, packet):
        d = packet.data
        if len(d) < 3:
            module.anomaly("bad_stream", "stream request too short: %s" % packet.hex())
            return []
        opt = d[1]
        if opt == 0x41:
            return [bytes([CMD_STREAM, 1, 0, 1 if self.active else 0])]
        if opt not in (0x81, 0x82):
            module.anomaly("bad_stream", "unknown stream request: %s" % packet.hex())
            return [bytes([CMD_STREAM, opt & 0x3F, 0x80, ERR_INVALID_OPTION])]
        if len(d) != 7:
            return self._error(opt, ERR_SHORT_COMMAND)
        addr, cmd, option, index = d[3], d[4], d[5], d[6]
        if addr != module.address or cmd != CMD_SYSTEM or index not in (0, WILDCARD):
            return self._error(opt, ERR_INVALID_ENTITY)
        if option == WILDCARD:
            codes = sorted(self.sources)
        elif option in self.sources:
            codes = [option]
        else:
            return self._error(opt, ERR_INVALID_OPTION)
        if opt == 0x81:
            self.subscriptions += 1
            for code in codes:
                self._start(code)
        else:
            for code in codes:
                self._stop(code)
        return [bytes([CMD_STREAM, opt | OPT_SET_REPLY, 0])]

    def _start(self, code):
        src = self.sources[code]
        self.active.add(code)
        if src.initial:
            # after the answer to the subscription
            self.module.loop.call_later(0, self._initial, code)
        if src.period_ms and src.timer is None:
            src.timer = self.module.loop.call_later(src.period_ms / 1000.0, self._tick, code)

    def _initial(self, code):
        if code in self.active:
            self.send_sample(code)

    def _stop(self, code):
        src = self.sources[code]
        self.active.discard(code)
        self.module.loop.cancel(src.timer)
        src.timer = None

    def stop_all(self):
        for code in list(self.active):
            self._stop(code)

    def _tick(self, code):
        src = self.sources[code]
        src.timer = None
        if code not in self.active:
            return
        self.send_sample(code)
        src.timer = self.module.loop.call_later(src.period_ms / 1000.0, self._tick, code)

    def value_changed(self, name):
        code, _ = option_by_name(name)
        src = self.sources.get(code)
        if src is not None and src.on_change and code in self.active:
            self.send_sample(code)

    def sample_packets(self, code):
        m = self.module
        opt = self.sources[code].opt
        stamp = int((time.monotonic() - m.start) * 1e6) & 0xFFFFFFFFFFFFFFFF
        size = {"u8": 1, "u16": 2}.get(opt.type, 4)
        layout = {1: 1, 2: 2, 4: 3}[size]
        subs = range(opt.subindices) if opt.subindices else [None]
        out = []
        for sub in subs:
            value = m.option_value(opt.name, sub) & ((1 << (8 * size)) - 1)
            head = bytes([CMD_SYSTEM, code, IDX_STREAM, layout + (4 if sub is not None else 0)])
            if sub is not None:
                head += bytes([sub])
            out.append(head + stamp.to_bytes(8, "big") + value.to_bytes(size, "big") + b"\0")
        return out

    def send_sample(self, code):
        from .protocol import Packet
        m = self.module
        if m.down:
            return 0
        sent = 0
        for data in self.sample_packets(code):
            if send_unsolicited(m, Packet(m.address, data)):
                sent += 1
                self.samples += 1
                m.stats.request("stream_sample")
        return sent

    def export_state(self):
        return {"active": sorted(self.active), "samples": self.samples, "subscriptions": self.subscriptions,
                "streamable": sorted(self.sources)}


# ---------------------------------------------------------------- store slots
class Slot:
    def __init__(self, spec):
        if isinstance(spec, int) and not isinstance(spec, bool):
            spec = {"capacity": spec}
        if not isinstance(spec, dict):
            raise ValueError("a slot is a capacity or {\"capacity\": N, \"data\": ...}")
        unknown = set(spec) - {"capacity", "data", "report_size"}
        if unknown:
            raise ValueError("unknown slot keys: %s" % ", ".join(sorted(unknown)))
        self.capacity = _int(spec.get("capacity", 256), "slot capacity", 0, MAX_SLOT_CAPACITY)
        self.data = _bytes(spec["data"], "slot data") if "data" in spec else b""
        if len(self.data) > self.capacity:
            raise ValueError("slot data is longer than its capacity")
        # a module that misreports its content size (for tests of the host)
        self.report_size = spec.get("report_size")
        if self.report_size is not None:
            _int(self.report_size, "report_size", 0, 0xFFFF)


class SlotEntity(Handler):
    command = CMD_SLOT

    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise ValueError("slots is {\"STORE\": [SLOT, ...]}")
        self.stores = {}
        for key, slots in spec.items():
            store = _int(int(key) if isinstance(key, str) and key.isdigit() else key, "store", 0, 255)
            if not isinstance(slots, list) or len(slots) > 256:
                raise ValueError("a store is a list of at most 256 slots")
            self.stores[store] = [Slot(s) for s in slots]
        self.handles = {}      # handle -> [mode, store, slot, position or buffer]
        self.next_handle = 1
        self.loads = 0
        self.unloads = 0

    def request_kind(self, packet):
        return "slot"

    def _slot(self, store, slot):
        slots = self.stores.get(store)
        return slots[slot] if slots is not None and slot < len(slots) else None

    def handle(self, module, packet):
        d = packet.data
        sub = d[1] if len(d) > 1 else 0
        if sub in (1, 2, 3, 4):
            if len(d) != 4:
                module.anomaly("bad_slot", "slot request of %d bytes: %s" % (len(d), packet.hex()))
                st, sl = (d[2], d[3]) if len(d) > 3 else (0, 0)
                return [bytes([CMD_SLOT, sub | 0x80, st, sl, ERR_SHORT_COMMAND])]
            return self._addressed(sub, d[2], d[3])
        if sub in (6, 7, 8):
            if len(d) < 3:
                module.anomaly("bad_slot", "slot request without handle: %s" % packet.hex())
                return []
            return self._handled(module, sub, d[2], d[3:])
        module.anomaly("bad_slot", "unknown slot request: %s" % packet.hex())
        return [bytes([CMD_SLOT, (sub | 0x80) & 0xFF, d[2] if len(d) > 2 else 0, ERR_INVALID_OPTION])]

    def _addressed(self, sub, store, slot):
        s = self._slot(store, slot)

        def err(code):
            return [bytes([CMD_SLOT, sub | 0x80, store, slot, code])]
        if s is None:
            return err(ERR_NOT_FOUND)
        if sub in (1, 2):
            value = s.capacity if sub == 1 else (s.report_size if s.report_size is not None else len(s.data))
            return [bytes([CMD_SLOT, sub, store, slot, value >> 8, value & 0xFF])]
        if len(self.handles) >= MAX_OPEN_HANDLES:
            return err(ERR_BUSY)
        handle = self.next_handle
        while handle in self.handles:
            handle = handle % 254 + 1
        self.next_handle = handle % 254 + 1
        self.handles[handle] = ["read", store, slot, 0] if sub == 3 else ["write", store, slot, b""]
        return [bytes([CMD_SLOT, sub, store, slot, handle])]

    def _handled(self, module, sub, handle, payload):
        entry = self.handles.get(handle)

        def err(code):
            return [bytes([CMD_SLOT, sub | 0x80, handle, code])]
        if entry is None:
            return err(ERR_NOT_FOUND)
        mode, store, slot, state = entry
        s = self._slot(store, slot)
        if sub == 8:
            del self.handles[handle]
            if mode == "failed":
                return [bytes([CMD_SLOT, 8, handle, 0])]   # nothing is taken
            if mode == "write":
                s.data = state
                s.report_size = None
                self.loads += 1
            else:
                self.unloads += 1
            return [bytes([CMD_SLOT, 8, handle, 0])]
        if mode == "failed":
            return err(ERR_MODE)
        if sub == 6:
            if mode != "read":
                return err(ERR_MODE)
            chunk = s.data[state:state + SLOT_CHUNK]
            entry[3] = state + len(chunk)
            return [bytes([CMD_SLOT, 6, handle]) + chunk]
        if mode != "write":
            return err(ERR_MODE)
        if len(state) + len(payload) > s.capacity:
            entry[0] = "failed"    # the slot keeps its old content
            return err(ERR_SIZE)
        entry[3] = state + bytes(payload)
        return [bytes([CMD_SLOT, 7, handle, sum(payload) & 0xFF])]

    def export_state(self):
        return {str(store): [{"capacity": s.capacity, "size": len(s.data), "hex": s.data.hex()} for s in slots]
                for store, slots in self.stores.items()}


class EntityStore(Handler):
    """Command 92: save (option 0), reset to factory defaults (1) and load (2)
    of the system entity, as a UEI set whose value is (command << 8) | index."""
    command = CMD_STORE

    def __init__(self):
        self.saved = None
        self.operations = []

    def request_kind(self, packet):
        return "uei_set"

    def handle(self, module, packet):
        from .entities import SystemEntity, uei_error
        d = packet.data
        if len(d) < 3 or d[1] & 0xC0 != 0x80:
            module.anomaly("bad_uei", "entity store request not a set: %s" % packet.hex())
            return []
        code = d[1] & 0x3F
        if code > 2:
            return [uei_error(CMD_STORE, code | OPT_SET_REPLY, d[2], ERR_INVALID_OPTION)]
        if len(d) != 7:
            return [uei_error(CMD_STORE, code | OPT_SET_REPLY, d[2], ERR_SIZE)]
        if (d[5], d[6]) != (CMD_SYSTEM, 0):
            return [uei_error(CMD_STORE, code | OPT_SET_REPLY, d[2], ERR_INVALID_ENTITY)]
        module.stats.uei["92.%d.set" % code] += 1
        self.operations.append(("save", "reset", "load")[code])
        if code == 0:
            self.saved = dict(module.values)
        elif code == 1:
            module.values.update(SystemEntity.DEFAULTS)
        elif self.saved is not None:
            module.values.update(self.saved)
        return [bytes([CMD_STORE, code | OPT_SET_REPLY, d[2] & 0x1F])]

    def export_state(self):
        return {"operations": list(self.operations)}


# ---------------------------------------------------------------- factory data
class FactoryEntity(Handler):
    command = CMD_FACTORY

    def __init__(self, spec, max_block=1024):
        if not isinstance(spec, dict):
            raise ValueError("factory is {\"BLOCK\": data}")
        self.max_block = _int(max_block, "factory_max", 0, 0xFFFF)
        self.blocks = {}
        for key, value in spec.items():
            block = _int(int(key) if isinstance(key, str) and key.isdigit() else key, "factory block", 0, 15)
            self.blocks[block] = _bytes(value, "factory block")
            if len(self.blocks[block]) > self.max_block:
                raise ValueError("factory block %d is larger than factory_max" % block)
        self.transfer = None   # ["read", block, position] or ["write", block, buffer]
        self.reads = 0
        self.writes = 0

    def request_kind(self, packet):
        return "factory"

    def handle(self, module, packet):
        d = packet.data
        if len(d) < 2:
            module.anomaly("bad_factory", "factory request without code: %s" % packet.hex())
            return []
        code = d[1]
        block = code & 0x0F

        def err(c, b=block):
            return [bytes([CMD_FACTORY, 0x80 | b, c])]
        if code == 0x20:
            if len(d) != 4:
                return err(ERR_SHORT_COMMAND, 0)
            count = (d[2] << 8) | d[3]
            t, self.transfer = self.transfer, None
            if t is None:
                return err(ERR_MODE, 0)
            done = t[2] if t[0] == "read" else len(t[2])
            if count != done:
                module.anomaly("bad_factory", "closing count %d, %d bytes moved" % (count, done))
                return err(ERR_SIZE, 0)
            if t[0] == "write":
                self.blocks[t[1]] = t[2]
                self.writes += 1
            else:
                self.reads += 1
            return [bytes([CMD_FACTORY, 0])]
        if code & 0x10:
            if code & 0x40:
                self.transfer = ["write", block, b""]
            t = self.transfer
            if t is None or t[0] != "write" or t[1] != block:
                return err(ERR_MODE)
            if len(t[2]) + len(d) - 2 > self.max_block:
                self.transfer = None
                return err(ERR_SIZE)
            t[2] += bytes(d[2:])
            return [bytes([CMD_FACTORY, block])]
        if len(d) != 2:
            return err(ERR_SHORT_COMMAND)
        if code & 0x40:
            if block not in self.blocks:
                self.transfer = None
                return err(ERR_NOT_FOUND)
            self.transfer = ["read", block, 0]
        t = self.transfer
        if t is None or t[0] != "read" or t[1] != block:
            return err(ERR_MODE)
        chunk = self.blocks[block][t[2]:t[2] + FACTORY_CHUNK]
        t[2] += len(chunk)
        return [bytes([CMD_FACTORY, block]) + chunk]

    def export_state(self):
        return {"blocks": {str(b): v.hex() for b, v in sorted(self.blocks.items())},
                "reads": self.reads, "writes": self.writes}
