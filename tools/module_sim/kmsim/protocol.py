"""Packet vocabulary of the module side: addresses, command numbers, UEI flags,
error codes, version packing and the byte-stream packet assembler."""

MAX_DATA = 28

ADDR_SYNC = 0xAD     # sync / module-address request
ADDR_ROUTE = 0xAF    # routing switch

CMD_SYSTEM = 3
CMD_SLOT = 4
CMD_I2C = 8
CMD_DEBUG = 23
CMD_INFO = 73
CMD_STORE = 92
CMD_STREAM = 93
CMD_FACTORY = 94
CMD_UPGRADE = 95

# Option byte flags
OPT_GET = 0x40
OPT_SET = 0x80
OPT_SET_REPLY = 0xC0
# Index byte flags
IDX_REQUEST = 0x20
IDX_STREAM = 0x40
IDX_ERROR = 0x80

# Error codes the module sends back in error answers
ERR_NONE = 0
ERR_NOT_FOUND = 3
ERR_IO = 6
ERR_MODE = 7
ERR_RANGE = 13
ERR_SIZE = 14
ERR_PARSE = 16
ERR_INDEX_RANGE = 26
ERR_SHORT_COMMAND = 27
ERR_INVALID_ENTITY = 28
ERR_INVALID_OPTION = 29


class Packet:
    """One packet: address and up to 28 data bytes."""
    __slots__ = ("address", "data")

    def __init__(self, address, data=b""):
        self.address = address & 0xFF
        self.data = bytes(data)
        if len(self.data) > MAX_DATA:
            raise ValueError("packet data longer than %d bytes" % MAX_DATA)

    def to_bytes(self):
        return bytes([self.address, len(self.data)]) + self.data

    @classmethod
    def from_bytes(cls, raw):
        """Parses address, length, data; raises ValueError when inconsistent."""
        if len(raw) < 2 or raw[1] > MAX_DATA or len(raw) != raw[1] + 2:
            raise ValueError("inconsistent packet bytes")
        return cls(raw[0], raw[2:])

    def hex(self):
        return self.to_bytes().hex()

    def __repr__(self):
        return "Packet(%s)" % self.hex()


class StreamAssembler:
    """Reassembles packets from a byte stream that carries them back to back.

    Boundaries are found only by counting (address, length, data). A zero
    address byte or a length above 28 cannot start a packet: the byte is
    reported and assembly starts again with the next byte. A partial packet
    left idle longer than `gap_ms` is discarded before new bytes are taken,
    so a host that reconnects or resynchronises is not misread for ever.
    """

    def __init__(self, gap_ms=500):
        self.buf = bytearray()
        self.gap = gap_ms / 1000.0
        self.last = 0.0

    def feed(self, data, now):
        """Yields ("packet", Packet) and ("anomaly", kind, detail) events."""
        buf = self.buf
        if buf and now - self.last > self.gap:
            yield ("anomaly", "partial_packet", "discarded %s after idle gap" % buf.hex())
            buf.clear()
        self.last = now
        if buf:
            # the partial packet kept from earlier reads is a valid start: parse it again
            # together with the new bytes
            data = bytes(buf) + data
            buf.clear()
        # whole packets are cut out by slicing; only a trailing partial one is kept
        i, n = 0, len(data)
        while i < n:
            address = data[i]
            if address == 0:
                yield ("anomaly", "zero_address", "byte 00 where an address was due")
                i += 1
                continue
            if i + 1 == n:
                buf.append(address)
                return
            length = data[i + 1]
            if length > MAX_DATA:
                yield ("anomaly", "bad_length", "address %02x with length %d" % (address, length))
                i += 2
                continue
            end = i + 2 + length
            if end > n:
                buf += data[i:]
                return
            yield ("packet", Packet(address, data[i + 2:end]))
            i = end

    def pending(self):
        return bytes(self.buf)


def pack_version(major, minor, patch, fmt="auto"):
    """Packs a version: the current format (0x2F, major, minor, patch) when
    above 2.14 (or when asked), else the legacy format (4-bit major, 4-bit
    minor, 24-bit patch)."""
    if fmt == "auto":
        fmt = "current" if (major > 2 or (major == 2 and minor > 14)) else "legacy"
    if fmt == "current":
        return (0x2F << 24) | ((major & 0xFF) << 16) | ((minor & 0xFF) << 8) | (patch & 0xFF)
    if fmt == "legacy":
        if major > 15 or minor > 15 or patch > 0xFFFFFF:
            raise ValueError("version %d.%d.%d does not fit the legacy format" % (major, minor, patch))
        return ((major & 0xF) << 28) | ((minor & 0xF) << 24) | (patch & 0xFFFFFF)
    raise ValueError("unknown version format %r" % fmt)


def parse_version(value, fmt="auto"):
    """Accepts "2.16.3", [2, 16, 3] or an already packed integer."""
    if isinstance(value, bool):
        raise ValueError("bad version %r" % value)
    if isinstance(value, int):
        if not 0 <= value <= 0xFFFFFFFF:
            raise ValueError("packed version out of range")
        return value
    if isinstance(value, str):
        parts = value.split(".")
    elif isinstance(value, (list, tuple)):
        parts = list(value)
    else:
        raise ValueError("bad version %r" % (value,))
    if len(parts) != 3:
        raise ValueError("version needs three parts: %r" % (value,))
    major, minor, patch = (int(p) for p in parts)
    if min(major, minor, patch) < 0 or major > 255 or minor > 255:
        raise ValueError("version part out of range: %r" % (value,))
    return pack_version(major, minor, patch, fmt)


def be32(value):
    return (value & 0xFFFFFFFF).to_bytes(4, "big")
