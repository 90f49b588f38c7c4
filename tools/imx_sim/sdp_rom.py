"""The serial-download dialogue of an i.MX RT1050 ROM boot loader, apart from
any transport: commands in, answers out, RAM and fuses kept.

A command is 16 bytes: the type twice, address (big-endian), data format,
data count (big-endian), data (big-endian), one reserved byte. Answers are a
list of ("hab", word), ("status", word) and ("data", bytes) items, which the
UART sends as raw bytes (words little-endian) and the HID link as reports 3
and 4.

    READ_REGISTER   01 01  hab, then `count` bytes read at the address
    WRITE_REGISTER  02 02  hab, status 0x128A8A12 (the value is the data field)
    WRITE_FILE      04 04  `count` data bytes follow; then hab, status 0x88888888
    ERROR_STATUS    05 05  hab, status (0xF0F0F0F0 while nothing failed)
    DCD_WRITE       0A 0A  `count` bytes of a device configuration table follow;
                           then hab, status 0x128A8A12
    JUMP_ADDRESS    0B 0B  hab; a valid image at the address is started (no
                           further answer), else status 0x33333333 follows
    SKIP_DCD_HEADER 0D 0D  hab, status 0x900DD009

Jump validation: the address must hold an image vector table inside one
written region: header tag 0xD1, a big-endian length of at least 32 and all 32
bytes of the table written.

Fuse words: the unique-ID words of the chip are the OCOTP shadow registers
CFG0..CFG3 at 0x401F4410, 0x401F4420, 0x401F4430 and 0x401F4440. Given the
fingerprint words W0 W1 W2 W3 (as the program prints them), CFGk holds W(3-k),
the same order in which the recovery loader's chip_id option gives subindex k.
"""

HAB_OPEN = 0x56787856          # security mode of a part whose fuses are not closed
STATUS_OK = 0xF0F0F0F0
STATUS_FAILURE = 0x33333333    # HAB failure, repeated in all four bytes as the good status is
WRITE_FILE_COMPLETE = 0x88888888
WRITE_COMPLETE = 0x128A8A12
SKIP_DCD_OK = 0x900DD009

READ_REGISTER, WRITE_REGISTER, WRITE_FILE, ERROR_STATUS = 0x01, 0x02, 0x04, 0x05
DCD_WRITE, JUMP_ADDRESS, SKIP_DCD_HEADER = 0x0A, 0x0B, 0x0D
NAMES = {READ_REGISTER: "read_register", WRITE_REGISTER: "write_register", WRITE_FILE: "write_file",
         ERROR_STATUS: "error_status", DCD_WRITE: "dcd_write", JUMP_ADDRESS: "jump_address",
         SKIP_DCD_HEADER: "skip_dcd_header"}
FORMATS = (0x08, 0x10, 0x20)

OCOTP_CFG = [0x401F4410, 0x401F4420, 0x401F4430, 0x401F4440]
IVT_TAG = 0xD1
IVT_BYTES = 32

MAX_FILE = 32 << 20        # the largest memory of the chip (external SDRAM)
MAX_READ = 1 << 16         # bytes one READ_REGISTER may ask for
MAX_DCD = 1768             # the ROM's limit for a device configuration table
MAX_TOTAL = 256 << 20      # RAM kept over all writes

FAULTS = {
    "silence": "no answer to anything",
    "bad_hab": "every status is the HAB failure 0x33333333 (also the completion of a write)",
    "no_completion": "WRITE_FILE answers its security mode and never the completion status",
    "jump_refused": "every jump is refused with the HAB failure status",
    "no_enumerate": "after a good jump the recovery loader never comes up",
}


class Rom:
    def __init__(self, fingerprint, faults=(), anomaly=None):
        self.faults = faults if isinstance(faults, set) else set(faults)   # shared with the control channel
        self.fuses = {OCOTP_CFG[k]: fingerprint[3 - k] for k in range(4)}
        self.writes = []          # [address, bytearray] in the order written
        self.total = 0
        self.registers = {}       # address -> value of WRITE_REGISTER
        self.dcd = []             # tables received with DCD_WRITE
        self.error = STATUS_OK
        self.counts = {name: 0 for name in NAMES.values()}
        self.pending = None       # (kind, address, remaining, bytearray) while data is due
        self._anomaly = anomaly or (lambda kind, detail: None)

    # ------------------------------------------------------------ memory
    def read(self, address, length):
        """Bytes at address..address+length: fuses, written RAM (later writes
        win), register values; 0 elsewhere."""
        out = bytearray(length)
        for reg, value in list(self.fuses.items()) + list(self.registers.items()):
            raw = value.to_bytes(4, "little")
            for i in range(4):
                if address <= reg + i < address + length:
                    out[reg + i - address] = raw[i]
        for start, data in self.writes:
            lo, hi = max(address, start), min(address + length, start + len(data))
            if lo < hi:
                out[lo - address:hi - address] = data[lo - start:hi - start]
        return bytes(out)

    def _region_holding(self, address, length):
        """The newest written region that holds address..address+length whole."""
        for start, data in reversed(self.writes):
            if start <= address and address + length <= start + len(data):
                return start, data
        return None

    def valid_ivt(self, address):
        if self._region_holding(address, IVT_BYTES) is None:
            return False
        ivt = self.read(address, IVT_BYTES)
        return ivt[0] == IVT_TAG and int.from_bytes(ivt[1:3], "big") >= IVT_BYTES

    # ---------------------------------------------------------- dialogue
    def _status(self, good):
        return STATUS_FAILURE if "bad_hab" in self.faults else good

    def command(self, raw):
        """One 16-byte command; returns (answers, jump address or None)."""
        if len(raw) != 16:
            self._anomaly("bad_command", "command of %d bytes" % len(raw))
            return [], None
        kind = raw[0]
        address = int.from_bytes(raw[2:6], "big")
        fmt, count, data = raw[6], int.from_bytes(raw[7:11], "big"), int.from_bytes(raw[11:15], "big")
        if raw[1] != kind or kind not in NAMES:
            self._anomaly("bad_command", raw.hex())
            return [], None
        self.counts[NAMES[kind]] += 1
        hab = ("hab", HAB_OPEN)
        if kind == ERROR_STATUS:
            return [hab, ("status", self._status(self.error))], None
        if kind == READ_REGISTER:
            if fmt not in FORMATS or count > MAX_READ:
                self._anomaly("bad_command", "read of %d bytes, format %02X" % (count, fmt))
                return [hab, ("status", STATUS_FAILURE)], None
            return [hab, ("data", self.read(address, count))], None
        if kind == WRITE_REGISTER:
            if fmt not in FORMATS:
                self._anomaly("bad_command", "write register format %02X" % fmt)
                return [hab, ("status", STATUS_FAILURE)], None
            size = fmt // 8
            mask = (1 << (8 * size)) - 1
            old = self.registers.get(address, 0)
            self.registers[address] = (old & ~mask) | (data & mask)
            return [hab, ("status", self._status(WRITE_COMPLETE))], None
        if kind in (WRITE_FILE, DCD_WRITE):
            limit = MAX_FILE if kind == WRITE_FILE else MAX_DCD
            if count > limit or (kind == WRITE_FILE and self.total + count > MAX_TOTAL):
                self._anomaly("bad_command", "%s of %d bytes refused" % (NAMES[kind], count))
                return [hab, ("status", STATUS_FAILURE)], None
            self.pending = (kind, address, count, bytearray())
            if count == 0:
                return self._data_complete(), None
            return [], None
        if kind == SKIP_DCD_HEADER:
            return [hab, ("status", self._status(SKIP_DCD_OK))], None
        # JUMP_ADDRESS
        if "jump_refused" in self.faults or not self.valid_ivt(address):
            if "jump_refused" not in self.faults:
                self._anomaly("bad_jump", "no image vector table at %08X" % address)
            self.error = STATUS_FAILURE
            return [hab, ("status", STATUS_FAILURE)], None
        return [hab], address

    def expects_data(self):
        return self.pending is not None

    def data(self, chunk):
        """Data bytes of a WRITE_FILE or DCD_WRITE; returns (bytes taken, answers)."""
        kind, address, remaining, buf = self.pending
        take = min(remaining, len(chunk))
        buf += chunk[:take]
        remaining -= take
        self.pending = (kind, address, remaining, buf)
        if remaining:
            return take, []
        return take, self._data_complete()

    def _data_complete(self):
        kind, address, _, buf = self.pending
        self.pending = None
        hab = ("hab", HAB_OPEN)
        if kind == DCD_WRITE:
            self.dcd.append({"address": address, "hex": bytes(buf).hex()})
            return [hab, ("status", self._status(WRITE_COMPLETE))]
        self.writes.append([address, buf])
        self.total += len(buf)
        if "no_completion" in self.faults:
            return [hab]
        return [hab, ("status", self._status(WRITE_FILE_COMPLETE))]

    def abandon(self):
        """The host went quiet in the middle of a data phase. What arrived of
        a file is in RAM already, as the ROM stores the bytes as they come."""
        if self.pending is not None:
            kind, address, remaining, buf = self.pending
            self._anomaly("partial_data", "%s at %08X: %d bytes missing" % (NAMES[kind], address, remaining))
            self.pending = None
            if kind == WRITE_FILE and buf:
                self.writes.append([address, buf])
                self.total += len(buf)

    def export_writes(self):
        return [{"address": a, "length": len(d)} for a, d in self.writes]
