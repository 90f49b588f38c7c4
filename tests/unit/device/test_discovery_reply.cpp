// The module discovery request and the reply parser.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Kelmarion2/common/discover.h"

namespace {

const uint32_t kSender = 0x0102000A;  // 10.0.2.1 in network byte order

// One reply buffer and the fields it should produce; when parsed is false, the field values are
// never compared.
struct ReplyCase {
    const char* what;
    std::vector<uint8_t> reply;
    bool parsed;
    uint32_t serial, address, port, model;
};

// Traced on the full reply: byte 1 (2) fills moduleAddress and router, bytes 2-3 low byte first
// give 0x1F50 = 8016 for ipPort, bytes 4-7 low byte first give 0x40F5849A for both serials, and
// byte 12 (13) is the model. Bytes 8-11 and 13-15 are not looked at. Eight bytes is the shortest
// reply that parses, and a reply without byte 12 gets model 0xFF.
TEST(DiscoveryReply, FieldsComeFromTheirBytes) {
    const std::vector<ReplyCase> cases = {
        {"full reply", {0, 2, 0x50, 0x1F, 0x9A, 0x84, 0xF5, 0x40, 9, 9, 9, 9, 13, 9, 9, 9}, true,
         0x40F5849A, 2, 8016, 13},
        {"12 bytes: no model byte", {0, 6, 0x50, 0x1F, 0x34, 0x12, 0, 0, 0, 0, 0, 0}, true, 0x1234, 6, 8016, 0xFF},
        {"13 bytes: model present", {0, 6, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x22}, true, 1, 6, 1, 0x22},
        {"8 bytes: serial complete", {0, 4, 0xFF, 0xFF, 0xEF, 0xBE, 0xAD, 0xDE}, true, 0xDEADBEEF, 4, 65535, 0xFF},
        {"7 bytes: serial cut", {0, 4, 0xFF, 0xFF, 0xEF, 0xBE, 0xAD}, false, 0, 0, 0, 0},
        {"empty", {}, false, 0, 0, 0, 0},
        {"longer than 16: rest ignored", std::vector<uint8_t>(40, 0x11), true, 0x11111111, 0x11, 0x1111, 0x11},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.what);
        linkSpec spec{};
        // A marker value, so the refused cases can show that the parser wrote nothing into the
        // spec.
        spec.serialNumber = 0x5A5A5A5A;
        ASSERT_EQ(qDiscovery_ParseModuleReply(c.reply.data(), c.reply.size(), kSender, &spec), c.parsed);
        if (!c.parsed) {
            EXPECT_EQ(spec.serialNumber, 0x5A5A5A5Au);  // untouched
            continue;
        }
        EXPECT_EQ(spec.type, TCPIP);
        EXPECT_EQ(spec.serialNumber, c.serial);
        EXPECT_EQ(spec.routerSerialNumber, c.serial);
        EXPECT_EQ(spec.moduleAddress, c.address);
        EXPECT_EQ(spec.router, c.address);
        EXPECT_EQ(spec.ipPort, c.port);
        EXPECT_EQ(spec.model, c.model);
        EXPECT_EQ(spec.ipAddress, kSender);
        // nothing else in the transport part
        for (size_t i = 8; i < sizeof(spec.transport); ++i) EXPECT_EQ(spec.transport[i], 0) << i;
    }
}

// Either a null reply or a null spec is refused, even when the length says 16 bytes are there.
TEST(DiscoveryReply, NullArgumentsAreRefused) {
    uint8_t reply[16] = {};
    linkSpec spec{};
    EXPECT_FALSE(qDiscovery_ParseModuleReply(nullptr, 16, kSender, &spec));
    EXPECT_FALSE(qDiscovery_ParseModuleReply(reply, 16, kSender, nullptr));
}

// The buffer is prefilled with 0xEE so the test can show that the builder writes exactly 16 bytes
// and leaves byte 16 alone. A 15-byte buffer is refused with a return of 0.
TEST(DiscoveryRequest, SixteenBytesStartingWithOne) {
    uint8_t buffer[20];
    memset(buffer, 0xEE, sizeof(buffer));
    ASSERT_EQ(qDiscovery_BuildModuleRequest(buffer, sizeof(buffer)), 16u);
    EXPECT_EQ(buffer[0], 1);
    for (int i = 1; i < 16; ++i) EXPECT_EQ(buffer[i], 0) << i;
    EXPECT_EQ(buffer[16], 0xEE);
    EXPECT_EQ(qDiscovery_BuildModuleRequest(buffer, 15), 0u);
}

TEST(DiscoveryDispatch, TransportsWithoutDiscoveryFindNothing) {
    auto any = [](const linkSpec*, bool* accepted, void*) {
        *accepted = true;
        return true;
    };
    // Value 8 is outside the named transports; like INVALID and SERIAL, it must give a count of 0
    // even though the callback would accept anything.
    for (linkType t : {INVALID, SERIAL, static_cast<linkType>(8)}) {
        EXPECT_EQ(qDiscovery_EnumerateModules(t, any, nullptr, 0x0100007F), 0) << t;
    }
    EXPECT_EQ(qDiscovery_FindModule(SERIAL, 0x1234, 0), nullptr);
}

TEST(DiscoveryText, DottedAddress) {
    char text[16];
    EXPECT_EQ(qDiscovery_ConvertIPv4Interface(0x0100007F, text, sizeof(text)), 9);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(qDiscovery_ConvertIPv4Interface(0xFFFFFFFF, text, sizeof(text)), 15);
    EXPECT_STREQ(text, "255.255.255.255");
    EXPECT_EQ(qDiscovery_ConvertIPv4Interface(0x0100007F, text, 15), 0);
}

}  // namespace
