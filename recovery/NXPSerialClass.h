#pragma once
// Client side of the LPC17xx ROM boot loader's in-system-programming dialogue:
// short ASCII commands over a serial port, each answered by a decimal return
// code, raw data carried as UU-encoded lines guarded by checksums. Everything
// goes through a qStream; every wait is bounded by a try count or a time-out.
#include <cstddef>
#include <cstdint>

#include "Kelmarion2/common/qError.h"
#include "Kelmarion2/common/qStream.h"

class NXPSerialClass {
public:
    static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz, announced during synchronisation
    static constexpr unsigned int WRITE_ADDRESS = 0x10001000;  // RAM through which flash writes pass
    static constexpr unsigned int MAX_BYTES_PER_LINE = 45;
    static constexpr unsigned int LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_READ_RETRY = 3;
    static constexpr int MAX_ERROR = 20;
    static constexpr int TERMINATION_SIZE = 2;
    static constexpr unsigned int SECTOR_NONE = 30;
    static constexpr int RATE_COUNT = 8;
    static const unsigned int RATES[RATE_COUNT];
    static const char* const ERROR_TEXT[MAX_ERROR + 1];

    struct Sector {
        unsigned int start;
        unsigned int size;
        unsigned int number;
    };
    static const Sector NXP_LPC17XX_sectors[];

    NXPSerialClass();
    virtual ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    qErr Connect(const char* port, unsigned int baud);
    qErr Disconnect();
    qErr Sync();
    qErr GetDeviceID();
    qErr GetBootLoaderVersion(unsigned char* major, unsigned char* minor);
    qErr GetPartNumber(int64_t* part);
    qErr Unlock();
    qErr SetEcho(bool on);
    qErr SetBaudRate(unsigned int baud);
    qErr Prepare(unsigned int first, unsigned int last);
    qErr Erase(unsigned int first, unsigned int last);
    qErr Write(unsigned int address, unsigned int count, unsigned char* data);
    qErr Read(unsigned int address, unsigned int count, unsigned char* data);
    qErr CopyToFlash(unsigned int flash, unsigned int ram, unsigned int count);
    qErr ExecuteFrom(unsigned int address);

    // Whether a boot loader that is already synchronised answers in step at
    // the current rate: sends "J" (after an empty line that closes whatever
    // partial line the boot loader holds, when flushLine is set) and looks for
    // a success code followed by a part number. Learns the boot loader's echo
    // setting from the answer. qErrNone when in step.
    qErr CheckInStep(bool flushLine);

    static const char* GetErrorText(const char* line);
    static unsigned int CopyLength(unsigned int n);
    static unsigned int SectorFromAddress(unsigned int address);
    // Index into RATES for a requested rate: the first not below it, or 2
    // (9600) above the table.
    static int RateIndex(unsigned int baud);
    // WAIT_TIME_MS: (bytes x 9000 + 18000) / baud + 1.
    static unsigned int WaitTimeMs(unsigned int bytes, unsigned int baud);

    // One UU-encoded line of n (at most 63) bytes, NUL-terminated; returns
    // the characters written (without the NUL). `out` needs 2 + 4 * 21 bytes.
    static size_t uuencode(char* out, const unsigned char* data, size_t n);
    // Decodes one line into `buffer`; returns the byte count, or -1 when the
    // count exceeds `size` or the line is shorter than its count demands.
    static int uudecode(unsigned char* buffer, size_t size, const char* line);
    static uint32_t Checksum(const unsigned char* data, size_t n);
    // The return-code character of an answer line (echo decides the position).
    static char ReturnCodeChar(const char* line, size_t count, bool echo);

    bool Echo() const { return echo; }
    unsigned int BaudRate() const { return baudRate; }
    const char* PortName() const { return portName; }
    const uint32_t* DeviceSerial() const { return deviceSerial; }
    // Uses an already made stream (tests, fuzzing); the class owns it.
    void AttachStream(qStream* made, unsigned int baud);

private:
    qErr Send(const char* text, size_t length, bool waitForEcho);
    qErr SendCommand(const char* text, int waitMs);
    qErr GetEcho(const char* text, size_t length, size_t* count);
    qErr GetLine(char* buffer, size_t size, size_t* count, int tries);
    qErr Response(char* buffer, size_t size, size_t* count, const char* expected, size_t expectedLength);
    // Sends a command and judges its return code; logs failures under `who`.
    qErr Command(const char* text, const char* who, int answerTries);
    qErr ReadByte(uint8_t* byte);
    void IdleWait();
    void Trace(const char* prefix, const char* text, size_t length, const char* suffix);

    qStream* stream = nullptr;
    bool echo = true;
    unsigned int baudRate = 115200;
    char portName[2048] = {0};
    uint32_t deviceSerial[4] = {0, 0, 0, 0};
    // Characters of the last command's echo that had not come back in time.
    size_t echoMissing = 0;
};
