/*
 * Pins the parts of qDefs that other code relies on by value: the linkType numbering and which
 * types count as shared, where each linkSpec field sits in its 128-byte image, how a linkSpec is
 * created, copied and destroyed, and the rules the model-name table keeps. The layout test fills a
 * zeroed record, copies it out with memcpy and reads it back a byte at a time. Any reordering,
 * resizing or padding change therefore shows up as a wrong offset.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Kelmarion2/common/qDefs.h"

namespace {
// Builds the word from the lowest-addressed byte upward, so each check reads its field as a
// little-endian 32-bit value at the given offset.
uint32_t readLE32(const uint8_t* bytes, size_t offset) {
    return static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
           (static_cast<uint32_t>(bytes[offset + 2]) << 16) | (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}
}  // namespace

TEST(QDefs, LinkTypeValues) {
    EXPECT_EQ(INVALID, 0);
    EXPECT_EQ(USB, 1);
    EXPECT_EQ(TCPIP, 2);
    EXPECT_EQ(SERIAL, 3);
    EXPECT_EQ(QETHER, 4);
    EXPECT_EQ(QETHER_USB, 5);
    EXPECT_EQ(QETHER_TCPIP, 6);
    EXPECT_EQ(QETHER_SERIAL, 7);
    // The loop runs one past each end of the defined values 0 to 7 and two beyond. Only 4 to 7,
    // the QETHER types, may report shared: 3 (SERIAL) gives false, 4 (QETHER) true, 8 false.
    for (int t = -1; t <= 9; t++) {
        EXPECT_EQ(qDefs_IsSharedLinkType(static_cast<linkType>(t)), t >= 4 && t <= 7) << t;
    }
}

// The record is exchanged between processes as raw bytes: pin where every
// field lands in the 128-byte image.
TEST(QDefs, LinkSpecWireImage) {
    linkSpec spec{};
    spec.type = QETHER_TCPIP;
    spec.serialNumber = 0x40F5849A;
    spec.moduleAddress = 6;
    spec.router = 2;
    spec.routerSerialNumber = 0x11223344;
    spec.model = 19;
    // Stored as a little-endian word, 0x0100007F puts 0x7F first, so the address is checked below
    // as raw bytes rather than as a word.
    spec.ipAddress = 0x0100007F;  // 127.0.0.1
    spec.ipPort = 9850;

    uint8_t image[128];
    static_assert(sizeof(image) == sizeof(linkSpec));
    memcpy(image, &spec, sizeof(image));
    // The type field is at offset 0; QETHER_TCPIP is 6 by the enum test above.
    EXPECT_EQ(readLE32(image, 0), 6u);
    EXPECT_EQ(readLE32(image, 4), 0x40F5849Au);
    // moduleAddress, router, routerSerialNumber and model each take four bytes at offsets 8, 12,
    // 16 and 20.
    EXPECT_EQ(readLE32(image, 8), 6u);
    EXPECT_EQ(readLE32(image, 12), 2u);
    EXPECT_EQ(readLE32(image, 16), 0x11223344u);
    EXPECT_EQ(readLE32(image, 20), 19u);
    const uint8_t loopback[] = {127, 0, 0, 1};
    EXPECT_EQ(memcmp(image + 24, loopback, 4), 0) << "address bytes in their usual order";
    EXPECT_EQ(readLE32(image, 28), 9850u);
    // The TCP/IP fields end at offset 32. Everything after them must still hold the zeros from the
    // value-initialised spec{}.
    for (size_t i = 32; i < 128; i++) EXPECT_EQ(image[i], 0) << "unused byte " << i;

    // baudRate and usbId are both read at offset 24, where ipAddress was, so the link-specific
    // fields share that storage.
    linkSpec serial{};
    serial.type = SERIAL;
    serial.baudRate = 115200;
    // Copying at most size-1 bytes leaves the last byte of portName at the zero from serial{}, so
    // the name stays terminated.
    strncpy(serial.portName, "/dev/ttyUSB0", sizeof(serial.portName) - 1);
    // Each memcpy overwrites all 128 bytes of image, so nothing from the previous record is left
    // behind.
    memcpy(image, &serial, sizeof(image));
    EXPECT_EQ(readLE32(image, 0), 3u);
    EXPECT_EQ(readLE32(image, 24), 115200u);
    EXPECT_STREQ(reinterpret_cast<const char*>(image + 28), "/dev/ttyUSB0");
    EXPECT_EQ(image[127], 0);

    linkSpec usb{};
    usb.type = USB;
    usb.usbId = 0xCAFEF00D;
    memcpy(image, &usb, sizeof(image));
    EXPECT_EQ(readLE32(image, 24), 0xCAFEF00Du);
}

TEST(QDefs, LinkSpecCreateCopyDestroy) {
    // Create must store only the type, as 2 at offset 0, and leave the other 124 bytes zero.
    linkSpec* spec = qLinkSpec_Create(TCPIP);
    ASSERT_NE(spec, nullptr);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(spec);
    EXPECT_EQ(readLE32(bytes, 0), 2u);
    for (size_t i = 4; i < 128; i++) EXPECT_EQ(bytes[i], 0) << "byte " << i;

    spec->serialNumber = 0xDEADBEEF;
    spec->ipAddress = 0x1401A8C0;
    spec->ipPort = 65535;
    // Writing a byte deep in the transport area makes the whole-record memcmp show that Copy takes
    // more than the leading fields.
    spec->transport[103] = 0x5A;
    linkSpec* copy = qLinkSpec_Copy(spec);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, spec);
    EXPECT_EQ(memcmp(copy, spec, sizeof(linkSpec)), 0);

    // Destroy takes the handle's address and nulls it. A second call on the cleared handle, or a
    // null address, reports qErrParam.
    EXPECT_EQ(qLinkSpec_Destroy(&spec), qErrNone);
    EXPECT_EQ(spec, nullptr);
    EXPECT_EQ(qLinkSpec_Destroy(&spec), qErrParam);
    EXPECT_EQ(qLinkSpec_Destroy(nullptr), qErrParam);
    EXPECT_EQ(qLinkSpec_Destroy(&copy), qErrNone);
    EXPECT_EQ(qLinkSpec_Copy(nullptr), nullptr);
}

TEST(QDefs, ModelNames) {
    // Only 4, 5 and 13 to 27 are named; the gaps between them are checked as Unknown at the end.
    std::vector<uint32_t> named = {4, 5};
    for (uint32_t code = 13; code <= 27; code++) named.push_back(code);

    std::set<std::string> names;
    for (uint32_t code : named) {
        SCOPED_TRACE(code);
        const std::string name = qDefs_GetModelName(code);
        EXPECT_NE(name, "Unknown");
        EXPECT_FALSE(name.empty());
        EXPECT_LE(name.size(), 12u) << "fits the device table's model column";
        for (char ch : name) EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch))) << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), named.size()) << "one distinct name per code";
    // Firmware files are matched to a device by a prefix comparison of the
    // model name, so no name may be a leading part of another.
    for (const std::string& a : names) {
        for (const std::string& b : names) {
            if (a != b) {
                // compare(0, a.size(), a) is zero exactly when b starts with a. Names "AB" and
                // "ABC" would fail here.
                EXPECT_NE(b.compare(0, a.size(), a), 0) << a << " is a prefix of " << b;
            }
        }
    }

    // 256 + 4 catches a lookup that keeps only the low byte, which would turn the code into the
    // named model 4.
    for (uint32_t code : {0u, 1u, 3u, 6u, 12u, 28u, 255u, 256u + 4u, 0xFFFFFFFFu}) {
        EXPECT_STREQ(qDefs_GetModelName(code), "Unknown") << code;
    }
}
