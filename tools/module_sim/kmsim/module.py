"""One simulated module: its identity and option values, the table of entity
handlers, the link-level packets (sync, route, heartbeats), routing to
sub-modules on its I2C network, misbehaviour rules and what it saw."""
import time

from . import entities
from .discovery import check_reply_option
from .faults import FaultSet
from .protocol import (ADDR_ROUTE, ADDR_SYNC, CMD_FACTORY, CMD_SLOT, CMD_STORE, CMD_STREAM, IDX_REQUEST, OPT_GET,
                       OPT_SET, Packet, parse_version)
from .stats import Stats

# Description keys a module understands (besides "i2c", "i2c_devices", "faults", "options").
SETTINGS = {
    "heartbeat_ms": 0, "heartbeat_timeout_ms": 1000, "heartbeat_value": "up",
    "never_sync": False, "answer_delay_ms": 0, "drop_after_packets": 0, "down_ms": 0,
    "start_down_ms": 0, "reboot_ms": 0, "refuse": "close", "partial_timeout_ms": 500,
    "route_needs_route_to_me": False,
}
IDENTITY = ("serial", "address", "model", "version", "version_format", "build", "name",
            "protocol_features", "chip_id", "router")
TRANSPORT_KEYS = ("tcp", "pty")
# Optional entities (kmsim/services.py): streamed options, store slots with the
# entity store, factory-data blocks.
SERVICE_KEYS = ("streams", "slots", "entity_store", "factory", "factory_max")


def _int(value, what, lo, hi):
    if isinstance(value, bool) or not isinstance(value, int) or not lo <= value <= hi:
        raise ValueError("%s must be an integer from %d to %d, not %r" % (what, lo, hi, value))
    return value


def parse_serial(value):
    if isinstance(value, str):
        text = value[2:] if value.lower().startswith("0x") else value
        try:
            value = int(text, 16)
        except ValueError:
            raise ValueError("serial %r is not hexadecimal" % value) from None
    return _int(value, "serial", 0, 0xFFFFFFFF)


class SimModule:
    def __init__(self, loop, cfg, router=None):
        if not isinstance(cfg, dict):
            raise ValueError("a module description is a JSON object")
        allowed = set(SETTINGS) | set(IDENTITY) | set(TRANSPORT_KEYS) | {
            "i2c", "i2c_devices", "faults", "options", "discovery_reply", "upgrade"} | set(SERVICE_KEYS)
        unknown = set(cfg) - allowed
        if unknown:
            raise ValueError("unknown module keys: %s" % ", ".join(sorted(unknown)))
        self.loop = loop
        self.router = router
        self.start = time.monotonic()
        self.stats = Stats(loop.ms)
        self.values = dict(entities.SystemEntity.DEFAULTS)
        self.values["chip_id"] = [0, 0, 0, 0]
        self.settings = dict(SETTINGS)
        self.handlers = {}
        self.bytes_in_progress = {}
        self.links = []               # host links currently open (direct modules)
        self.transports = []
        self.subs = {}                # address -> SimModule on this module's I2C network
        self.i2c_devices = set()
        self.i2c_registers = {}
        self.i2c_pullup = False
        self.route_to_me = False
        self.down = False
        self._answer_later_s = 0.0    # set by a handler for the request in hand
        self._up_timer = None
        self._hb_timer = None
        self._hb_outstanding = None   # (value, timeout handle)
        self._hb_flip = 0
        self.version_format = cfg.get("version_format", "auto")
        self.serial = parse_serial(cfg.get("serial", 0x40F5849A))
        self.address = _int(cfg.get("address", 2), "address", 2, 254)
        if self.address & 1 or self.address in (ADDR_SYNC, ADDR_ROUTE):
            raise ValueError("module address %d must be even" % self.address)
        self.model = _int(cfg.get("model", 13), "model", 0, 255)
        self.version = parse_version(cfg.get("version", "2.16.3"), self.version_format)
        for key in ("build", "name", "protocol_features", "chip_id", "router"):
            if key in cfg:
                self.configure(key, cfg[key])
        if router is not None and "router" not in cfg:
            self.values["router"] = router.address
        for key, value in (cfg.get("options") or {}).items():
            self.configure(key, value)
        for key in SETTINGS:
            if key in cfg:
                self.configure(key, cfg[key])
        self.faults = FaultSet(cfg.get("faults") or [])
        self.discovery_reply = check_reply_option(cfg.get("discovery_reply", True))
        for dev in cfg.get("i2c_devices") or []:
            self.i2c_devices.add(_int(dev, "i2c device address", 2, 254) & 0xFE)
        subs = cfg.get("i2c") or []
        if router is not None and subs:
            raise ValueError("sub-modules cannot route for further modules")
        for h in entities.default_handlers(bool(subs) or bool(self.i2c_devices)):
            self.register_handler(h)
        if "upgrade" in cfg:
            # Only a module described with "upgrade" has the firmware-upgrade entity.
            from .upgrade import attach
            attach(self, cfg["upgrade"])
        self._attach_services(cfg)
        for sub_cfg in subs:
            if isinstance(sub_cfg, dict) and set(sub_cfg) & set(TRANSPORT_KEYS):
                raise ValueError("sub-modules are reached through their router, not by tcp/pty")
            sub = SimModule(loop, sub_cfg, router=self)
            if sub.address == self.address or sub.address in self.subs:
                raise ValueError("address %d used twice on one network" % sub.address)
            self.subs[sub.address] = sub

    # ---------------------------------------------------------------- setup
    def register_handler(self, handler):
        self.handlers[handler.command] = handler

    def _attach_services(self, cfg):
        from . import services
        if "streams" in cfg:
            self.register_handler(services.StreamEntity(self, cfg["streams"]))
        if "slots" in cfg:
            self.register_handler(services.SlotEntity(cfg["slots"]))
        if "slots" in cfg or cfg.get("entity_store"):
            self.register_handler(services.EntityStore())
        if "factory" in cfg or "factory_max" in cfg:
            self.register_handler(services.FactoryEntity(cfg.get("factory") or {}, cfg.get("factory_max", 1024)))

    def service(self, command):
        """The optional entity of a command, or None."""
        handler = self.handlers.get(command)
        return handler if hasattr(handler, "export_state") else None

    def configure(self, key, value):
        """Changes one description key or option value (also from the control channel)."""
        if key in SETTINGS:
            if key in ("never_sync", "route_needs_route_to_me"):
                if not isinstance(value, bool):
                    raise ValueError("%s must be true or false" % key)
            elif key == "heartbeat_value":
                if value not in ("up", "down", "alternate"):
                    raise ValueError("heartbeat_value must be up, down or alternate")
            elif key == "refuse":
                if value not in ("close", "reset"):
                    raise ValueError("refuse must be close or reset")
            else:
                lo = -1 if key in ("down_ms", "start_down_ms") else 0
                _int(value, key, lo, 3600 * 1000)
            self.settings[key] = value
            if key == "heartbeat_ms":
                self._schedule_heartbeat()
            return
        if key == "serial":
            self.serial = parse_serial(value)
        elif key == "address":
            a = _int(value, "address", 2, 254)
            if a & 1:
                raise ValueError("address must be even")
            self.address = a
        elif key == "model":
            self.model = _int(value, "model", 0, 255)
        elif key == "version_format":
            if value not in ("auto", "legacy", "current"):
                raise ValueError("version_format must be auto, legacy or current")
            self.version_format = value
        elif key == "version":
            self.version = parse_version(value, self.version_format)
        else:
            code, opt = self._option(key)
            self._store(opt, value)

    def _option(self, key):
        opts = entities.SystemEntity.options
        if isinstance(key, str) and key.isdigit():
            key = int(key)
        if isinstance(key, int):
            opt = opts.get(key)
            if opt:
                return key, opt
        else:
            code, opt = entities.option_by_name(key)
            if opt:
                return code, opt
        raise ValueError("unknown key or option %r" % (key,))

    def _store(self, opt, value):
        if opt.name in ("module", "serial", "model", "version"):
            return self.configure({"module": "address"}.get(opt.name, opt.name), value)
        if opt.type == "call":
            raise ValueError("option %s is a call, it has no value" % opt.name)
        if opt.type == "bytes":
            if isinstance(value, str):
                value = value.encode("utf-8")
            elif isinstance(value, list):
                value = bytes(_int(v, opt.name, 0, 255) for v in value)
            else:
                raise ValueError("%s takes text or a list of bytes" % opt.name)
            if len(value) > entities.MAX_BYTES_VALUE:
                raise ValueError("%s is too long" % opt.name)
        elif opt.subindices:
            if not isinstance(value, list) or len(value) != opt.subindices:
                raise ValueError("%s takes a list of %d words" % (opt.name, opt.subindices))
            value = [_int(v, opt.name, 0, 0xFFFFFFFF) for v in value]
        elif opt.type == "i32":
            value = _int(value, opt.name, -(1 << 31), (1 << 31) - 1)
        else:
            bits = {"u8": 8, "u16": 16, "u32": 32}[opt.type]
            value = _int(value, opt.name, 0, (1 << bits) - 1)
        self.set_option_value(opt.name, value)

    # ------------------------------------------------------- option values
    def option_value(self, name, sub=None):
        if name == "module":
            return self.address
        if name == "serial":
            return self.serial
        if name == "model":
            return self.model
        if name == "version":
            return self.version
        if name == "uptime":
            return entities.uptime_seconds(self.start)
        if name == "hb_interval":
            return min(255, self.settings["heartbeat_ms"] // 100)
        if name == "chip_id":
            # the host puts subindex k into fingerprint word 3 - k
            return self.values["chip_id"][3 - sub]
        return self.values.get(name, 0)

    def set_option_value(self, name, value):
        if name == "route_to_me":
            self.route_to_me = bool(value)
            return
        if name == "hb_interval":
            self.configure("heartbeat_ms", value * 100)
            return
        changed = self.values.get(name) != value
        self.values[name] = value
        streams = self.service(CMD_STREAM)
        if changed and streams is not None:
            streams.value_changed(name)

    def option_called(self, name):
        if name == "reset" and self.settings["reboot_ms"]:
            # the answer goes out first; then the module restarts
            self.loop.call_later(0.02, self.go_down, self.settings["reboot_ms"])

    def has_uei(self, command, option, index, flags):
        handler = self.handlers.get(command)
        if handler is None:
            return entities.ERR_INVALID_ENTITY
        return handler.has_uei(option, index, flags)

    def class_quantity(self, command):
        handler = self.handlers.get(command)
        return handler.entities if handler else 0

    def i2c_acknowledges(self, addr):
        return (addr in self.subs and not self.subs[addr].down) or addr in self.i2c_devices

    # ------------------------------------------------------------ records
    def anomaly(self, kind, detail=""):
        self.stats.anomaly(kind, detail)

    def active_links(self):
        if self.router is not None:
            return self.router.active_links()
        return [l for l in self.links if l.active]

    # ---------------------------------------------------------- receiving
    def link_opened(self, link):
        self.links.append(link)
        self.stats.connections += 1
        self._schedule_heartbeat()

    def link_closed(self, link):
        if link in self.links:
            self.links.remove(link)
        if not self.links:
            # subscriptions end with the last host link, here and behind us
            for m in [self] + list(self.subs.values()):
                streams = m.service(CMD_STREAM)
                if streams is not None:
                    streams.stop_all()

    def link_activated(self, link):
        """A link became usable (a pty carries its first good frame)."""
        self._schedule_heartbeat()

    def receive(self, link, packet):
        """A packet from the host on one of this module's own links."""
        self.stats.packet("in", link.name, packet.to_bytes())
        if self.down:
            self.anomaly("ignored_while_down", packet.hex())
            return
        link.rx_count += 1
        limit = self.settings["drop_after_packets"]
        if limit and link.rx_count >= limit:
            # the link goes away in the middle of the exchange: this request stays unanswered
            link.rx_count = 0
            self.drop(self.settings["down_ms"])
            return
        self.process(packet, link, lambda p, mods: self._send_up(link, p, mods))

    def _send_up(self, link, packet, mods):
        self.stats.packet("out", link.name, packet.to_bytes())
        link.send_packet(packet, **mods)

    def process(self, packet, link, send):
        """Answers one packet; `send(packet, mods)` delivers an answer to the host."""
        self._answer_later_s = 0.0
        kind, answers = self._dispatch(packet, link)
        if answers is None:          # forwarded: the sub-module answers by itself
            return
        rules = self.faults.select(kind, packet)
        if rules:
            self.stats.faults_applied += 1
        delay = self.settings["answer_delay_ms"] / 1000.0 + self._answer_later_s
        mods = {}
        for rule in rules:
            if rule.action in ("close", "down"):
                self.drop(rule.down_ms if rule.action == "down" else 0)
                return
            if rule.action == "drop":
                return
            if rule.action == "delay":
                delay += rule.delay_ms / 1000.0
            elif rule.action == "corrupt":
                mods["corrupt"] = True
            elif rule.action == "truncate":
                mods["truncate"] = rule.bytes
            elif rule.action == "pad":
                answers = [Packet(a.address, a.data + b"\0") if len(a.data) < 28 else a for a in answers]
            elif rule.action == "short":
                answers = [Packet(a.address, a.data[:-1]) if a.data else a for a in answers]
            elif rule.action == "misaddress":
                answers = [Packet((a.address + 2) & 0xFE or 2, a.data) for a in answers]
        for answer in answers:
            if delay > 0:
                self.loop.call_later(delay, self._send_if_open, link, send, answer, dict(mods))
            else:
                send(answer, dict(mods))

    def answer_later(self, ms):
        """A handler's work takes this long (a flash write): the answers of the
        request in hand leave that much later, without holding up the other
        modules of the simulator."""
        self._answer_later_s += ms / 1000.0

    def _send_if_open(self, link, send, answer, mods):
        if link.is_open() and not self.down:
            send(answer, mods)

    def _dispatch(self, packet, link):
        """Returns (request kind, answer packets); answers None when forwarded."""
        addr, d = packet.address, packet.data
        me = self.address
        if addr == ADDR_SYNC:
            self.stats.request("sync")
            if d:
                self.anomaly("bad_sync", "sync request with data: %s" % packet.hex())
                return "sync", []
            if self.settings["never_sync"]:
                return "sync", []
            return "sync", [Packet(me)]
        if addr == ADDR_ROUTE:
            if len(d) != 1 or d[0] > 1:
                self.stats.request("other")
                self.anomaly("bad_route", "route packet %s" % packet.hex())
                return "route", []
            self.stats.request("route_on" if d[0] else "route_off")
            link.route = bool(d[0])
            return "route", []
        if addr in self.subs and self.router is None:
            self.stats.request("forward")
            self.stats.forwarded += 1
            sub = self.subs[addr]
            if sub.down:
                sub.anomaly("ignored_while_down", packet.hex())
                return "forward", []
            rules = self.faults.select("forward", packet)
            if any(r.action == "drop" for r in rules):
                self.stats.faults_applied += 1
                return "forward", []
            sub.stats.packet("in", "via %08X" % self.serial, packet.to_bytes())
            sub.process(packet, link, lambda p, mods: self.route_up(sub, link, p, mods))
            return "forward", None
        if addr != me:
            self.stats.request("other")
            self.anomaly("unknown_address", "packet for address %d: %s" % (addr, packet.hex()))
            return "other", []
        if not d:
            self.stats.request("other")
            self.anomaly("empty_packet", "packet without data for this module")
            return "other", []
        if len(d) == 2 and d[0] == 0:
            self.stats.request("hb_answer")
            self._heartbeat_answer(d[1])
            return "hb_answer", []
        handler = self.handlers.get(d[0])
        if handler is None:
            self.stats.request("other")
            self.anomaly("unknown_command", "command %d: %s" % (d[0], packet.hex()))
            # a request shaped like a UEI still gets the module's error answer
            if len(d) >= 3 and d[2] & IDX_REQUEST and d[1] & 0xC0 in (OPT_GET, OPT_SET):
                opt = d[1] & 0x3F if d[1] & 0xC0 == OPT_GET else (d[1] & 0x3F) | 0xC0
                return "other", [Packet(me, entities.uei_error(d[0], opt, d[2], entities.ERR_INVALID_ENTITY))]
            return "other", []
        kind = handler.request_kind(packet)
        self.stats.request(kind if kind in self.stats.requests else "other")
        return kind, [Packet(me, data) for data in handler.handle(self, packet)]

    def route_up(self, sub, link, packet, mods):
        """An answer of a sub-module goes up to the host that asked. A router
        described with "route_needs_route_to_me" passes answers up only while
        its route-to-me is on (a stricter router, for tests of that switch)."""
        sub.stats.packet("out", "via %08X" % self.serial, packet.to_bytes())
        if not self.route_to_me and self.settings["route_needs_route_to_me"]:
            self.anomaly("route_to_me_off", "answer of %08X not routed: %s" % (sub.serial, packet.hex()))
            return
        if not link.is_open():
            return
        self._send_up(link, packet, mods)

    # -------------------------------------------------------- heartbeats
    def _schedule_heartbeat(self):
        self.loop.cancel(self._hb_timer)
        self._hb_timer = None
        ms = self.settings["heartbeat_ms"]
        if ms > 0:
            self._hb_timer = self.loop.call_later(ms / 1000.0, self._heartbeat_tick)

    def _heartbeat_tick(self):
        self._hb_timer = None
        if self.active_links() and not self.down:
            mode = self.settings["heartbeat_value"]
            if mode == "alternate":
                value, self._hb_flip = self._hb_flip, self._hb_flip ^ 1
            else:
                value = 0 if mode == "up" else 1
            self.send_heartbeat(value)
        self._schedule_heartbeat()

    def send_heartbeat(self, value):
        """Sends (address, 2, 0, value) to the host and expects (address, 2, 0, value + 2)."""
        links = self.active_links()
        if not links:
            return False
        if self._hb_outstanding is not None:
            self._heartbeat_missing()
        timeout = self.settings["heartbeat_timeout_ms"] / 1000.0
        handle = self.loop.call_later(timeout, self._heartbeat_missing)
        self._hb_outstanding = (value, handle)
        self.stats.heartbeats["sent"] += 1
        packet = Packet(self.address, bytes([0, value]))
        for link in links:
            if self.router is not None:
                self.router.route_up(self, link, packet, {})
            else:
                self._send_up(link, packet, {})
        return True

    def _heartbeat_missing(self):
        if self._hb_outstanding is None:
            return
        value, handle = self._hb_outstanding
        self.loop.cancel(handle)
        self._hb_outstanding = None
        self.stats.heartbeats["missing"] += 1
        self.anomaly("missing_heartbeat_answer", "no answer to heartbeat %d" % value)

    def _heartbeat_answer(self, got):
        if self._hb_outstanding is None:
            self.stats.heartbeats["unexpected"] += 1
            self.anomaly("unexpected_heartbeat_answer", "answer %d without a heartbeat" % got)
            return
        value, handle = self._hb_outstanding
        self.loop.cancel(handle)
        self._hb_outstanding = None
        if got != value + 2:
            self.stats.heartbeats["wrong"] += 1
            self.anomaly("wrong_heartbeat_answer", "heartbeat %d answered %d, expected %d"
                         % (value, got, value + 2))
        else:
            self.stats.heartbeats["answered"] += 1

    # ------------------------------------------------------ going away
    def drop(self, down_ms=0):
        """Closes the host links now; stays down for down_ms (-1: until up())."""
        target = self.router if self.router is not None else self
        if down_ms:
            target.go_down(down_ms)
        else:
            for t in target.transports:
                t.drop_links()

    def go_down(self, ms=-1):
        self.down = True
        self.loop.cancel(self._up_timer)
        self._up_timer = None
        for t in self.transports:
            t.on_down()
        if ms is not None and ms >= 0:
            self._up_timer = self.loop.call_later(ms / 1000.0, self.go_up)

    def go_up(self):
        self.loop.cancel(self._up_timer)
        self._up_timer = None
        self.down = False
        for t in self.transports:
            t.on_up()

    # ------------------------------------------------------------ export
    def describe(self):
        entry = {"serial": "%08X" % self.serial, "address": self.address, "model": self.model}
        for t in self.transports:
            entry[t.kind] = t.endpoint()
        if self.router is not None:
            entry["router"] = "%08X" % self.router.serial
        return entry

    def export(self):
        out = self.describe()
        out.update(self.stats.export())
        links = self.active_links()
        out["connected"] = bool(links)
        own = self.links if self.router is None else []
        out["route"] = own[-1].route if own else None
        out["route_to_me"] = self.route_to_me
        out["down"] = self.down
        out["faults"] = self.faults.export()
        out["version"] = self.version
        for command, key in ((CMD_STREAM, "streams"), (CMD_SLOT, "slots"), (CMD_FACTORY, "factory"),
                             (CMD_STORE, "entity_store")):
            handler = self.service(command)
            if handler is not None:
                out[key] = handler.export_state()
        return out
