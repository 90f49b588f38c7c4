// The serial stream and the framed serial stream against a real pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "Kelmarion2/common/cobs_internal.h"
#include "Kelmarion2/common/crc8_internal.h"
#include "Kelmarion2/common/qPlatform.h"
#include "Kelmarion2/common/qStream.h"

using Bytes = std::vector<uint8_t>;

namespace {
// The module's side of a pseudo-terminal: the test reads and writes the master
// while the stream under test opens the slave by its path.
class Pty {
public:
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            const char* name = ptsname(master);
            if (name != nullptr) path = name;
        }
        if (master >= 0) {
            // Raw on the master side as well, so bytes pass unchanged.
            termios t;
            tcgetattr(master, &t);
            cfmakeraw(&t);
            tcsetattr(master, TCSANOW, &t);
        }
    }
    ~Pty() { closeMaster(); }
    void closeMaster() {
        if (master >= 0) close(master);
        master = -1;
    }
    // ASSERT_EQ inside a helper only returns from the helper on a short write; the calling test
    // keeps running with the failure recorded.
    void send(const Bytes& bytes) const { ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // Collects up to n bytes within timeoutMs, polling in 100 ms slices so the deadline is checked
    // again regularly. Each read asks only for the bytes still missing, so nothing beyond n is
    // consumed, and a read of zero or less ends early. The result may hold fewer than n bytes.
    Bytes receive(size_t n, int timeoutMs = 5000) const {
        Bytes out;
        uint64_t deadline = qTime_GetMonotonicMS() + timeoutMs;
        while (out.size() < n && qTime_GetMonotonicMS() < deadline) {
            pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            uint8_t buffer[256];
            ssize_t got = read(master, buffer, std::min(sizeof(buffer), n - out.size()));
            if (got <= 0) break;
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }
    int master = -1;
    std::string path;
};

// Reads n delivered bytes, waiting in the kernel between reads; codes other
// than "not ready" are collected.
Bytes sRead(qStream* stream, size_t n, std::vector<qErr>* failures = nullptr, int timeoutMs = 5000) {
    Bytes out;
    uint64_t deadline = qTime_GetMonotonicMS() + timeoutMs;
    while (out.size() < n && qTime_GetMonotonicMS() < deadline) {
        uint8_t byte;
        // Reading one byte per call means every code the stream returns is seen on its own; "not
        // ready" leads to a kernel wait of at most 100 ms before the deadline is checked again.
        qErr err = qStream_Read(stream, &byte, 1);
        if (err == qErrNone) {
            out.push_back(byte);
        } else if (err == qErrNotReady) {
            qStream_WaitReadable(stream, 100);
        } else {
            // Other codes, such as a damaged-frame report, are recorded and reading goes on; only
            // qErrConnection or qErrIO end the loop, keeping the bytes gathered so far.
            if (failures) failures->push_back(err);
            if (err == qErrConnection || err == qErrIO) break;
        }
    }
    return out;
}
}  // namespace

// Index 6 is expected to open at 115200 baud with eight data bits, no parity, one stop bit, no
// flow control, and non-canonical input without echo.
TEST(SerialStream, OpensRawAtTheTableSpeed) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    qStream* stream = nullptr;
    ASSERT_EQ(qStream_CreateSerial(pty.path.c_str(), 6, false, 0, 0, &stream), qErrNone);
    // Terminal settings belong to the device rather than the descriptor, so a second descriptor on
    // the slave reads what the stream configured.
    int probe = open(pty.path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    termios t;
    ASSERT_EQ(tcgetattr(probe, &t), 0);
    close(probe);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    // VMIN and VTIME both zero make a read return at once with whatever is there, which the timed
    // read below relies on.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    uint8_t byte;
    uint64_t start = qTime_GetMonotonicMS();
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrNotReady);
    // An idle read must come back as not ready within half a second instead of blocking.
    EXPECT_LT(qTime_GetMonotonicMS() - start, 500u);

    // Zero, 0xFF, CR and LF are included because raw mode must pass them unchanged in both
    // directions.
    const uint8_t out[] = {'?', 0x00, 0xFF, '\r', '\n'};
    ASSERT_EQ(qStream_Write(stream, out, sizeof(out)), qErrNone);
    EXPECT_EQ(pty.receive(sizeof(out)), Bytes(out, out + sizeof(out)));
    pty.send({'S', 'y', 'n', 0x00, 0x0D});
    EXPECT_EQ(sRead(stream, 5), (Bytes{'S', 'y', 'n', 0x00, 0x0D}));
    EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
}

TEST(SerialStream, RefusedOpens) {
    Pty pty;
    // The non-null marker shows that a refused create writes null to the out pointer.
    qStream* stream = reinterpret_cast<qStream*>(1);
    // A value of 2 in either the fourth or the fifth argument is refused with qErrResource, the
    // same code as a null path or a null out pointer.
    EXPECT_EQ(qStream_CreateSerial(pty.path.c_str(), 6, false, 2, 0, &stream), qErrResource);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(qStream_CreateSerial(pty.path.c_str(), 6, false, 0, 2, &stream), qErrResource);
    EXPECT_EQ(qStream_CreateSerial(nullptr, 6, false, 0, 0, &stream), qErrResource);
    EXPECT_EQ(qStream_CreateSerial(pty.path.c_str(), 6, false, 0, 0, nullptr), qErrResource);
    EXPECT_EQ(qStream_CreateSerial("/dev/kel-no-such-port", 6, false, 0, 0, &stream), qErrNotFound);
    EXPECT_EQ(qStream_CreateSerial_Packetized("/dev/kel-no-such-port", 6, false, 0, 0, &stream), qErrNotFound);
    // Not a terminal: its settings cannot be read.
    EXPECT_EQ(qStream_CreateSerial("/dev/null", 6, false, 0, 0, &stream), qErrIO);
    // Index 7 is the last entry of the baud table, and 8 lies past its end and yields 0.
    EXPECT_EQ(qStream_SerialBaudForIndex(7), 230400u);
    EXPECT_EQ(qStream_SerialBaudForIndex(8), 0u);
}

TEST(SerialStream, HangUpIsALostConnection) {
    Pty pty;
    qStream* stream = nullptr;
    ASSERT_EQ(qStream_CreateSerial(pty.path.c_str(), 6, false, 0, 0, &stream), qErrNone);
    // Closing the master leaves the slave with no other end, and the stream must treat that as a
    // lost line.
    pty.closeMaster();
    std::vector<qErr> failures;
    uint64_t start = qTime_GetMonotonicMS();
    EXPECT_TRUE(sRead(stream, 1, &failures).empty());
    // Finishing well inside sRead's 5 s deadline shows the loop ended on a failure code instead of
    // waiting out the time.
    EXPECT_LT(qTime_GetMonotonicMS() - start, 2000u);
    ASSERT_FALSE(failures.empty());
    EXPECT_TRUE(failures.back() == qErrConnection || failures.back() == qErrIO) << failures.back();
    EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
}

TEST(PacketizedSerial, FramesGoOutAndComeIn) {
    Pty pty;
    qStream* stream = nullptr;
    ASSERT_EQ(qStream_CreateSerial_Packetized(pty.path.c_str(), 6, false, 0, 0, &stream), qErrNone);
    const uint8_t sync[] = {0x04, 0x00};
    ASSERT_EQ(qStream_Write(stream, sync, sizeof(sync)), qErrNone);
    // Two payload bytes come out as five line bytes ending in the zero delimiter, so each write is
    // framed by the stream.
    EXPECT_EQ(pty.receive(5), (Bytes{0x02, 0x04, 0x02, 0x3B, 0x00}));

    // A damaged frame is reported once; the good frame after it is delivered.
    pty.send({0x07, 0x06, 0x03, 0x03, 0x48, 0x20, 0x3F, 0x00});
    pty.send({0x07, 0x06, 0x03, 0x03, 0x48, 0x20, 0x3E, 0x00});
    std::vector<qErr> failures;
    EXPECT_EQ(sRead(stream, 5, &failures), (Bytes{0x06, 0x03, 0x03, 0x48, 0x20}));
    EXPECT_EQ(failures, std::vector<qErr>{qErrPacket});

    // A payload of zeros at the largest size a serial link can receive.
    Bytes raw{0x08, 27};
    raw.resize(29, 0x00);
    // The check byte is computed over the 29 bytes and appended before encoding. COBS_ENCODED_MAX
    // sizes the buffer for the worst case, and the resize trims it to the length cobs_encode
    // reports.
    raw.push_back(crc8_create(raw.data(), raw.size()));
    Bytes frame(COBS_ENCODED_MAX(raw.size()));
    frame.resize(cobs_encode(raw.data(), raw.size(), frame.data()));
    frame.push_back(0);
    pty.send(frame);
    // Dropping the check byte again leaves exactly the 29 bytes the stream must deliver.
    raw.pop_back();
    EXPECT_EQ(sRead(stream, raw.size()), raw);

    // The wake-up ends a wait on the line at once.
    std::thread waker([&] { qStream_Wake(stream); });
    uint64_t start = qTime_GetMonotonicMS();
    qErr err = qErrNone;
    while (err != qErrCancel && qTime_GetMonotonicMS() - start < 5000) err = qStream_WaitReadable(stream, 5000);
    waker.join();
    EXPECT_EQ(err, qErrCancel);
    EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
}
