"""Misbehaviour rules: which requests a module answers badly, how and how often."""

ACTIONS = ("drop", "delay", "corrupt", "short", "pad", "truncate", "misaddress", "close", "down")
REQUESTS = ("sync", "route", "uei_get", "uei_set", "info", "debug", "i2c", "hb_answer",
            "forward", "upgrade", "stream", "slot", "factory", "any")


class FaultRule:
    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise ValueError("a fault rule is a JSON object")
        unknown = set(spec) - {"action", "request", "command", "option", "address", "skip",
                               "count", "delay_ms", "down_ms", "bytes"}
        if unknown:
            raise ValueError("unknown fault rule keys: %s" % ", ".join(sorted(unknown)))
        self.action = spec.get("action")
        if self.action not in ACTIONS:
            raise ValueError("fault action must be one of %s" % ", ".join(ACTIONS))
        self.request = spec.get("request", "any")
        if self.request not in REQUESTS:
            raise ValueError("fault request must be one of %s" % ", ".join(REQUESTS))
        self.command = _opt_int(spec, "command", 0, 255)
        self.option = _opt_int(spec, "option", 0, 63)
        self.address = _opt_int(spec, "address", 0, 255)
        self.skip = _opt_int(spec, "skip", 0, 1 << 31) or 0
        count = spec.get("count", -1)
        if not isinstance(count, int) or isinstance(count, bool) or count < -1:
            raise ValueError("fault count must be an integer >= -1")
        self.count = count
        self.delay_ms = _opt_int(spec, "delay_ms", 0, 600000) or 0
        self.down_ms = spec.get("down_ms", 0)
        if not isinstance(self.down_ms, int) or self.down_ms < -1:
            raise ValueError("down_ms must be an integer >= -1")
        self.bytes = _opt_int(spec, "bytes", 0, 64)
        self.spec = dict(spec)

    def matches(self, kind, packet):
        if self.count == 0:
            return False
        if self.request != "any" and self.request != kind:
            return False
        if self.address is not None and packet.address != self.address:
            return False
        if self.command is not None and (not packet.data or packet.data[0] != self.command):
            return False
        if self.option is not None and (len(packet.data) < 2 or packet.data[1] & 0x3F != self.option):
            return False
        return True

    def take(self):
        """Called for a matching request; True when the rule applies to it."""
        if self.skip > 0:
            self.skip -= 1
            return False
        if self.count > 0:
            self.count -= 1
        return True


def _opt_int(spec, key, lo, hi):
    if key not in spec or spec[key] is None:
        return None
    v = spec[key]
    if not isinstance(v, int) or isinstance(v, bool) or not lo <= v <= hi:
        raise ValueError("fault %s must be an integer from %d to %d" % (key, lo, hi))
    return v


class FaultSet:
    def __init__(self, specs=()):
        self.rules = [FaultRule(s) for s in specs]

    def add(self, spec):
        self.rules.append(FaultRule(spec))

    def clear(self):
        self.rules = []

    def select(self, kind, packet):
        """The rules that apply to this request (each matching rule is consumed once)."""
        applied = []
        for rule in self.rules:
            if rule.matches(kind, packet) and rule.take():
                applied.append(rule)
        return applied

    def export(self):
        return [dict(r.spec, remaining=r.count, skip_left=r.skip) for r in self.rules]
