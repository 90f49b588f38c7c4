// Link, Module and the entity classes against a module played by the test
// over TCP on 127.0.0.1: what goes on the wire, how answers are matched and
// decoded, and what every refusal returns.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Kelmarion2/common/I2CClass.h"
#include "Kelmarion2/common/Link.h"
#include "Kelmarion2/common/Module.h"
#include "Kelmarion2/common/SystemClass.h"
#include "tests/unit/device/fake_module.h"

using Dunvessa::Kelmarion::EntityClass;
using Dunvessa::Kelmarion::I2CClass;
using Dunvessa::Kelmarion::Link;
using Dunvessa::Kelmarion::Module;
using Dunvessa::Kelmarion::SystemClass;
using devicetest::Bytes;
using devicetest::FakeModule;

namespace {

const uint32_t kSerial = 0x40F5849A;

// Builds a TCPIP spec aimed at the fake on the loopback address; every other field stays zero.
linkSpec specFor(const FakeModule& fake, uint32_t serial = kSerial) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = serial;
    spec.ipAddress = htonl(INADDR_LOOPBACK);
    spec.ipPort = fake.port();
    return spec;
}

// Link sharing is on by default, and RefusalsWithoutAConnection shows that connect() then returns
// qErrConnection here. So every test that needs a working direct link applies this config before
// connecting.
qEtherConfig noSharing() {
    qEtherConfig c;
    c.enabled = 0;
    c.fallback = 0;
    return c;
}

// Gives n consecutive byte values starting at from, wrapping past 255; bytesOf(1, 25) is 1..25.
Bytes bytesOf(uint8_t from, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
    return b;
}

// Each test gets a fresh fake and a Link already connected to it. fake is declared before link, so
// link is destroyed first and never outlives the module it talks to.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        link = std::make_unique<Link>(specFor(fake), "test");
        ASSERT_EQ(link->setConfig(noSharing()), qErrNone);
        ASSERT_EQ(link->connect(), qErrNone);
        // connect() returns once the kernel has the connection; what the fake
        // sends before its thread accepted it would go nowhere.
        ASSERT_EQ(fake.awaitConnections(1, 5000), 1);
    }
    FakeModule fake;
    std::unique_ptr<Link> link;
};

struct EncodeCase {
    const char* what;
    ueiType type;
    uint32_t number;
    size_t byteCount;
    // Each entry is one frame as the fake records it, built with packet().
    std::vector<Bytes> wire;  // packets as (address, length, data)
};

// Frames data as address byte, data length byte, then the data, which is the form awaitPackets
// returns.
Bytes packet(uint8_t address, const Bytes& data) {
    Bytes p = {address, static_cast<uint8_t>(data.size())};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// Joins up to three byte lists; c defaults to empty, so cat(head, {}, {0x00}) is the header
// followed by a single 0x00.
Bytes cat(Bytes a, const Bytes& b, Bytes c = {}) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

// Each value follows the header bytes command, option and index (3, 0x87, 0x20), most significant
// byte first. A bytes value is cut into chunks of at most 24, and each chunk is followed by a flag
// byte. For 25 bytes, the first frame carries bytes 1..24 plus 0x80 and the second carries byte 25
// plus 0x01. A single chunk, even an empty one, ends in 0x00.
TEST_F(LinkTest, SendUEIEncodesEveryValueType) {
    const Bytes head = {3, 0x87, 0x20};
    const Bytes payload = bytesOf(1, 25);
    const std::vector<EncodeCase> cases = {
        {"void", ueiTypeVoid, 0, 0, {packet(2, head)}},
        {"byte", ueiTypeByte, 0xAB, 0, {packet(2, cat(head, {0xAB}))}},
        {"short, high byte first", ueiTypeShort, 0x1234, 0, {packet(2, cat(head, {0x12, 0x34}))}},
        {"int, most significant first", ueiTypeInt, 0x01020304, 0, {packet(2, cat(head, {1, 2, 3, 4}))}},
        {"0 bytes: one empty chunk", ueiTypeBytes, 0, 0, {packet(2, cat(head, {}, {0x00}))}},
        {"24 bytes: one full chunk", ueiTypeBytes, 0, 24,
         {packet(2, cat(head, Bytes(payload.begin(), payload.begin() + 24), {0x00}))}},
        {"25 bytes: two chunks", ueiTypeBytes, 0, 25,
         {packet(2, cat(head, Bytes(payload.begin(), payload.begin() + 24), {0x80})),
          packet(2, cat(head, {25}, {0x01}))}},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what earlier cases left, so awaitPackets compares only this case's frames.
        fake.clearPackets();
        uei u;
        u.module = 2;
        u.command = 3;
        u.option = 0x87;
        u.index = 0x20;
        u.type = c.type;
        if (c.type == ueiTypeBytes) {
            u.value.bytes.data = const_cast<uint8_t*>(payload.data());
            u.value.bytes.length = c.byteCount;
        } else {
            // The union is zeroed through intValue first, so the narrower writes below leave no
            // stale upper bytes.
            u.value.intValue = 0;
            if (c.type == ueiTypeByte) u.value.byteValue = static_cast<uint8_t>(c.number);
            if (c.type == ueiTypeShort) u.value.shortValue = static_cast<uint16_t>(c.number);
            if (c.type == ueiTypeInt) u.value.intValue = c.number;
        }
        ASSERT_EQ(link->sendUEI(u), qErrNone);
        EXPECT_EQ(fake.awaitPackets(c.wire.size()), c.wire);
    }
}

// The subindex (9) goes between the index and the value. A subindex is refused for a bytes value,
// and type 3 is refused outright, both with qErrParam.
TEST_F(LinkTest, SendUEIWithSubindexPutsItAfterTheIndex) {
    uei u;
    u.module = 4;
    u.command = 3;
    u.option = 0x67;
    u.index = 0x20;
    u.type = ueiTypeInt;
    u.value.intValue = 0xA1B2C3D4;
    ASSERT_EQ(link->sendUEI(u, 9), qErrNone);
    EXPECT_EQ(fake.awaitPackets(1), std::vector<Bytes>{packet(4, {3, 0x67, 0x20, 9, 0xA1, 0xB2, 0xC3, 0xD4})});
    u.type = ueiTypeBytes;
    EXPECT_EQ(link->sendUEI(u, 9), qErrParam);
    u.type = 3;  // no such value type
    EXPECT_EQ(link->sendUEI(u), qErrParam);
}

TEST_F(LinkTest, RequestsRefuseBadModuleAddressesAndOversizedPackets) {
    uei u;
    // Addresses 0 and 3 are refused with qErrPacket by send, raw send and receive alike, before
    // anything reaches the socket.
    for (uint8_t module : {0, 3}) {
        u.module = module;
        EXPECT_EQ(link->sendUEI(u), qErrPacket);
        EXPECT_EQ(link->sendPacket(module, 23, 0, nullptr), qErrPacket);
        EXPECT_EQ(link->receiveUEI(module, 3, 1, 0, &u), qErrPacket);
    }
    const Bytes data = bytesOf(0, 28);
    // sendPacket takes at most 27 data bytes after the command byte; 28 gives qErrParam, and 27 go
    // out as one frame.
    EXPECT_EQ(link->sendPacket(2, 23, 28, data.data()), qErrParam);
    ASSERT_EQ(link->sendPacket(2, 23, 27, data.data()), qErrNone);
    EXPECT_EQ(fake.awaitPackets(1), std::vector<Bytes>{packet(2, cat({23}, bytesOf(0, 27)))});
}

// answer holds the module's data bytes. type, value and index are what receiveUEI should leave in
// the uei afterwards.
struct DecodeCase {
    const char* what;
    Bytes answer;  // data bytes of the module's answer (address 2)
    ueiType type;
    uint32_t value;
    uint8_t index;
};

// Before each answer, the fake sends a frame of option 8, one from address 6, and one whose index
// has 0x40 set. receiveUEI must pass over all three and take the answer. The decoded type follows
// the count of bytes after the 3-byte header: 0 is void, 1 byte, 2 short and 4 int. Counts of 3 or
// 5 keep the preset type 4 and 0x5A5A5A5A. An index with 0x80 set is kept, and its first value
// byte (29) is the error code.
TEST_F(LinkTest, ReceiveUEIDecodesAnswersByLength) {
    const std::vector<DecodeCase> cases = {
        {"void", {3, 7, 0}, ueiTypeVoid, 0x5A5A5A5A, 0},
        {"byte", {3, 7, 0, 0xFE}, ueiTypeByte, 0xFE, 0},
        {"short", {3, 7, 0, 0x12, 0x34}, ueiTypeShort, 0x1234, 0},
        {"int", {3, 7, 0, 0x2F, 2, 16, 3}, ueiTypeInt, 0x2F021003, 0},
        {"6 bytes: left as it was", {3, 7, 0, 1, 2, 3}, 4, 0x5A5A5A5A, 0},
        {"8 bytes: left as it was", {3, 7, 0, 1, 2, 3, 4, 5}, 4, 0x5A5A5A5A, 0},
        {"error answer keeps the error bit", {3, 7, 0x80, 29, 1, 2, 3, 4}, 4, 29, 0x80},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // a packet of another option, one from another module and a stream
        // sample of the same option come first
        fake.send(packet(2, {3, 8, 0, 1}));
        fake.send(packet(6, {3, 7, 0, 1}));
        fake.send(packet(2, {3, 7, 0x40, 9}));
        fake.send(packet(2, c.answer));
        uei u;
        u.module = 2;
        u.command = 3;
        u.option = 7;
        u.index = 0;
        // Preset with a type and value that no matched answer would produce, so the "left as it
        // was" cases can be told apart.
        u.type = 4;
        u.value.intValue = 0x5A5A5A5A;
        ASSERT_EQ(link->receiveUEI(2, 3, 7, 0, &u), qErrNone);
        EXPECT_EQ(u.type, c.type);
        if (c.type == ueiTypeByte) {
            EXPECT_EQ(u.value.byteValue, c.value);
        } else if (c.type == ueiTypeShort) {
            EXPECT_EQ(u.value.shortValue, c.value);
        } else if (c.index == 0x80) {
            EXPECT_EQ(u.value.byteValue, c.value);
        } else if (c.type != ueiTypeVoid) {
            EXPECT_EQ(u.value.intValue, c.value);
        }
        EXPECT_EQ(u.index, c.index);
        // The option-8 frame is never read; dropping it keeps it from piling up across the cases.
        ASSERT_EQ(link->dropMatchingUEIPackets(2, 3, 8, 0), qErrNone);
    }
}

// Nothing is ever sent, so both waits must end by time-out. Together they must take at least 1.9 s
// and less than 3.5 s.
TEST_F(LinkTest, WaitsEndAfterTheirTimeOut) {
    uei u;
    u.module = 2;
    u.command = 3;
    u.option = 9;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link->receiveUEI(2, 3, 9, 0, &u), qErrTimeout);
    uint8_t data[28];
    uint8_t length = 0;
    EXPECT_EQ(link->receivePacket(2, nullptr, &length, data), qErrTimeout);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(ms.count(), 1900);
    EXPECT_LT(ms.count(), 3500);
}

// With a 2-byte match, the first queued frame starting 73, 0xFF is taken, even from address 8 and
// even though an earlier frame is queued. With length 0, any frame matches, so the earlier one
// comes next. On return, length holds the frame's data length.
TEST_F(LinkTest, ReceivePacketMatchesLeadingBytesFromAnyAddress) {
    fake.send(packet(2, {73, 1, 5}));
    fake.send(packet(8, {73, 0xFF, 0, 0, 1, 2}));
    const uint8_t match[2] = {73, 0xFF};
    uint8_t data[28];
    uint8_t length = 2;
    ASSERT_EQ(link->receivePacket(2, match, &length, data), qErrNone);
    EXPECT_EQ(Bytes(data, data + length), (Bytes{73, 0xFF, 0, 0, 1, 2}));
    length = 0;
    ASSERT_EQ(link->receivePacket(2, match, &length, data), qErrNone);
    EXPECT_EQ(Bytes(data, data + length), (Bytes{73, 1, 5}));
}

TEST(LinkState, RefusalsWithoutAConnection) {
    Link link("idle");
    uei u;
    u.module = 2;
    uint8_t address = 7;
    // With no spec set, connect fails with qErrConfiguration before any socket is tried.
    EXPECT_EQ(link.connect(), qErrConfiguration);  // no spec
    EXPECT_EQ(link.sendUEI(u), qErrConnection);
    EXPECT_EQ(link.sendPacket(2, 1, 0, nullptr), qErrConnection);
    // getModuleAddress clears the output to 0 even when it refuses, which is why address starts at
    // 7.
    EXPECT_EQ(link.getModuleAddress(&address), qErrNotReady);
    EXPECT_EQ(address, 0);
    linkSpec spec{};
    EXPECT_EQ(link.getLinkSpecifier(&spec), qErrNotFound);
    EXPECT_EQ(link.getConfig(nullptr), qErrParam);
    EXPECT_EQ(link.getStatus(), UNKNOWN_ERROR);
    Link other("other");
    EXPECT_EQ(link.connectThroughLinkModule(other), qErrInitialization);
    // link sharing is on by default; a module that cannot be reached gives
    // no link and so no server
    spec.type = TCPIP;
    ASSERT_EQ(link.setLinkSpecifier(spec), qErrNone);
    EXPECT_EQ(link.connect(), qErrConnection);
    spec.type = QETHER;
    ASSERT_EQ(link.setLinkSpecifier(spec), qErrNone);
    qEtherConfig off = noSharing();
    ASSERT_EQ(link.setConfig(off), qErrNone);
    // QETHER with sharing off has no direct way to connect, so it gives qErrConfiguration. An
    // unknown type (9) gives qErrMode.
    EXPECT_EQ(link.connect(), qErrConfiguration);
    spec.type = static_cast<linkType>(9);
    ASSERT_EQ(link.setLinkSpecifier(spec), qErrNone);
    EXPECT_EQ(link.connect(), qErrMode);
    EXPECT_STREQ(link.getName(), "idle");
}

// While connected, config and spec are refused and a second connect fails. The address reported is
// 2, the fake's default. After disconnect, the config can change and connect works again with the
// stored spec.
TEST_F(LinkTest, ConfigurationAndSpecAreFixedWhileConnected) {
    EXPECT_EQ(link->setConfig(noSharing()), qErrMode);
    EXPECT_EQ(link->setLinkSpecifier(specFor(fake)), qErrBusy);
    EXPECT_EQ(link->connect(), qErrConnection);
    uint8_t address = 0;
    EXPECT_EQ(link->getModuleAddress(&address), qErrNone);
    EXPECT_EQ(address, 2);
    ASSERT_EQ(link->disconnect(), qErrNone);
    EXPECT_FALSE(link->isConnected());
    EXPECT_EQ(link->setConfig(noSharing()), qErrNone);
    EXPECT_EQ(link->connect(), qErrNone);  // the link specifier is kept
}

// ----------------------------------------------------------------- modules

// Answers the system entity like a module at address 2 with a 30-byte name.
std::vector<Bytes> systemAnswers(const Bytes& p) {
    // p[0] is the target address and p[1] the length, so the data starts at p[2]. Answers go back
    // from the address they were sent to.
    const uint8_t address = p[0];
    const Bytes d(p.begin() + 2, p.end());
    // Requests carry 0x40 in the option byte, and answers have it cleared. The 30-byte name comes
    // back as a 24-byte chunk with flag 0x80 and a 6-byte chunk with flag 0x01.
    if (d.size() >= 3 && d[0] == 3 && d[1] == (0x40 | 32)) {
        const Bytes name = bytesOf('A', 30);
        return {packet(address, cat({3, 32, 0}, Bytes(name.begin(), name.begin() + 24), {0x80})),
                packet(address, cat({3, 32, 0}, Bytes(name.begin() + 24, name.end()), {0x01}))};
    }
    if (d.size() >= 3 && d[0] == 3 && d[1] == (0x40 | 9)) return {packet(address, {3, 9, 0, 0x40, 0xF5, 0x84, 0x9A})};
    // Answers this request with an error: the index byte 0x80 and error code 29, which routeToMe
    // returns.
    if (d.size() >= 3 && d[0] == 3 && d[1] == (0x80 | 20)) return {packet(address, {3, 20 | 0xC0, 0x80, 29})};
    // A 7-byte answer, which getBuild rejects with qErrSize.
    if (d.size() >= 2 && d[0] == 73 && d[1] == 0xFF) return {packet(address, {73, 0xFF, 0, 0, 4, 0xD2, 9})};
    // Echoes the I2C request's second and third bytes. The status is 0 for target 8 and 0x86 for
    // any other target.
    if (d.size() >= 3 && d[0] == 8) return {packet(address, {8, d[1], d[2], 0, static_cast<uint8_t>(d[2] == 8 ? 0 : 0x86)})};
    return {};
}

// The fake sits at address 6 while the Module is built with 2. After connecting, the address
// reported is the one learned from the module. A second connect is refused with qErrBusy.
TEST(ModuleTest, EntityReadsOverAConnectedModule) {
    FakeModule fake(6);
    fake.setResponder(systemAnswers);
    Module module(2, static_cast<uint8_t>(0));
    ASSERT_EQ(module.setConfig(noSharing()), qErrNone);
    ASSERT_EQ(module.connectFromSpec(specFor(fake)), qErrNone);
    EXPECT_EQ(module.getModuleAddress(), 6);  // learned from the module
    EXPECT_EQ(module.connectFromSpec(specFor(fake)), qErrBusy);

    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), qErrNone);
    EXPECT_EQ(serial, kSerial);
    uint8_t name[32];
    size_t length = 0;
    ASSERT_EQ(system.getName(name, sizeof(name), &length), qErrNone);
    EXPECT_EQ(Bytes(name, name + length), bytesOf('A', 30));
    // a 10-byte buffer cannot take the first 24-byte chunk
    ASSERT_EQ(system.getName(name, 10, &length), qErrMemory);
    EXPECT_EQ(length, 0u);
    // Clears name-answer frames still queued from the refused read, so they cannot be taken by a
    // later request.
    module.getLink()->dropMatchingUEIPackets(6, 3, 32, 0);
    EXPECT_EQ(system.routeToMe(1), 29u);  // the module's error code
    // a build answer of 7 data bytes is not a build number
    uint32_t build = 0;
    EXPECT_EQ(module.getBuild(&build), qErrSize);
    // Both of these last-argument values are refused with qErrParam before any request is sent.
    EXPECT_EQ(module.hasUEI(3, 1, 0, 0xC0), qErrParam);
    EXPECT_EQ(module.hasUEI(3, 1, 0, 0x01), qErrParam);

    I2CClass bus;
    bus.init(&module, 0);
    EXPECT_EQ(bus.setSpeed(4), qErrParam);
    const Bytes big = bytesOf(0, 24);
    // A 24-byte I2C write is refused with qErrSize, while a 2-byte write goes out.
    EXPECT_EQ(bus.write(8, 24, big.data()), qErrSize);
    const uint8_t probe[2] = {0, 0};
    EXPECT_EQ(bus.write(8, 2, probe), qErrNone);
    EXPECT_EQ(bus.write(10, 2, probe), qErrIO);  // status 0x86: nobody there
}

// A module at address 8, reached through the router's connection, sends its requests with its own
// address on the router's socket. Disconnecting it leaves the router connected. The fake must
// still report one connection.
TEST(ModuleTest, ModuleBehindARouterSharesTheRoutersLink) {
    FakeModule fake(4);
    fake.setResponder(systemAnswers);
    Module router(2, static_cast<uint8_t>(0));
    ASSERT_EQ(router.setConfig(noSharing()), qErrNone);
    ASSERT_EQ(router.connectFromSpec(specFor(fake)), qErrNone);
    {
        Module device(8, false, 0);
        ASSERT_EQ(device.setConfig(noSharing()), qErrNone);
        ASSERT_EQ(device.connectThroughLinkModule(&router), qErrNone);
        EXPECT_EQ(device.connectThroughLinkModule(&router), qErrNone);  // already connected: nothing happens
        SystemClass system;
        system.init(&device, 0);
        fake.clearPackets();
        uint32_t serial = 0;
        ASSERT_EQ(system.getSerialNumber(&serial), qErrNone);
        // The serial request frame is address 8, command 3, option 0x49 (0x40 | 9), index 0x20.
        EXPECT_EQ(fake.awaitPackets(1).at(0), packet(8, {3, 0x49, 0x20}));
        EXPECT_EQ(device.getModuleAddress(), 8);
        device.disconnect();
    }
    // the router's own use of the link is still there
    EXPECT_TRUE(router.isConnected());
    EXPECT_EQ(fake.awaitConnections(1), 1);
}

// Six Links with the same spec connect at once from six threads. All must succeed, while the fake
// reports a single connection.
TEST(ModuleTest, ConcurrentConnectsToOneDeviceShareOneLink) {
    FakeModule fake(2);
    std::vector<std::unique_ptr<Link>> links;
    for (int i = 0; i < 6; ++i) {
        links.push_back(std::make_unique<Link>(specFor(fake), "concurrent"));
        links.back()->setConfig(noSharing());
    }
    std::vector<std::thread> threads;
    std::vector<qErr> results(links.size(), qErrUnknown);
    for (size_t i = 0; i < links.size(); ++i)
        threads.emplace_back([&, i] { results[i] = links[i]->connect(); });
    for (auto& t : threads) t.join();
    for (qErr r : results) EXPECT_EQ(r, qErrNone);
    EXPECT_EQ(fake.awaitConnections(1), 1);
    links.clear();
}

}  // namespace
