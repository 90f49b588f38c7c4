/*
 * Unit tests for the qUEI helpers. They cover big-endian store and retrieve of 16- and 32-bit
 * values, in-place conversion of words, and reading the byte-array trailer from a packet's last
 * data byte. They also cover sorting a packet by its first data byte into UEI command, non-UEI
 * command or stream packet. Each packet case is built through the Packet wrapper, which owns one
 * qPacket and destroys it when the case ends, so a failed assertion inside a loop does not leak
 * it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Kelmarion2/common/qUEI_internal.h"

namespace {
struct Packet {
    explicit Packet(std::vector<uint8_t> data, uint8_t address = 2) {
        // An empty vector may have no buffer, and null data is refused.
        static const uint8_t none = 0;
        p = qPacket_CreateWithData(address, data.size(), data.empty() ? &none : data.data());
    }
    ~Packet() {
        // Only a created packet is destroyed, and qPacket_Destroy is handed the address of p
        // rather than p itself.
        if (p != nullptr) qPacket_Destroy(&p);
    }
    // Copying is deleted so two wrappers can never destroy the same packet.
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
    qPacket* p = nullptr;
};
}  // namespace

TEST(QUEI, BigEndianHelpersRoundTrip) {
    uint8_t bytes[4] = {};
    qUEI_StoreShort(bytes, 0x1234);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[1], 0x34);
    EXPECT_EQ(qUEI_RetrieveShort(bytes), 0x1234);

    // The 32-bit store writes the most significant byte first, exactly as the expected array
    // spells out.
    qUEI_StoreInt(bytes, 0xA1B2C3D4u);
    const uint8_t expected[] = {0xA1, 0xB2, 0xC3, 0xD4};
    EXPECT_EQ(memcmp(bytes, expected, 4), 0);
    EXPECT_EQ(qUEI_RetrieveInt(bytes), 0xA1B2C3D4u);

    // Bytes with the top bit set check that retrieved values come back unsigned: 0xFF, 0xFE reads
    // as 0xFFFE, not as a negative short.
    const uint8_t high[] = {0xFF, 0xFE, 0x80, 0x01};
    EXPECT_EQ(qUEI_RetrieveShort(high), 0xFFFE);
    EXPECT_EQ(qUEI_RetrieveInt(high), 0xFFFE8001u) << "no sign extension";

    // Null buffers read as 0, and a store into null must return without writing; these calls pass
    // as long as they do not crash.
    EXPECT_EQ(qUEI_RetrieveShort(nullptr), 0);
    EXPECT_EQ(qUEI_RetrieveInt(nullptr), 0u);
    qUEI_StoreShort(nullptr, 1);
    qUEI_StoreInt(nullptr, 1);
}

TEST(QUEI, ModifyIntBufferConvertsBigEndianWords) {
    uint8_t raw[12] = {0x00, 0x00, 0x00, 0x01, 0xDE, 0xAD, 0xBE, 0xEF, 0x12, 0x34, 0x56, 0x78};
    uint32_t words[3];
    // The words hold the raw big-endian bytes as laid out in memory, so after converting the first
    // two, words[0] reads 1 on any host.
    memcpy(words, raw, sizeof(words));
    qUEI_ModifyIntBuffer(words, 2);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 0xDEADBEEFu);
    EXPECT_EQ(memcmp(&words[2], raw + 8, 4), 0) << "words past count are left alone";
    // A null buffer with a nonzero count must be tolerated.
    qUEI_ModifyIntBuffer(nullptr, 3);
}

TEST(QUEI, ByteArrayTrailer) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        uint8_t sequence;
        bool more;
        bool full;
    };
    // The 28- and 27-byte chunks sit on the full-packet boundary, which 26 bytes does not reach.
    // Their last bytes carry the trailer: 0x85 has the continue bit 0x80 and sequence 5, and 0x7F
    // is sequence 127 with no continuation.
    std::vector<uint8_t> full28(28, 0x11);
    full28.back() = 0x85;
    std::vector<uint8_t> full27(27, 0x11);
    full27.back() = 0x7F;
    const Case cases[] = {
        {"first of several", {0x20, 0x01, 0x02, 0xAA, 0x80}, 0, true, false},
        {"last chunk, sequence 3", {0x20, 0x01, 0x02, 0xAA, 0x03}, 3, false, false},
        {"empty chunk", {0x20, 0x01, 0x02, 0x00}, 0, false, false},
        {"28 bytes, more follow", full28, 5, true, true},
        {"27 bytes, sequence 127", full27, 127, false, true},
        {"26 bytes", std::vector<uint8_t>(26, 0), 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Packet pk(c.data);
        ASSERT_NE(pk.p, nullptr);
        // The last data byte splits into a sequence in the low seven bits and a continue flag in
        // bit 0x80, so 0x80 gives sequence 0 with more to come.
        EXPECT_EQ(qUEI_getBytesSequence(pk.p), c.sequence);
        EXPECT_EQ(qUEI_getBytesContinue(pk.p), c.more);
        EXPECT_EQ(qUEI_getBytesFullPacket(pk.p), c.full);
    }
}

TEST(QUEI, ByteArrayTrailerOfPacketsWithoutOne) {
    EXPECT_EQ(qUEI_getBytesSequence(nullptr), 0);
    EXPECT_FALSE(qUEI_getBytesContinue(nullptr));
    EXPECT_FALSE(qUEI_getBytesFullPacket(nullptr));

    // No data bytes: there is no last byte to read.
    Packet empty({});
    EXPECT_EQ(qUEI_getBytesSequence(empty.p), 0);
    EXPECT_FALSE(qUEI_getBytesContinue(empty.p));

    // A length left above 28 by a refused assembly byte.
    qPacket* broken = qPacket_Create();
    qPacket_AddByte(broken, 2);
    // 0xFF in the length position is the refused assembly byte; the trailer getters must then give
    // 0 and false.
    qPacket_AddByte(broken, 0xFF);
    EXPECT_EQ(qUEI_getBytesSequence(broken), 0);
    EXPECT_FALSE(qUEI_getBytesContinue(broken));
    qPacket_Destroy(&broken);
}

TEST(QUEI, PayloadClassification) {
    // Commands outside this list count as UEI payloads, and the loop checks every byte value from
    // 0 to 255 against it.
    const uint8_t nonUEI[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
    for (int command = 0; command < 256; command++) {
        SCOPED_TRACE(command);
        const bool listed = memchr(nonUEI, command, sizeof(nonUEI)) != nullptr;
        Packet pk({static_cast<uint8_t>(command), 0x40, 0x20});
        EXPECT_EQ(qUEI_isNotUEIPayload(pk.p), listed);
        EXPECT_EQ(qUEI_isUEIPayload(pk.p), !listed);
    }
    EXPECT_FALSE(qUEI_isNotUEIPayload(nullptr));
    // isUEIPayload is the negation of isNotUEIPayload, so a null packet counts as UEI.
    EXPECT_TRUE(qUEI_isUEIPayload(nullptr)) << "the plain negation";
}

TEST(QUEI, StreamPacketRecognition) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool stream;
    };
    // In these cases bit 0x40 of the third data byte marks a stream sample and bit 0x01 there
    // selects the 32-bit form. A byte sample is accepted at five bytes and refused at four. Bit
    // 0x40 or 0x80 of the second byte, the get and set request flags, rules a stream out, and so
    // does a command on the non-UEI list.
    const Case cases[] = {
        {"32-bit sample", {0x12, 0x05, 0x41, 0, 0, 0, 9}, true},
        {"byte sample of length 5", {0x12, 0x05, 0x40, 0, 1}, true},
        {"length 4 is too short", {0x12, 0x05, 0x40, 7}, false},
        {"stream bit clear", {0x12, 0x05, 0x01, 0, 0, 0, 9}, false},
        {"get request flag", {0x12, 0x45, 0x41, 0, 0, 0, 9}, false},
        {"set request flag", {0x12, 0x85, 0x41, 0, 0, 0, 9}, false},
        {"not a UEI command", {73, 0x05, 0x41, 0, 0, 0, 9}, false},
        {"error bit does not matter", {0x12, 0x05, 0xC1, 0, 0, 0, 9}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Packet pk(c.data);
        EXPECT_EQ(qUEI_isStreamPacket(pk.p), c.stream);
    }
    EXPECT_FALSE(qUEI_isStreamPacket(nullptr));
}
