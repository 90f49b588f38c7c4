// LPC17xx ISP client. Reads poll one byte at a time; an empty read waits in
// the kernel for at most about one byte time (1 ms at 115200) and counts as one
// try, so every answer wait is bounded by its try count.
#include "recovery/NXPSerialClass.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Kelmarion2/common/qPlatform.h"
#include "app/log/Log.h"

namespace {

// Empty reads allowed while waiting for a command's return code or echo.
constexpr int ANSWER_TRIES = 100;
// Empty reads allowed while waiting for a write checksum's answer.
constexpr int CHECKSUM_TRIES = 2000;
// An erase takes up to about 100 ms per sector on the chip.
constexpr int ERASE_TRIES_PER_SECTOR = 110;
// Extra time a Response waits for the first byte of an answer that has not
// started when the computed wait is over.
constexpr uint32_t RESPONSE_GRACE_MS = 500;
// One answer line, terminator included. GetLine stores at most 159 bytes plus the NUL.
constexpr size_t LINE_SIZE = 160;
// Longest wait of one empty read.
constexpr uint32_t IDLE_WAIT_MS = 5;

// True only when the last two of the n bytes are CR and LF; n below 2 gives false.
bool sEndsWithCRLF(const char* buffer, size_t n) {
    return n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n';
}

// The bytes as hexadecimal and as printable text, for the trace.
std::string sHex(const char* text, size_t length) {
    std::string out;
    char part[8];
    // Every byte after the first is preceded by a space, so "OK" gives "4F 4B".
    for (size_t i = 0; i < length; ++i) {
        snprintf(part, sizeof part, "%s%02X", i == 0 ? "" : " ", static_cast<unsigned char>(text[i]));
        out += part;
    }
    return out;
}

std::string sPrintable(const char* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // CR and LF are shown as escapes so a traced answer stays on one log line. Any other
        // unprintable byte becomes a space.
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += isprint(c) ? static_cast<char>(c) : ' ';
        }
    }
    return out;
}

}  // namespace

// Indexed by RateIndex. The index, not the rate, is what the serial stream is created with.
const unsigned int NXPSerialClass::RATES[RATE_COUNT] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// Indexed by the boot loader's return code. The entry at MAX_ERROR also serves codes outside the
// table.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// Sixteen 4 KB sectors, then fourteen 32 KB sectors. The final size-0 entry stops
// SectorFromAddress.
const NXPSerialClass::Sector NXPSerialClass::NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},   {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},   {0x06000, 0x1000, 6},   {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},   {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},  {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},  {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},  {0x20000, 0x8000, 18},  {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20},  {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},  {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},  {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},  {0xFFFFFFFF, 0, 30},
};

NXPSerialClass::NXPSerialClass() = default;

// Destroying the object destroys its stream, whether it came from Connect or AttachStream.
NXPSerialClass::~NXPSerialClass() { Disconnect(); }

// ------------------------------------------------------------------ helpers

int NXPSerialClass::RateIndex(unsigned int baud) {
    // A rate above the highest falls back to index 2 (9600). Otherwise the result rounds up to the
    // first listed rate not below it: 100000 gives index 6 (115200), and 0 gives index 0.
    if (baud > RATES[RATE_COUNT - 1]) return 2;
    for (int i = 0; i < RATE_COUNT; ++i)
        if (RATES[i] >= baud) return i;
    return 2;
}

unsigned int NXPSerialClass::WaitTimeMs(unsigned int bytes, unsigned int baud) {
    if (baud == 0) return 1;
    // Per byte 9000/baud ms, plus two bytes' worth (18000/baud), plus 1 ms for the truncation.
    // Fourteen bytes at 115200 give 144000/115200 = 1, plus 1 = 2 ms. A baud of 0 returns 1 ms
    // instead of dividing by zero.
    return static_cast<unsigned int>((static_cast<uint64_t>(bytes) * 9000 + 18000) / baud + 1);
}

const char* NXPSerialClass::GetErrorText(const char* line) {
    if (line == nullptr) return ERROR_TEXT[MAX_ERROR];
    // Base 0 also accepts hexadecimal and octal forms. Text that is not a number parses as 0,
    // which is CMD_SUCCESS. Negative or too-large codes map to the last entry.
    long code = strtol(line, nullptr, 0);
    if (code < 0 || code > MAX_ERROR) code = MAX_ERROR;
    return ERROR_TEXT[code];
}

unsigned int NXPSerialClass::CopyLength(unsigned int n) {
    // Rounds up to the next copy size the chip takes: 300 gives 512. Above 4096 it logs and
    // returns n unchanged.
    static const unsigned int lengths[] = {256, 512, 1024, 4096};
    for (unsigned int length : lengths)
        if (n <= length) return length;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", n);
    return n;
}

unsigned int NXPSerialClass::SectorFromAddress(unsigned int address) {
    // Written as address - start < size so start + size cannot overflow. An address past the last
    // sector gives SECTOR_NONE.
    for (const Sector* s = NXP_LPC17XX_sectors; s->size != 0; ++s)
        if (address >= s->start && address - s->start < s->size) return s->number;
    return SECTOR_NONE;
}

size_t NXPSerialClass::uuencode(char* out, const unsigned char* data, size_t n) {
    // The length character carries 6 bits, so a line holds at most 63 bytes.
    if (n > 63) n = 63;
    // A 6-bit value of 0 is sent as 0x60 instead of a space.
    auto character = [](unsigned v) { return static_cast<char>(v == 0 ? 0x60 : v + 32); };
    size_t k = 0;
    out[k++] = character(static_cast<unsigned>(n));
    // Each started group of 3 bytes gives 4 characters, with missing bytes taken as zero. 45 bytes
    // give 1 + 60 characters plus the NUL, and the returned length leaves out the NUL.
    for (size_t i = 0; i < n; i += 3) {
        const unsigned b0 = data[i];
        const unsigned b1 = i + 1 < n ? data[i + 1] : 0;
        const unsigned b2 = i + 2 < n ? data[i + 2] : 0;
        out[k++] = character(b0 >> 2);
        out[k++] = character(((b0 & 0x03) << 4) | (b1 >> 4));
        out[k++] = character(((b1 & 0x0F) << 2) | (b2 >> 6));
        out[k++] = character(b2 & 0x3F);
    }
    out[k] = '\0';
    return k;
}

int NXPSerialClass::uudecode(unsigned char* buffer, size_t size, const char* line) {
    if (line == nullptr || line[0] == '\0') return -1;
    // The count comes from the first character: 'M' (0x4D) gives 45, and '`' (0x60) gives 0.
    const size_t count = (static_cast<unsigned char>(line[0]) - 32) & 0x3F;
    // A line claiming more bytes than the buffer holds fails before anything is written.
    if (count > size) return -1;
    const size_t available = strlen(line) - 1;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(line) + 1;
    auto value = [](unsigned char c) { return static_cast<unsigned>((c - 32) & 0x3F); };
    size_t produced = 0;
    for (size_t group = 0; produced < count; ++group) {
        // Every group of four characters the count needs must be on the line; a short line fails
        // instead of reading past it.
        if (4 * group + 4 > available) {
            Log::log(DEBUG_NXPSerial_E, "Error buffer overrun\n");
            return -1;
        }
        const unsigned char* g = in + 4 * group;
        const unsigned v0 = value(g[0]), v1 = value(g[1]), v2 = value(g[2]), v3 = value(g[3]);
        const unsigned char bytes[3] = {static_cast<unsigned char>((v0 << 2) | (v1 >> 4)),
                                        static_cast<unsigned char>(((v1 & 0x0F) << 4) | (v2 >> 2)),
                                        static_cast<unsigned char>(((v2 & 0x03) << 6) | v3)};
        // The last group may yield fewer than 3 bytes; its spare bits are dropped. A count of 0
        // returns 0 with nothing written.
        for (int j = 0; j < 3 && produced < count; ++j) buffer[produced++] = bytes[j];
    }
    return static_cast<int>(count);
}

uint32_t NXPSerialClass::Checksum(const unsigned char* data, size_t n) {
    uint32_t sum = 0;
    // A plain byte sum, wrapping modulo 2^32, compared with the decimal checksum line.
    for (size_t i = 0; i < n; ++i) sum += data[i];
    return sum;
}

char NXPSerialClass::ReturnCodeChar(const char* line, size_t count, bool echoOn) {
    if (line == nullptr || count == 0) return '\0';
    // With echo on, only lines longer than the CR LF are scanned. Examples: "0\r\n" gives '0',
    // "19\r\n" gives '1', and "00\r\n" gives '0'. A line with no trailing digits gives its last
    // character before the CR LF.
    if (echoOn && count > static_cast<size_t>(TERMINATION_SIZE)) {
        // The code is the number that closes the line; anything before it is
        // echo. A code of several digits (10, 19) is not success even though
        // its last digit may be 0.
        size_t end = sEndsWithCRLF(line, count) ? count - TERMINATION_SIZE : count;
        size_t start = end;
        while (start > 0 && isdigit(static_cast<unsigned char>(line[start - 1]))) --start;
        if (start == end) return line[end - 1];
        if (end - start == 1) return line[start];
        for (size_t i = start; i < end; ++i)
            if (line[i] != '0') return line[i];
        return '0';
    }
    // Echo off: the line is the code. "0" followed by more digits is not 0.
    if (line[0] == '0' && count > 1 && isdigit(static_cast<unsigned char>(line[1]))) return line[1];
    return line[0];
}

void NXPSerialClass::Trace(const char* prefix, const char* text, size_t length, const char* suffix) {
    // Returns before any formatting when the trace package is off.
    if (!Log::IsActive(DEBUG_NXPSerial_SR)) return;
    Log::log(DEBUG_NXPSerial_SR, "%s%s] [%s]%s", prefix, sHex(text, length).c_str(), sPrintable(text, length).c_str(),
             suffix);
}

qErr NXPSerialClass::ReadByte(uint8_t* byte) {
    // With no stream every read fails at once with qErrNotFound, which is not qErrNotReady, so
    // wait loops stop instead of using up their tries.
    if (stream == nullptr) return qErrNotFound;
    return qStream_Read(stream, byte, 1);
}

void NXPSerialClass::IdleWait() {
    // Up to IDLE_WAIT_MS (or one byte time on a slower line), returning as
    // soon as a byte arrives: the try counts then bound the wait generously
    // enough for a busy host or a USB adapter's latency, without slowing a
    // dialogue whose answers come at once.
    uint32_t ms = baudRate > 0 ? (10000 + baudRate - 1) / baudRate : IDLE_WAIT_MS;
    if (ms < IDLE_WAIT_MS) ms = IDLE_WAIT_MS;
    if (stream != nullptr) qStream_WaitReadable(stream, ms);
}

void NXPSerialClass::AttachStream(qStream* made, unsigned int baud) {
    // Any stream held before is destroyed first. The new one then belongs to this object and is
    // destroyed by Disconnect.
    Disconnect();
    stream = made;
    baudRate = baud;
}

// ------------------------------------------------------------------ connection

qErr NXPSerialClass::Connect(const char* port, unsigned int baud) {
    Disconnect();
    if (port == nullptr) return qErrParam;
    const int index = RateIndex(baud);
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port, index, RATES[index]);
    qErr err = qStream_CreateSerial(port, index, false, 0, 0, &stream);
    if (err != qErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port, qError_GetErrorText(err));
        stream = nullptr;
        return err;
    }
    // The rate actually chosen is recorded, not the one asked for: 100000 records 115200.
    // IdleWait, Response and CheckInStep time their waits from it.
    baudRate = RATES[index];
    // A port name longer than the buffer is truncated.
    snprintf(portName, sizeof portName, "%s", port);
    return qErrNone;
}

qErr NXPSerialClass::Disconnect() {
    if (stream != nullptr) qStream_Destroy(&stream);
    // The pointer is cleared in any case, so calling Disconnect twice is harmless.
    stream = nullptr;
    return qErrNone;
}

// ------------------------------------------------------------------ low level

qErr NXPSerialClass::Send(const char* text, size_t length, bool waitForEcho) {
    Trace("Sending:[", text, length, "\n");
    if (stream == nullptr) return qErrNotFound;
    qErr err = qStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
    if (err != qErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", qError_GetErrorText(err));
        return err;
    }
    // All but the last byte are matched. The echo count is thrown away, so a missing echo is not
    // an error here, and a one-byte send waits for no echo.
    if (waitForEcho && length > 1) {
        size_t count = 0;
        GetEcho(text, length - 1, &count);
    }
    return err;
}

qErr NXPSerialClass::SendCommand(const char* text, int waitMs) {
    const size_t length = strlen(text);
    Trace("Sending:[", text, length, "\n");
    if (stream == nullptr) return qErrNotFound;
    qErr err = qStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
    // The sleep comes before the write result is checked, so a failed write still waits.
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        qTime_MSSleep(static_cast<uint32_t>(waitMs));
    }
    if (err != qErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", qError_GetErrorText(err));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", qError_GetErrorText(err));
        return err;
    }
    // Reset for every command. When echo is on and short, it holds how many trailing bytes of the
    // text were not matched: "U 23130\r\n" matched for 5 of its 9 bytes leaves 4, the tail
    // "30\r\n".
    echoMissing = 0;
    if (echo && length > 1) {
        size_t count = 0;
        GetEcho(text, length - 1, &count);
        if (count < length - 1) {
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(count),
                     static_cast<int>(length));
            echoMissing = length - count;
        }
    }
    return err;
}

qErr NXPSerialClass::GetEcho(const char* text, size_t length, size_t* count) {
    const bool trace = Log::IsActive(DEBUG_NXPSerial_SR);
    if (trace) Log::log(DEBUG_NXPSerial_SR, "GetEcho([%s] %d, ...)\nrecv Echo:[", sHex(text, length).c_str(), int(length));
    size_t matched = 0;
    int empty = 0;
    qErr last = qErrNone;
    // Only empty reads use up tries. A byte that differs from the expected one is dropped, and the
    // same position is tried again.
    while (matched < length && empty < ANSWER_TRIES) {
        uint8_t byte;
        last = ReadByte(&byte);
        if (last == qErrNotReady) {
            ++empty;
            if (trace) Log::log(DEBUG_NXPSerial_SR, ".");
            IdleWait();
            continue;
        }
        // Any other error, such as a lost port, ends the wait at once and is returned.
        if (last != qErrNone) break;
        if (byte == static_cast<uint8_t>(text[matched])) {
            ++matched;
            if (trace) Log::log(DEBUG_NXPSerial_SR, " %02X", byte);
        } else if (trace) {
            Log::log(DEBUG_NXPSerial_SR, " %02X!=%02X", byte, static_cast<unsigned char>(text[matched]));
        }
    }
    if (trace) Log::log(DEBUG_NXPSerial_SR, "]\n");
    *count = matched;
    return last;
}

qErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* count, int tries) {
    const bool trace = Log::IsActive(DEBUG_NXPSerial_SR);
    size_t n = 0;
    int used = 0;
    qErr last = qErrNone;
    bool terminated = false;
    // Ends at CR LF, at size - 1 bytes, after tries empty reads, or on a read error.
    while (n + 1 < size && used < tries) {
        uint8_t byte;
        last = ReadByte(&byte);
        if (last == qErrNotReady) {
            ++used;
            if (trace) Log::log(DEBUG_NXPSerial_SR, ".");
            IdleWait();
            continue;
        }
        if (last != qErrNone) break;
        // An LF before any other byte is dropped but still uses a try, so a run of stray LFs
        // cannot hold the loop.
        if (n == 0 && byte == '\n') {
            ++used;
            if (trace) Log::log(DEBUG_NXPSerial_SR, ",");
            continue;
        }
        buffer[n++] = static_cast<char>(byte);
        if (sEndsWithCRLF(buffer, n)) {
            terminated = true;
            break;
        }
    }
    // Always NUL-terminated when size is nonzero, which lets callers strcmp the line.
    if (size > 0) buffer[n < size ? n : size - 1] = '\0';
    *count = n;
    if (trace)
        Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n", sHex(buffer, n).c_str(),
                 sPrintable(buffer, n).c_str(), static_cast<int>(n), terminated ? "term" : "non-term",
                 qError_GetErrorText(last));
    return last;
}

qErr NXPSerialClass::Response(char* buffer, size_t size, size_t* count, const char* expected,
                              size_t expectedLength) {
    // With expected text, at most expectedLength bytes are read (capped at size - 1); without it,
    // the buffer is filled up to a CR LF.
    size_t limit = expected != nullptr ? expectedLength : size - 1;
    if (limit > size - 1) limit = size - 1;
    // Fourteen bytes at 115200 give 2 + 20 = 22 ms before any grace.
    const uint32_t waitMs = WaitTimeMs(static_cast<unsigned int>(expectedLength), baudRate) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", static_cast<int>(expectedLength),
             baudRate, static_cast<int>(waitMs));
    // The answer is read as it arrives, for as long as the line needs to carry
    // it plus slack; an answer that has not begun by then gets a short grace.
    const uint64_t start = qTime_GetMonotonicMS();
    uint64_t deadline = start + waitMs;
    bool graceGiven = false;
    size_t n = 0;
    int received = 0;
    qErr last = qErrNone;
    while (n < limit) {
        uint8_t byte;
        last = ReadByte(&byte);
        if (last == qErrNotReady) {
            uint64_t now = qTime_GetMonotonicMS();
            if (now >= deadline) {
                // Once the deadline passes, any received byte ends the read. If nothing came yet,
                // one extra RESPONSE_GRACE_MS is granted, and only once.
                if (received > 0 || graceGiven) break;
                graceGiven = true;
                deadline = now + RESPONSE_GRACE_MS;
            }
            if (stream != nullptr) qStream_WaitReadable(stream, static_cast<uint32_t>(deadline - now));
            continue;
        }
        if (last != qErrNone) break;
        ++received;
        // received counts every byte, skipped ones included, so a skipped leading byte also rules
        // out the grace period. NUL bytes are dropped only among the first three received.
        if (n == 0 && byte == '\n') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
            continue;
        }
        if (n == 0 && byte == '\r') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
            continue;
        }
        if (byte == 0 && received <= 3) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        // A mismatch against the expected text is only logged; the byte is still stored, and the
        // caller decides.
        if (expected != nullptr && n < expectedLength && byte != static_cast<uint8_t>(expected[n])) {
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
                     static_cast<int>(n), byte, isprint(byte) ? byte : ' ',
                     isprint(static_cast<unsigned char>(expected[n])) ? expected[n] : ' ',
                     static_cast<unsigned char>(expected[n]));
        }
        buffer[n++] = static_cast<char>(byte);
        if (sEndsWithCRLF(buffer, n)) break;
    }
    // A full read or a CR LF-ended answer counts as success whatever the last read returned.
    // Otherwise last holds qErrNotReady after a timeout, or the read error.
    if (n == limit || sEndsWithCRLF(buffer, n)) last = qErrNone;
    buffer[n] = '\0';
    *count = n;
    Trace("Response: [", buffer, n, "\n");
    return last;
}

qErr NXPSerialClass::Command(const char* text, const char* who, int answerTries) {
    // Only the wording of the log lines depends on this.
    const bool isWrite = strcmp(who, "Write()") == 0;
    qErr err = SendCommand(text, 0);
    if (err != qErrNone) {
        Log::log(DEBUG_NXPSerial, isWrite ? "Write() Error Sending command [%s] [%s]\n" : "Error Sending command [%s] [%s]\n",
                 text, qError_GetErrorText(err));
        return err;
    }
    char line[LINE_SIZE];
    size_t count = 0;
    // With echo on, SendCommand has already read the echo it could get, so this line is expected
    // to be the return code.
    err = GetLine(line, sizeof line, &count, answerTries);
    // The rest of an echo that came late is not the answer: the code follows it.
    const size_t textLength = strlen(text);
    if (echoMissing > 0 && echoMissing <= textLength && count == echoMissing &&
        memcmp(line, text + textLength - echoMissing, echoMissing) == 0) {
        Log::log(DEBUG_NXPSerial_E, "%s late echo skipped\n", who);
        err = GetLine(line, sizeof line, &count, answerTries);
    }
    // No bytes at all: the read error is returned, qErrNotReady once the tries are used up.
    if (count == 0 && err != qErrNone) {
        Log::log(DEBUG_NXPSerial_E, "%s no answer [%s]\n", who, qError_GetErrorText(err));
        return err;
    }
    // Success needs both the code '0' and a complete line.
    if (ReturnCodeChar(line, count, echo) == '0' && sEndsWithCRLF(line, count)) return qErrNone;
    // The code's own digits, for the error text.
    size_t end = sEndsWithCRLF(line, count) ? count - TERMINATION_SIZE : count;
    size_t start = end;
    while (start > 0 && isdigit(static_cast<unsigned char>(line[start - 1]))) --start;
    // With echo on the code is the trailing number, so the error text is looked up from its first
    // digit. Otherwise it is looked up from the start of the line.
    const char* codeText = echo && start < end ? line + start : line;
    Log::log(DEBUG_NXPSerial_E, isWrite ? "Write() Error response ==>[%s]\n" : "Error response ==>[%s]\n",
             GetErrorText(codeText));
    // An unterminated line that ended on a read error reports that error. Any other non-success
    // answer gives qErrParam.
    if (!sEndsWithCRLF(line, count) && err != qErrNone) return err;
    return qErrParam;
}

// ------------------------------------------------------------------ commands

qErr NXPSerialClass::Sync() {
    char buffer[64];
    size_t count = 0;
    // Handshake: "?" is answered with "Synchronized". That word is sent back, and its echo and an
    // "OK" follow. Then the crystal value is sent, and again its echo and an "OK" follow.
    Send("?", 1, false);
    qErr err = Response(buffer, sizeof buffer, &count, "Synchronized\r\n", 14);
    if (err != qErrNone) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 qError_GetErrorText(err), buffer);
        return err;
    }
    // Wrong text here is only logged; the handshake goes on.
    if (strncmp(buffer, "Synchronized\r\n", 14) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", buffer);

    Send("Synchronized\r\n", 14, false);
    // Reads 13 bytes, so the echo's LF stays in the stream. The next Response drops it as a
    // leading LF.
    Response(buffer, sizeof buffer, &count, "Synchronized\r\n", 13);
    memset(buffer, 0, sizeof buffer);

    qErr remembered = qErrNone;
    err = Response(buffer, sizeof buffer, &count, "OK\r\n", 4);
    if (strncmp(buffer, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer, "OK\r\n");
        // A missing OK is remembered, but the crystal step still runs. This error is returned
        // ahead of the final one.
        remembered = qErrIO;
    }

    char crystal[32];
    // CRYSTAL_DEFAULT times 1000, rounded to the nearest integer, sent in decimal with CR LF.
    const int length = snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(CRYSTAL_DEFAULT * 1000 + 0.5));
    Send(crystal, static_cast<size_t>(length), false);
    // The echo is matched without its final LF, for the same reason as the second "Synchronized"
    // read.
    Response(buffer, sizeof buffer, &count, crystal, static_cast<size_t>(length) - 1);
    err = Response(buffer, sizeof buffer, &count, "OK\r\n", 4);
    return remembered != qErrNone ? remembered : err;
}

qErr NXPSerialClass::CheckInStep(bool flushLine) {
    if (stream == nullptr) return qErrNotFound;
    // The leading CR LF ends any partial line the boot loader holds, so "J" starts a fresh
    // command.
    const char* probe = flushLine ? "\r\nJ\r\n" : "J\r\n";
    Trace("Sending:[", probe, strlen(probe), "\n");
    qErr err = qStream_Write(stream, reinterpret_cast<const uint8_t*>(probe), strlen(probe));
    if (err != qErrNone) return err;
    // Collect the answer until it holds a success code followed by a number
    // line; the echo of "J" (when on) shows as a line of its own.
    char buffer[256];
    size_t n = 0;
    // Grace plus the time for 256 bytes: at 115200, WaitTimeMs gives 2322000 / 115200 + 1 = 21, so
    // 521 ms.
    const uint64_t deadline = qTime_GetMonotonicMS() + RESPONSE_GRACE_MS + WaitTimeMs(sizeof buffer, baudRate);
    qErr last = qErrNotReady;
    while (n + 1 < sizeof buffer) {
        uint8_t byte;
        last = ReadByte(&byte);
        if (last == qErrNotReady) {
            uint64_t now = qTime_GetMonotonicMS();
            if (now >= deadline) break;
            qStream_WaitReadable(stream, static_cast<uint32_t>(deadline - now));
            continue;
        }
        if (last != qErrNone) break;
        buffer[n++] = static_cast<char>(byte);
        buffer[n] = '\0';
        // The lines are parsed again each time the collected bytes end in CR LF.
        if (!sEndsWithCRLF(buffer, n)) continue;
        // Split into lines and look for "0" then digits.
        std::string lines[32];
        int lineCount = 0;
        size_t begin = 0;
        // At most 32 lines are split out; each is stored without its CR LF.
        for (size_t i = 0; i + 1 < n && lineCount < 32; ++i) {
            if (buffer[i] == '\r' && buffer[i + 1] == '\n') {
                lines[lineCount++] = std::string(buffer + begin, i - begin);
                begin = i + 2;
                ++i;
            }
        }
        for (int i = 0; i + 1 < lineCount; ++i) {
            const std::string& number = lines[i + 1];
            bool digits = !number.empty();
            for (char c : number) digits = digits && isdigit(static_cast<unsigned char>(c));
            // A "0" line followed by an all-digit line is taken as J's code and part number. Echo
            // is then set by whether a "J" line came before them, and every later command relies
            // on that setting.
            if (lines[i] == "0" && digits) {
                bool echoed = false;
                for (int k = 0; k < i; ++k) echoed = echoed || lines[k] == "J";
                echo = echoed;
                Log::log(DEBUG_NXPSerial, "Boot loader in step (echo %d)\n", echo ? 1 : 0);
                return qErrNone;
            }
        }
    }
    Trace("CheckInStep no answer: [", buffer, n, "\n");
    // A timeout or a full buffer gives qErrNotReady; a read error is passed through.
    return last == qErrNone || last == qErrNotReady ? qErrNotReady : last;
}

qErr NXPSerialClass::GetDeviceID() {
    qErr err = SendCommand("N\r\n", 0);
    if (err != qErrNone) return err;
    char line[LINE_SIZE];
    size_t count = 0;
    err = GetLine(line, sizeof line, &count, ANSWER_TRIES);
    // A chip that gives no success code and four numbers has given no serial
    // number: zeros would pass for a fingerprint.
    if (count == 0) return err != qErrNone ? err : qErrIO;
    if (ReturnCodeChar(line, count, echo) != '0') return qErrParam;
    for (int i = 0; i < 4; ++i) {
        err = GetLine(line, sizeof line, &count, ANSWER_TRIES);
        // Each of the four words must be a complete line that starts with a digit. On failure,
        // words already parsed stay in deviceSerial.
        if (!sEndsWithCRLF(line, count) || !isdigit(static_cast<unsigned char>(line[0])))
            return err != qErrNone ? err : qErrIO;
        // Base 0, so a decimal answer is read as decimal, and a leading 0 would be read as octal.
        deviceSerial[i] = static_cast<uint32_t>(strtoul(line, nullptr, 0));
    }
    return qErrNone;
}

qErr NXPSerialClass::GetBootLoaderVersion(unsigned char* major, unsigned char* minor) {
    qErr err = SendCommand("K\r\n", 0);
    if (err != qErrNone) return err;
    char line[LINE_SIZE];
    size_t count = 0;
    err = GetLine(line, sizeof line, &count, ANSWER_TRIES);
    // The code line is read, but its value is not checked here; only an empty answer fails.
    if (count == 0) return err != qErrNone ? err : qErrIO;
    long values[2] = {0, 0};
    for (long& value : values) {
        err = GetLine(line, sizeof line, &count, ANSWER_TRIES);
        if (!sEndsWithCRLF(line, count)) return err != qErrNone ? err : qErrIO;
        // The first number line is the major version, the second the minor. Each is truncated to
        // unsigned char, so 300 would become 44.
        value = strtol(line, nullptr, 0);
    }
    if (major) *major = static_cast<unsigned char>(values[0]);
    if (minor) *minor = static_cast<unsigned char>(values[1]);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", static_cast<int>(values[0]),
             static_cast<int>(values[1]));
    return qErrNone;
}

qErr NXPSerialClass::GetPartNumber(int64_t* part) {
    qErr err = SendCommand("J\r\n", 0);
    if (err != qErrNone) return err;
    char line[LINE_SIZE];
    size_t count = 0;
    err = GetLine(line, sizeof line, &count, ANSWER_TRIES);
    // As with K, the code line's value is not checked. The next line holds the part number, parsed
    // with base 0.
    if (count == 0) return err != qErrNone ? err : qErrIO;
    err = GetLine(line, sizeof line, &count, ANSWER_TRIES);
    if (!sEndsWithCRLF(line, count)) return err != qErrNone ? err : qErrIO;
    const long long value = strtoll(line, nullptr, 0);
    if (part) *part = value;
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", value);
    return qErrNone;
}

qErr NXPSerialClass::Unlock() {
    // LPC17xx boot loaders take "U 23130"; they answer the older unlock code
    // with INVALID_COMMAND.
    return Command("U 23130\r\n", "Unlock()", ANSWER_TRIES);
}

qErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    char text[16];
    snprintf(text, sizeof text, "A %d\r\n", on ? 1 : 0);
    qErr err = Command(text, "SetEcho()", ANSWER_TRIES);
    // echo changes only after a success. The answer to "A" itself is read under the old setting,
    // and Command uses echoMissing to skip a late echo.
    if (err == qErrNone) echo = on;
    return err;
}

qErr NXPSerialClass::SetBaudRate(unsigned int baud) {
    char text[40];
    // Only the command is sent; baudRate on this side stays as it was.
    snprintf(text, sizeof text, "B %u %d\r\n", baud, 1);
    return Command(text, "SetBaudRate()", ANSWER_TRIES);
}

qErr NXPSerialClass::Prepare(unsigned int first, unsigned int last) {
    // A reversed range is refused before anything is sent.
    if (last < first) return qErrParam;
    char text[40];
    snprintf(text, sizeof text, "P %u %u\r\n", first, last);
    return Command(text, "Prepare()", ANSWER_TRIES);
}

qErr NXPSerialClass::Erase(unsigned int first, unsigned int last) {
    if (last < first) return qErrParam;
    char text[40];
    snprintf(text, sizeof text, "E %u %u\r\n", first, last);
    // Each sector adds 110 tries to the base 100. A 30-sector range below the cap gives 3400 empty
    // reads.
    const unsigned int sectors = last - first + 1 > SECTOR_NONE ? SECTOR_NONE : last - first + 1;
    return Command(text, "Erase()", ANSWER_TRIES + ERASE_TRIES_PER_SECTOR * static_cast<int>(sectors));
}

qErr NXPSerialClass::Write(unsigned int address, unsigned int count, unsigned char* data) {
    // The count must be a nonzero multiple of 4.
    if (count == 0 || count % 4 != 0 || data == nullptr) return qErrParam;
    char text[48];
    snprintf(text, sizeof text, "W %u %u\r\n", address, count);
    qErr err = Command(text, "Write()", ANSWER_TRIES);
    if (err != qErrNone) return err;

    // acknowledged moves only on "OK", so after "RESEND" the same group is rebuilt from the same
    // offset.
    size_t acknowledged = 0;
    int resends = 0;
    std::string batch;
    while (acknowledged < count) {
        // One checksum group: up to 20 lines from the last acknowledged byte.
        size_t position = acknowledged;
        unsigned int lines = 0;
        uint32_t sum = 0;
        batch.clear();
        // A group ends after LINES_PER_CHECKSUM lines or at the end of the data.
        while (position < count && lines < LINES_PER_CHECKSUM) {
            const size_t n = count - position < MAX_BYTES_PER_LINE ? count - position : MAX_BYTES_PER_LINE;
            // Room for the length character, 21 four-character groups (the 63-byte uuencode cap)
            // and CR LF. The CR overwrites the NUL that uuencode writes.
            char line[2 + 4 * 21 + 2];
            size_t length = uuencode(line, data + position, n);
            line[length++] = '\r';
            line[length++] = '\n';
            // The checksum covers the raw bytes, not the encoded text.
            sum += Checksum(data + position, n);
            position += n;
            ++lines;
            if (echo) {
                // Each line's echo is taken before the next goes out.
                err = Send(line, length, true);
                if (err != qErrNone) return err;
            } else {
                Trace("Sending:[", line, length, "\n");
                batch.append(line, length);
            }
        }
        char checksum[24];
        const int checksumLength = snprintf(checksum, sizeof checksum, "%u\r\n", sum);
        Log::log(DEBUG_NXPSerial_E, "Write() Checksum: %08X (%d)\n", sum, static_cast<int>(sum));
        if (echo) {
            err = Send(checksum, static_cast<size_t>(checksumLength), true);
        } else {
            // The group and its checksum in one write: the line stays busy.
            batch.append(checksum, static_cast<size_t>(checksumLength));
            err = qStream_Write(stream, reinterpret_cast<const uint8_t*>(batch.data()), batch.size());
            if (err != qErrNone) Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", qError_GetErrorText(err));
        }
        if (err != qErrNone) return err;

        const uint64_t start = qTime_GetMonotonicMS();
        char answer[LINE_SIZE];
        size_t answerLength = 0;
        // The chip answers only after handling the whole group, so this wait gets CHECKSUM_TRIES.
        qErr readErr = GetLine(answer, sizeof answer, &answerLength, CHECKSUM_TRIES);
        Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
                 static_cast<int>(qTime_GetMonotonicMS() - start + 1));
        // "OK" moves the write on. "RESEND" repeats the group, and resends are counted over the
        // whole write, not per group.
        if (strcmp(answer, "OK\r\n") == 0) {
            acknowledged = position;
            Log::log(DEBUG_NXPSerial_E, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(acknowledged), static_cast<int>(count), 100.0 * acknowledged / count);
        } else if (strcmp(answer, "RESEND\r\n") == 0) {
            if (++resends >= MAX_READ_RETRY) {
                Log::log(DEBUG_NXPSerial_E, "Write() exceeded retries\n");
                return qErrTimeout;
            }
        } else {
            Log::log(DEBUG_NXPSerial_E, "Write() unexpected response [%s]\n", answer);
            // A lost port is reported as what it is.
            if (readErr == qErrConnection || readErr == qErrIO) return readErr;
            return qErrIO;
        }
    }
    return qErrNone;
}

qErr NXPSerialClass::Read(unsigned int address, unsigned int count, unsigned char* data) {
    // Same constraints as Write: a nonzero multiple of 4 and a buffer.
    if (count == 0 || count % 4 != 0 || data == nullptr) return qErrParam;
    char text[48];
    snprintf(text, sizeof text, "R %u %u\r\n", address, count);
    qErr err = Command(text, "Read()", ANSWER_TRIES);
    if (err != qErrNone) return err;

    size_t acknowledged = 0;
    int mismatches = 0;
    while (acknowledged < count) {
        size_t position = acknowledged;
        unsigned int lines = 0;
        uint32_t sum = 0;
        bool damaged = false;
        char line[LINE_SIZE];
        size_t length = 0;
        while (position < count && lines < LINES_PER_CHECKSUM) {
            err = GetLine(line, sizeof line, &length, ANSWER_TRIES);
            if (!sEndsWithCRLF(line, length)) return err != qErrNone ? err : qErrIO;
            // The CR LF is cut off before decoding, since uudecode needs only the characters.
            line[length - TERMINATION_SIZE] = '\0';
            // Decodes straight into the caller's buffer. The remaining space bounds it, so a line
            // claiming too many bytes fails instead of overrunning.
            const int got = uudecode(data + position, count - position, line);
            ++lines;
            if (got <= 0) {
                // Count the line as a full one so the group still ends where
                // the chip's checksum comes.
                damaged = true;
                position += count - position < MAX_BYTES_PER_LINE ? count - position : MAX_BYTES_PER_LINE;
                continue;
            }
            sum += Checksum(data + position, static_cast<size_t>(got));
            position += static_cast<size_t>(got);
        }
        err = GetLine(line, sizeof line, &length, ANSWER_TRIES);
        if (!sEndsWithCRLF(line, length)) return err != qErrNone ? err : qErrIO;
        // The chip's checksum line, parsed with base 0 and cast to 32 bits to match the wrapping
        // sum.
        const uint32_t expected = static_cast<uint32_t>(strtol(line, nullptr, 0));
        // A group with a damaged line is never acknowledged, even if the sums happen to match.
        if (!damaged && expected == sum) {
            err = Send("OK\r\n", 4, false);
            if (err != qErrNone) return err;
            if (echo) {
                char echoBuffer[16];
                size_t echoCount = 0;
                // With echo on, the "OK" just sent comes back and is read away, so the next
                // group's first line is not the echo.
                Response(echoBuffer, sizeof echoBuffer, &echoCount, "OK\r\n", 4);
            }
            acknowledged = position;
            Log::log(DEBUG_NXPSerial_E, "valid receipt of %d of %d (%.0f%%) bytes\n", static_cast<int>(acknowledged),
                     static_cast<int>(count), 100.0 * acknowledged / count);
        } else {
            // Mismatches are counted over the whole read and never reset.
            if (++mismatches >= MAX_READ_RETRY) {
                Log::log(DEBUG_NXPSerial_E, "Read() exceeded retries\n");
                return qErrTimeout;
            }
            err = Send("RESEND\r\n", 8, false);
            if (err != qErrNone) return err;
            if (echo) {
                char echoBuffer[16];
                size_t echoCount = 0;
                Response(echoBuffer, sizeof echoBuffer, &echoCount, "RESEND\r\n", 8);
            }
        }
    }
    return qErrNone;
}

qErr NXPSerialClass::CopyToFlash(unsigned int flash, unsigned int ram, unsigned int count) {
    // The flash address must be 256-aligned and the count one of the four copy sizes. The RAM
    // address is not checked here.
    if (flash % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096)) return qErrParam;
    char text[64];
    snprintf(text, sizeof text, "C %u %u %u\r\n", flash, ram, count);
    return Command(text, "CopyToFlash()", ANSWER_TRIES);
}

qErr NXPSerialClass::ExecuteFrom(unsigned int address) {
    char text[40];
    snprintf(text, sizeof text, "G %u T\r\n", address);
    // The boot loader answers before it jumps; a refusal (locked, bad
    // address) leaves the chip in the boot loader and must not pass.
    return Command(text, "ExecuteFrom()", ANSWER_TRIES);
}
