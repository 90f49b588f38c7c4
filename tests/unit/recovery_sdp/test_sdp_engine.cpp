// The serial-download engine over real descriptors: a seqpacket socketpair in
// the HID shape and a pseudo-terminal through Serial_SDPLoader, with a
// scripted ROM on the device end.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "app/log/Log.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/IMX1050.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "tests/unit/recovery_sdp/fake_rom.h"

using namespace sdptest;

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<uint8_t> pattern(size_t size) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return image;
}

// One engine wired to one fake ROM, in either shape.
struct Rig {
    SDPLoader engine;
    std::unique_ptr<FakeRom> rom;
    int ptySlave = -1;  // kept open so the terminal outlives the transport

    Rig(Shape shape, Behaviour behaviour, uint32_t fuse0 = 0, uint32_t fuse1 = 0) {
        if (shape == Shape::Hid) {
            int sv[2];
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
            // a small buffer, so a host that runs ahead must wait for the ROM
            int size = 4096;
            setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
            engine.setLoader(std::make_unique<SeqpacketTransport>(sv[0]));
            rom = std::make_unique<FakeRom>(sv[1], shape, behaviour, fuse0, fuse1);
        } else {
            int master = -1;
            char name[128] = {};
            EXPECT_EQ(openpty(&master, &ptySlave, name, nullptr, nullptr), 0);
            engine.setLoader(std::make_unique<Serial_SDPLoader>(name, 0));
            rom = std::make_unique<FakeRom>(master, shape, behaviour, fuse0, fuse1);
        }
        EXPECT_EQ(engine.init(), SDPInitResult::Ready);
    }
    ~Rig() {
        rom->stop();
        if (ptySlave >= 0) close(ptySlave);
    }
    // The commands of one type (its byte) the ROM saw.
    std::vector<Bytes> commandsOf(uint8_t type, Shape shape) {
        std::vector<Bytes> out;
        size_t at = shape == Shape::Hid ? 1 : 0;
        for (const Bytes& c : rom->commands())
            if (c.size() > at && c[at] == type) out.push_back(c);
        return out;
    }
};

const char* shapeName(Shape s) { return s == Shape::Hid ? "HID" : "UART"; }

}  // namespace

// Each command as it leaves over HID (with report ID 1,
// 17 bytes) and over a UART (the same 16 bytes without it).
TEST(SdpPackets, CommandBytesOnTheWire) {
    struct Row {
        const char* what;
        uint8_t type;
        Bytes expected;  // HID form
    };
    const Row rows[] = {
        {"read register 0x401F4410", 0x01, {1, 1, 1, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}},
        {"write file 0x20000000, 5000 bytes", 0x04,
         {1, 4, 4, 0x20, 0, 0, 0, 0x20, 0, 0, 0x13, 0x88, 0, 0, 0, 0, 0}},
        {"jump 0x20000400", 0x0B, {1, 0x0B, 0x0B, 0x20, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"error status", 0x05, {1, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (Shape shape : {Shape::Hid, Shape::Uart}) {
        Rig rig(shape, Behaviour::Good, 0x11223344, 0x55667788);
        uint64_t value = 0;
        ASSERT_EQ(rig.engine.getFingerprint(value), SDPReadResult::Read);
        ASSERT_EQ(rig.engine.writeLoader(pattern(5000), 0x20000000), SDPWriteResult::Written);
        rig.engine.startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
        rig.rom->stop();
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(shapeName(shape)) + ": " + row.what);
            auto seen = rig.commandsOf(row.type, shape);
            ASSERT_FALSE(seen.empty());
            Bytes expected = shape == Shape::Hid ? row.expected : Bytes(row.expected.begin() + 1, row.expected.end());
            EXPECT_EQ(seen.front(), expected);
        }
    }
}

// A write file goes out in data reports of at most 1024 bytes, the last one
// holding what is left; the bytes arrive unchanged and in order.
TEST(SdpPackets, WriteFileIsCutIntoDataReports) {
    struct Row {
        size_t size;
        std::vector<size_t> reports;
    };
    const Row rows[] = {
        {5000, {1024, 1024, 1024, 1024, 904}},
        {1024, {1024}},
        {1, {1}},
        {2049, {1024, 1024, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        Rig rig(Shape::Hid, Behaviour::Good);
        Bytes image = pattern(row.size);
        ASSERT_EQ(rig.engine.writeLoader(image, 0x20000000), SDPWriteResult::Written);
        rig.rom->stop();
        EXPECT_EQ(rig.rom->dataReports(), row.reports);
        EXPECT_EQ(rig.rom->data(), image);
    }
    // Over a UART the same image is one stream of raw bytes.
    Rig uart(Shape::Uart, Behaviour::Good);
    Bytes image = pattern(5000);
    ASSERT_EQ(uart.engine.writeLoader(image, 0x20000000), SDPWriteResult::Written);
    uart.rom->stop();
    EXPECT_EQ(uart.rom->data(), image);
}

// What writeLoader makes of each kind of ROM, and how often it asked for the
// error status before giving up (five attempts at most).
TEST(SdpEngine, WriteLoaderAgainstFaultyRoms) {
    struct Row {
        const char* what;
        Shape shape;
        Behaviour behaviour;
        SDPWriteResult result;
        size_t statusRequests;
        bool transferCut;  // the image did not go out whole
    };
    const Row rows[] = {
        {"good", Shape::Hid, Behaviour::Good, SDPWriteResult::Written, 1, false},
        {"good", Shape::Uart, Behaviour::Good, SDPWriteResult::Written, 1, false},
        {"silent", Shape::Hid, Behaviour::Silent, SDPWriteResult::NoAnswer, 5, true},
        {"silent", Shape::Uart, Behaviour::Silent, SDPWriteResult::NoAnswer, 5, true},
        {"69-byte answer", Shape::Hid, Behaviour::ShortReport4, SDPWriteResult::NoAnswer, 5, true},
        {"answers during the data", Shape::Hid, Behaviour::TalkDuringData, SDPWriteResult::Interrupted, 1, true},
        {"answers during the data", Shape::Uart, Behaviour::TalkDuringData, SDPWriteResult::Interrupted, 1, true},
        {"wrong completion", Shape::Hid, Behaviour::WrongCompletion, SDPWriteResult::NotCompleted, 1, false},
        {"wrong completion", Shape::Uart, Behaviour::WrongCompletion, SDPWriteResult::NotCompleted, 1, false},
        {"no completion", Shape::Hid, Behaviour::NoCompletion, SDPWriteResult::NotCompleted, 1, false},
        {"no completion", Shape::Uart, Behaviour::NoCompletion, SDPWriteResult::NotCompleted, 1, false},
    };
    // larger than what the socket and the terminal buffer, so a ROM that
    // talks early is heard before the host is done
    const Bytes image = pattern(512 * 1024);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(shapeName(row.shape)) + ": " + row.what);
        Rig rig(row.shape, row.behaviour);
        EXPECT_EQ(rig.engine.writeLoader(image, 0x20000000), row.result);
        rig.rom->stop();
        EXPECT_EQ(rig.commandsOf(0x05, row.shape).size(), row.statusRequests);
        EXPECT_EQ(rig.rom->data().size() < image.size(), row.transferCut);
    }
}

TEST(SdpEngine, FingerprintReadsBothFuseWords) {
    struct Row {
        const char* what;
        Shape shape;
        Behaviour behaviour;
        SDPReadResult result;
        uint64_t value;
    };
    const Row rows[] = {
        {"good", Shape::Hid, Behaviour::Good, SDPReadResult::Read, 0x8899AABB01020304ULL},
        {"good", Shape::Uart, Behaviour::Good, SDPReadResult::Read, 0x8899AABB01020304ULL},
        {"silent", Shape::Hid, Behaviour::Silent, SDPReadResult::NoAnswer, 0},
        {"silent", Shape::Uart, Behaviour::Silent, SDPReadResult::NoAnswer, 0},
        {"short register answer", Shape::Hid, Behaviour::ShortRegister, SDPReadResult::WrongSize, 0},
        {"short register answer", Shape::Uart, Behaviour::ShortRegister, SDPReadResult::WrongSize, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(shapeName(row.shape)) + ": " + row.what);
        Rig rig(row.shape, row.behaviour, 0x01020304, 0x8899AABB);
        uint64_t value = 0;
        EXPECT_EQ(rig.engine.getFingerprint(value), row.result);
        if (row.result == SDPReadResult::Read) {
            EXPECT_EQ(value, row.value);
        }
    }
}

TEST(SdpEngine, TransportOwnershipAndInit) {
    SDPLoader empty;
    EXPECT_EQ(empty.init(), SDPInitResult::NoTransport);
    EXPECT_EQ(empty.writeLoader(pattern(8), 0x20000000), SDPWriteResult::NoAnswer);
    uint64_t value = 0;
    EXPECT_EQ(empty.getFingerprint(value), SDPReadResult::NoAnswer);
    empty.startLoader(0x20000400);  // nothing to talk through: no effect
    EXPECT_FALSE(empty.setLoader(nullptr));

    // A second transport is refused and stays with the caller.
    SDPLoader engine;
    EXPECT_TRUE(engine.setLoader(std::make_unique<Serial_SDPLoader>("/nonexistent/tty", 0)));
    std::unique_ptr<SDPLoader_Interface> second = std::make_unique<Serial_SDPLoader>("/dev/null", 0);
    EXPECT_FALSE(engine.setLoader(std::move(second)));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(engine.init(), SDPInitResult::NotOpened);  // the first transport's port does not exist

    // A file that is not a terminal is no serial port.
    EXPECT_FALSE(second->init());
}

TEST(SdpTransports, ResponseWordPosition) {
    struct Row {
        const char* what;
        size_t size;
        unsigned offset;
        bool ok;
        uint32_t value;
    };
    auto answer = [](size_t size) {
        Bytes a(size);
        for (size_t i = 0; i < size; ++i) a[i] = static_cast<uint8_t>(i);
        return a;
    };
    // HID: exactly report 3 (5 bytes) and report 4 (65 bytes); the word
    // starts at byte 6 + offset.
    const Row hid[] = {
        {"whole answer", 70, 0, true, 0x09080706},
        {"offset 15", 70, 15, true, 0x18171615},
        {"offset 16", 70, 16, false, 0},
        {"69 bytes", 69, 0, false, 0},
        {"71 bytes", 71, 0, false, 0},
        {"security mode only", 5, 0, false, 0},
    };
    HID_SDPLoader hidTransport(IMX1050::VID, IMX1050::PID);
    for (const Row& row : hid) {
        SCOPED_TRACE(std::string("HID: ") + row.what);
        uint32_t value = 0;
        EXPECT_EQ(hidTransport.getDataFromBuffer(answer(row.size), row.offset, value), row.ok);
        EXPECT_EQ(value, row.value);
    }
    // UART: security mode (4 bytes), then the word; at least 4 * (offset + 2)
    // bytes.
    const Row uart[] = {
        {"8 bytes", 8, 0, true, 0x07060504},
        {"7 bytes", 7, 0, false, 0},
        {"offset 1 needs 12", 11, 1, false, 0},
        {"offset 1", 12, 1, true, 0x08070605},
        {"offset 16", 80, 16, false, 0},
    };
    Serial_SDPLoader serialTransport("/dev/null", 0);
    for (const Row& row : uart) {
        SCOPED_TRACE(std::string("UART: ") + row.what);
        uint32_t value = 0;
        EXPECT_EQ(serialTransport.getDataFromBuffer(answer(row.size), row.offset, value), row.ok);
        EXPECT_EQ(value, row.value);
    }
    // The word is ORed into what the caller holds.
    uint32_t value = 0xF0000000;
    EXPECT_TRUE(serialTransport.getDataFromBuffer(answer(8), 0, value));
    EXPECT_EQ(value, 0xF7060504u);
}

// A port that goes away ends the load at once with an error in the log,
// never with a hang.
TEST(SdpEngine, VanishingPortEndsWithAClearError) {
    char* text = nullptr;
    size_t length = 0;
    FILE* log = open_memstream(&text, &length);
    FILE* previous = Log::fh;
    Log::SetOutput(log);
    Log::ActivatePackage(DEBUG_iMXSerial);
    for (Shape shape : {Shape::Hid, Shape::Uart}) {
        SCOPED_TRACE(shapeName(shape));
        Rig rig(shape, Behaviour::Vanish);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rig.engine.writeLoader(pattern(512 * 1024), 0x20000000), SDPWriteResult::Interrupted);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        // after that, every exchange fails fast
        uint64_t value = 0;
        EXPECT_EQ(rig.engine.getFingerprint(value), SDPReadResult::NoAnswer);
    }
    Log::DeactivatePackage(DEBUG_iMXSerial);
    Log::SetOutput(previous);
    fclose(log);
    std::string logged(text, length);
    free(text);
    // the read or the write of the next data report notices it first
    EXPECT_NE(logged.find(". Aborting\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Error: serial port /dev/pts/"), std::string::npos) << logged;
}
