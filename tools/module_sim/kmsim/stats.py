"""What a simulated module saw: requests counted by kind and by UEI option,
heartbeat bookkeeping, anomalies and the last packets in both directions."""
import collections

REQUEST_KINDS = ("sync", "route_on", "route_off", "uei_get", "uei_set", "info", "debug",
                 "i2c", "forward", "hb_answer", "upgrade", "stream", "slot", "factory", "other")
ANOMALY_LOG = 100
PACKET_LOG = 64


class Stats:
    def __init__(self, clock):
        self.clock = clock
        self.reset()

    def reset(self):
        self.requests = {k: 0 for k in REQUEST_KINDS}
        self.uei = collections.Counter()
        self.heartbeats = {"sent": 0, "answered": 0, "wrong": 0, "missing": 0, "unexpected": 0}
        self.anomalies = collections.Counter()
        self.anomaly_log = collections.deque(maxlen=ANOMALY_LOG)
        self.packets = collections.deque(maxlen=PACKET_LOG)
        self.connections = 0
        self.faults_applied = 0
        self.forwarded = 0

    def request(self, kind):
        self.requests[kind] = self.requests.get(kind, 0) + 1

    def anomaly(self, kind, detail=""):
        self.anomalies[kind] += 1
        self.anomaly_log.append({"kind": kind, "detail": detail, "t_ms": self.clock()})

    def packet(self, direction, link, raw):
        # kept as given and shown as hex only on export: most packets leave the log unseen
        self.packets.append((direction, link, bytes(raw), self.clock()))

    def export(self):
        return {
            "requests": dict(self.requests),
            "uei": dict(self.uei),
            "heartbeats": dict(self.heartbeats),
            "anomalies": dict(self.anomalies),
            "anomaly_log": list(self.anomaly_log),
            "last_packets": [{"dir": d, "link": l, "hex": raw.hex(), "t_ms": t} for d, l, raw, t in self.packets],
            "connections": self.connections,
            "faults_applied": self.faults_applied,
            "forwarded": self.forwarded,
        }
