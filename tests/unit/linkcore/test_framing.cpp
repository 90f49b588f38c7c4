// CRC-8, COBS and the COBS framing stream over a scripted transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FakeTransport.h"
#include "Kelmarion2/common/cobs_internal.h"
#include "Kelmarion2/common/crc8_internal.h"
#include "Kelmarion2/common/qPacket.h"
#include "Kelmarion2/common/qPlatform.h"

using Bytes = std::vector<uint8_t>;

namespace {
// The string's characters only, with no terminating zero.
Bytes sText(const std::string& text) {
    return Bytes(text.begin(), text.end());
}
Bytes sEncode(const Bytes& input) {
    // Room for the worst-case encoding, then shrunk to the length cobs_encode reports.
    Bytes out(COBS_ENCODED_MAX(input.size()));
    out.resize(cobs_encode(input.data(), input.size(), out.data()));
    return out;
}
Bytes sDecode(const Bytes& input) {
    // One byte more than the input is allocated, then shrunk to the returned length, so a rejected
    // input (return 0) gives an empty vector.
    Bytes out(input.size() + 1);
    out.resize(cobs_decode(input.data(), input.size(), out.data()));
    return out;
}
// A serial frame for a packet: COBS(address, length, data, CRC) and 0x00.
Bytes sFrame(const Bytes& packet, uint8_t crcFlip = 0) {
    Bytes raw = packet;
    // crcFlip is XORed into the CRC, so a nonzero flip builds a frame whose CRC is wrong. Example:
    // {0x04, 0x00} has CRC 0x3B, raw {04, 00, 3B} encodes to {02, 04, 02, 3B}, and the delimiter
    // makes the five wire bytes expected in WritesOneFramePerPacket.
    raw.push_back(static_cast<uint8_t>(crc8_create(raw.data(), raw.size()) ^ crcFlip));
    Bytes frame = sEncode(raw);
    frame.push_back(0);
    return frame;
}
Bytes sPacketBytes(uint8_t address, const Bytes& data) {
    Bytes out(data.size() + 2);
    out[0] = address;
    // The length byte is data.size() cut to 8 bits.
    out[1] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), out.begin() + 2);
    return out;
}
}  // namespace

TEST(Crc8, KnownValues) {
    struct Case {
        Bytes input;
        uint8_t crc;
    } cases[] = {
        {sText("123456789"), 0xA1},
        {sText("abc"), 0x42},
        {{0x04, 0x00}, 0x3B},
        {{0x06, 0x03, 0x03, 0x48, 0x20}, 0x3E},
        {{}, 0x00},
    };
    // Each case checks that the computed CRC matches, that crc8_check accepts it, and that it
    // rejects the same CRC with its low bit flipped; the empty input gives 0.
    for (const Case& c : cases) {
        EXPECT_EQ(crc8_create(c.input.data(), c.input.size()), c.crc);
        EXPECT_TRUE(crc8_check(c.input.data(), c.input.size(), c.crc));
        EXPECT_FALSE(crc8_check(c.input.data(), c.input.size(), static_cast<uint8_t>(c.crc ^ 1)));
    }
    // Appending the CRC to the data makes the CRC of the whole 0.
    Bytes digits = sText("123456789");
    digits.push_back(0xA1);
    EXPECT_EQ(crc8_create(digits.data(), digits.size()), 0);
}

TEST(Cobs, EncodeDecodeTable) {
    // 254 nonzero bytes fill one maximal block: code 0xFF, the 254 bytes, then a final code 0x01
    // for the empty tail.
    Bytes run254(254, 0x11);
    Bytes run254Encoded{0xFF};
    run254Encoded.insert(run254Encoded.end(), run254.begin(), run254.end());
    run254Encoded.push_back(0x01);
    // Each code byte counts itself plus the nonzero bytes after it. For example, {11, 22, 00, 33}
    // becomes 03 11 22 02 33: 03 covers 11 22 and stands for the zero, and 02 covers 33 up to the
    // end.
    struct Case {
        Bytes plain;
        Bytes encoded;
    } cases[] = {
        {{}, {0x01}},
        {{0x00}, {0x01, 0x01}},
        {{0x00, 0x00}, {0x01, 0x01, 0x01}},
        {{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
        {{0x11, 0x00, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01, 0x01}},
        {{0x04, 0x00, 0x3B}, {0x02, 0x04, 0x02, 0x3B}},
        {run254, run254Encoded},
    };
    for (const Case& c : cases) {
        Bytes encoded = sEncode(c.plain);
        EXPECT_EQ(encoded, c.encoded);
        // No encoded byte may be 0, since 0 is kept for the frame delimiter.
        for (uint8_t b : encoded) EXPECT_NE(b, 0);
        EXPECT_EQ(sDecode(encoded), c.plain.empty() ? Bytes{} : c.plain);

        Bytes inplace = c.plain;
        // The encoding is longer than the input, so the buffer is grown to the worst-case size
        // before encoding in place; decoding in place then shrinks it back to the plain bytes.
        inplace.resize(COBS_ENCODED_MAX(c.plain.size()));
        inplace.resize(cobs_encode_inplace(inplace.data(), c.plain.size()));
        EXPECT_EQ(inplace, c.encoded);
        inplace.resize(cobs_decode_inplace(inplace.data(), inplace.size()));
        EXPECT_EQ(inplace, c.plain);
    }
}

TEST(Cobs, DecodeRejectsCodesPastTheEndAndZeros) {
    // A code 0x05 that points past three bytes, a zero as the first code, a zero inside a block,
    // and a code 0x02 with no byte after it: both decoders must return 0 for each.
    const Bytes bad[] = {{0x05, 0x11, 0x22}, {0x00, 0x11}, {0x03, 0x11, 0x00}, {0x02}};
    for (const Bytes& input : bad) {
        Bytes out(8);
        EXPECT_EQ(cobs_decode(input.data(), input.size(), out.data()), 0u);
        Bytes inplace = input;
        EXPECT_EQ(cobs_decode_inplace(inplace.data(), inplace.size()), 0u);
    }
}

// The COBS stream wraps wire with the full ops table; TearDown checks that destroying the stream
// also closes the transport.
class CobsStream : public ::testing::Test {
protected:
    FakeTransport wire;
    qStream* stream = nullptr;
    void SetUp() override {
        ASSERT_EQ(qStream_CreateCobsEncoding(&FakeTransport::ops, &wire, &stream), qErrNone);
    }
    void TearDown() override {
        EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
        EXPECT_TRUE(wire.deleted);
    }
    // Reads until the scripted wire bytes run out; returns the bytes delivered
    // and counts the results by code.
    Bytes drain(int* packetErrors = nullptr, int* notReady = nullptr) {
        // The first loop reads while wire bytes remain, counting qErrPacket and qErrNotReady
        // results. The second loop then collects decoded bytes still buffered after the last wire
        // byte, stopping at the first result that is not qErrNone.
        Bytes out;
        while (!wire.script.empty()) {
            uint8_t byte;
            qErr err = qStream_Read(stream, &byte, 1);
            if (err == qErrNone) out.push_back(byte);
            else if (err == qErrPacket && packetErrors) ++*packetErrors;
            else if (err == qErrNotReady && notReady) ++*notReady;
        }
        uint8_t byte;
        while (qStream_Read(stream, &byte, 1) == qErrNone) out.push_back(byte);
        return out;
    }
};

TEST_F(CobsStream, WritesOneFramePerPacket) {
    struct Case {
        Bytes packet;
        Bytes wireBytes;
    } cases[] = {
        {{0x04, 0x00}, {0x02, 0x04, 0x02, 0x3B, 0x00}},
        {{0x06, 0x03, 0x03, 0x48, 0x20}, {0x07, 0x06, 0x03, 0x03, 0x48, 0x20, 0x3E, 0x00}},
    };
    for (const Case& c : cases) {
        wire.written.clear();
        wire.writeCalls.clear();
        ASSERT_EQ(qStream_Write(stream, c.packet.data(), c.packet.size()), qErrNone);
        EXPECT_EQ(wire.written, c.wireBytes);
        // A packet must go out as exactly one transport write that carries the whole frame.
        EXPECT_EQ(wire.writeCalls, std::vector<size_t>{c.wireBytes.size()});
    }
}

TEST_F(CobsStream, WriteSplitsABlockIntoFramesAndDropsStrayBytes) {
    // Two packets back to back, one with zero data bytes, then a stray 0x00
    // that no packet can start with, then a third packet.
    Bytes block = sPacketBytes(0x08, {0x00, 0x00, 0x05});
    // A packet with no data is just its address and a zero length byte.
    Bytes second = sPacketBytes(0x0A, {});
    Bytes third = sPacketBytes(0x0C, {0x01});
    block.insert(block.end(), second.begin(), second.end());
    // 0x00 lies between packets, where it would be read as an address; the expected output has no
    // frame for it.
    block.push_back(0x00);
    block.insert(block.end(), third.begin(), third.end());
    ASSERT_EQ(qStream_Write(stream, block.data(), block.size()), qErrNone);
    Bytes expected = sFrame(sPacketBytes(0x08, {0x00, 0x00, 0x05}));
    Bytes f2 = sFrame(second), f3 = sFrame(third);
    expected.insert(expected.end(), f2.begin(), f2.end());
    expected.insert(expected.end(), f3.begin(), f3.end());
    EXPECT_EQ(wire.written, expected);
    // Three frames for three packets show that the stray byte made no frame.
    EXPECT_EQ(wire.writeCalls.size(), 3u);
    // A frame of n data bytes is n + 5 bytes long.
    EXPECT_EQ(wire.writeCalls[0], 3u + 5u);
}

TEST_F(CobsStream, ReceivesAFrameAfterItsDelimiter) {
    wire.bytes({0x07, 0x06, 0x03, 0x03, 0x48, 0x20, 0x3E, 0x00});
    uint8_t byte;
    // Each of the eight reads consumes one wire byte, and none delivers anything before the
    // delimiter has arrived.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrNotReady) << i;
    Bytes out;
    // The five packet bytes then come out of the stream's buffer with the CRC stripped and no
    // further wire reads.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(qStream_Read(stream, &byte, 1), qErrNone);
        out.push_back(byte);
    }
    EXPECT_EQ(out, (Bytes{0x06, 0x03, 0x03, 0x48, 0x20}));
    // With the packet used up and the script empty, the transport's whenEmpty code comes through.
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrNotReady);
}

TEST_F(CobsStream, ReceiveTable) {
    Bytes zeros = sPacketBytes(0x04, {0x00, 0x00, 0x00, 0x00});
    Bytes data27 = sPacketBytes(0x02, Bytes(27, 0x5A));
    Bytes data28 = sPacketBytes(0x02, Bytes(28, 0x5A));
    // Flipping bit 0x40 of the CRC makes the frame fail its check.
    Bytes badCrc = sFrame(sPacketBytes(0x06, {0x01, 0x02}), 0x40);
    Bytes badLength = sFrame({0x06, 0x05, 0x01});  // length byte says 5, one data byte
    struct Case {
        const char* name;
        Bytes wireBytes;
        Bytes delivered;
        int packetErrors;
    } cases[] = {
        {"zero data bytes survive stuffing", sFrame(zeros), zeros, 0},
        {"27 data bytes fit the 31-byte frame", sFrame(data27), data27, 0},
        {"28 data bytes exceed it", sFrame(data28), {}, 1},
        {"bad CRC", badCrc, {}, 1},
        {"length byte disagrees", badLength, {}, 1},
        {"empty frames are skipped", {0x00, 0x00}, {}, 0},
        {"bad frame then good frame", [&] {
             Bytes both = badCrc;
             Bytes good = sFrame(sPacketBytes(0x04, {}));
             both.insert(both.end(), good.begin(), good.end());
             return both;
         }(),
         sPacketBytes(0x04, {}), 1},
    };
    // 28 data bytes give 31 raw bytes and 32 encoded bytes, one past the limit, while 27 give 30
    // raw bytes and 31 encoded, which are accepted.
    ASSERT_EQ(sFrame(data28).size(), 33u);  // 32 encoded bytes and the delimiter
    // All cases run on one stream in turn, so each one also shows that the decoder recovers after
    // the case before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wire.bytes(c.wireBytes);
        int packetErrors = 0;
        EXPECT_EQ(drain(&packetErrors), c.delivered);
        EXPECT_EQ(packetErrors, c.packetErrors);
    }
}

TEST_F(CobsStream, PassesOnALostLineButAbsorbsNotReady) {
    wire.code(qErrNotReady);
    wire.code(qErrConnection);
    uint8_t byte;
    // A not-ready result from the transport stays qErrNotReady, while qErrConnection is passed up
    // unchanged.
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrNotReady);
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrConnection);
}

TEST_F(CobsStream, WaitReturnsAtOnceWhileADecodedPacketIsPending) {
    wire.bytes(sFrame(sPacketBytes(0x04, {0x09})));
    // drain reads until the stream is empty, so this first frame is fully used before the real
    // check.
    drain();  // consumes everything, including the pending packet
    wire.bytes(sFrame(sPacketBytes(0x04, {0x09})));
    uint8_t byte;
    while (!wire.script.empty()) qStream_Read(stream, &byte, 1);
    uint64_t start = qTime_GetMonotonicMS();
    // ops has no wait callback, yet the wait must return at once because a decoded packet is
    // already buffered.
    EXPECT_EQ(qStream_WaitReadable(stream, 2000), qErrNone);
    EXPECT_LT(qTime_GetMonotonicMS() - start, 1000u);
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrNone);
    EXPECT_EQ(byte, 0x04);
}

TEST(CobsStreamCreate, RefusesNullOutOrTransport) {
    FakeTransport wire;
    // A null out pointer is refused.
    EXPECT_EQ(qStream_CreateCobsEncoding(&FakeTransport::readerOps, &wire, nullptr), qErrParam);
    qStream* earlier = wire.makeStream();
    qStream* stream = earlier;
    // A null ops table is refused, and *stream is reset to nullptr even though it held an earlier
    // stream.
    EXPECT_EQ(qStream_CreateCobsEncoding(nullptr, &wire, &stream), qErrParam);
    EXPECT_EQ(stream, nullptr);
    // The earlier stream is destroyed through its own copy of the pointer, since stream was
    // cleared.
    qStream_Destroy(&earlier);
}
