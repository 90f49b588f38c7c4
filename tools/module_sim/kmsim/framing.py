"""Serial framing: every packet travels as COBS(packet bytes + CRC-8) followed
by one zero byte. CRC-8 is the Dallas/Maxim one (reflected polynomial 0x8C,
initial value 0, no final inversion)."""

MAX_FRAME = 31   # encoded bytes a receiver keeps before the delimiter


def _make_table():
    table = []
    for i in range(256):
        crc = i
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
        table.append(crc)
    return table


_CRC_TABLE = _make_table()


def crc8(data, crc=0):
    for b in data:
        crc = _CRC_TABLE[crc ^ b]
    return crc


def cobs_encode(data):
    out = bytearray()
    block = bytearray()
    for b in data:
        if b == 0:
            out.append(len(block) + 1)
            out += block
            block.clear()
        else:
            block.append(b)
            if len(block) == 254:
                out.append(255)
                out += block
                block.clear()
    out.append(len(block) + 1)
    out += block
    return bytes(out)


def cobs_decode(data):
    """Decodes one frame (without its delimiter); None when malformed."""
    out = bytearray()
    i = 0
    n = len(data)
    while i < n:
        code = data[i]
        if code == 0 or i + code > n:
            return None
        out += data[i + 1:i + code]
        i += code
        if code != 255 and i < n:
            out.append(0)
    return bytes(out)


def encode_frame(packet_bytes, bad_crc=False):
    crc = crc8(packet_bytes)
    if bad_crc:
        crc ^= 0x5A
    return cobs_encode(packet_bytes + bytes([crc])) + b"\x00"


class FrameDecoder:
    """Collects bytes up to a zero delimiter and checks each frame."""

    def __init__(self):
        self.buf = bytearray()
        self.overflow = 0

    def feed(self, data):
        """Yields ("packet", bytes) for good frames and ("anomaly", kind, detail)."""
        for b in data:
            if b != 0:
                if len(self.buf) < MAX_FRAME:
                    self.buf.append(b)
                else:
                    self.overflow += 1
                continue
            if not self.buf and not self.overflow:
                continue
            frame, over = bytes(self.buf), self.overflow
            self.buf.clear()
            self.overflow = 0
            if over:
                yield ("anomaly", "bad_frame", "frame longer than %d bytes (%d dropped)" % (MAX_FRAME, over))
                continue
            dec = cobs_decode(frame)
            if dec is None or len(dec) < 3 or len(dec) != dec[1] + 3:
                yield ("anomaly", "bad_frame", "undecodable frame %s" % frame.hex())
                continue
            if crc8(dec[:-1]) != dec[-1]:
                yield ("anomaly", "bad_crc", "frame %s crc %02x expected %02x"
                       % (frame.hex(), dec[-1], crc8(dec[:-1])))
                continue
            yield ("packet", dec[:-1])
