// Stream keys, stream packet decoding and the single-producer queue, without
// a module.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Kelmarion2/common/Link.h"
#include "Kelmarion2/common/LocklessQueue_internal.h"

using Dunvessa::LocklessQueue_SPSC;
using Dunvessa::Kelmarion::Link;

namespace {

// Wraps a packet built from data, for address 2 unless another is given, in a qPacketPtr; the
// tests check it for null before using it.
qPacketPtr makePacket(const std::vector<uint8_t>& data, uint8_t address = 2) {
    return qPacketPtr(qPacket_CreateWithData(address, data.size(), data.data()));
}

// A sample of a layout: command 3, option 27, index 0, timestamp
// 0x0102030405060708, the value in `valueBytes` big-endian bytes.
std::vector<uint8_t> sample(uint8_t layout, const std::vector<uint8_t>& value, int subindex = -1) {
    // Layout: command, option, an index byte with bit 0x40 set, then the layout byte, then an
    // optional subindex, eight timestamp bytes and a trailing 0. For example, sample(2, {0x12,
    // 0x34}) gives 3, 27, 0x40, 2, 1..8, 0x12, 0x34, 0, which is 15 bytes.
    std::vector<uint8_t> d = {3, 27, 0x40, layout};
    if (subindex >= 0) d.push_back(static_cast<uint8_t>(subindex));
    // The bytes 1 to 8, read big-endian, are the timestamp 0x0102030405060708 that every decoded
    // case expects.
    for (uint8_t b = 1; b <= 8; ++b) d.push_back(b);
    d.insert(d.end(), value.begin(), value.end());
    d.push_back(0);
    return d;
}

TEST(StreamKeys, ElementsRoundTripAndUnknownSelectorIsZero) {
    // The expected key puts one element in each byte: subindex 9 in bits 32 to 39, module 2,
    // command 3, option 27 (0x1B), and index 4 in the low byte.
    const uint64_t key = Link::createStreamKey(2, 3, 27, 4, 9);
    EXPECT_EQ(key, 0x0902031B04ull);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE), 2);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_COMMAND), 3);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION), 27);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX), 4);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX), 9);
    // A selector that names no element yields 0 rather than an error.
    EXPECT_EQ(Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(7)), 0);
    uint32_t high = 0, low = 0;
    // The upper and lower 32 bits of the timestamp come back separately, and null outputs are
    // still accepted.
    EXPECT_EQ(Link::getTimestampParts(0x0102030405060708ull, &high, &low), qErrNone);
    EXPECT_EQ(high, 0x01020304u);
    EXPECT_EQ(low, 0x05060708u);
    EXPECT_EQ(Link::getTimestampParts(1, nullptr, nullptr), qErrNone);
}

// One expectation row: the recognised type, whether it counts as a sample, what getStreamSample
// returns, and the value and subindex it must give on success.
struct DecodeCase {
    const char* what;
    std::vector<uint8_t> data;
    Link::STREAM_PACKET type;
    bool sample;
    qErr decode;
    uint32_t value;
    uint8_t subindex;
};

TEST(StreamPackets, RecognisedAndDecodedByLayout) {
    // Layouts 1 to 3 carry plain values and 5 to 7 add a subindex byte. A short payload keeps its
    // type but fails to decode, while option flags 0x40 or 0x80, a clear stream bit, too few bytes
    // or another command give no type.
    const std::vector<DecodeCase> cases = {
        {"u8", sample(1, {0xAB}), Link::STREAM_PACKET_U8, true, qErrNone, 0xAB, 0},
        {"u16", sample(2, {0x12, 0x34}), Link::STREAM_PACKET_U16, true, qErrNone, 0x1234, 0},
        {"u32", sample(3, {0xDE, 0xAD, 0xBE, 0xEF}), Link::STREAM_PACKET_U32, true, qErrNone, 0xDEADBEEF, 0},
        {"u8 sub", sample(5, {7}, 2), Link::STREAM_PACKET_U8_SUBINDEX, true, qErrNone, 7, 2},
        {"u16 sub", sample(6, {0xBE, 0xEF}, 3), Link::STREAM_PACKET_U16_SUBINDEX, true, qErrNone, 0xBEEF, 3},
        {"u32 sub", sample(7, {0, 0, 1, 0}, 1), Link::STREAM_PACKET_U32_SUBINDEX, true, qErrNone, 256, 1},
        // a u32 layout that carries only two value bytes: a short payload
        {"short u32", sample(3, {1, 2}), Link::STREAM_PACKET_U32, false, qErrPacket, 0, 0},
        {"bytes", {3, 27, 0x40, 9, 9, 9, 0x81}, Link::STREAM_PACKET_BYTES, false, qErrSize, 0, 0},
        {"layout 0", sample(0, {1}), Link::STREAM_PACKET_NONE, false, qErrPacket, 0, 0},
        {"layout 8", sample(8, {1}), Link::STREAM_PACKET_NONE, false, qErrPacket, 0, 0},
        {"get flag in option", {3, 27 | 0x40, 0x40, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, Link::STREAM_PACKET_NONE,
         false, qErrPacket, 0, 0},
        {"set flag in option", {3, 27 | 0x80, 0x40, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, Link::STREAM_PACKET_NONE,
         false, qErrPacket, 0, 0},
        {"index without stream bit", {3, 27, 0x00, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, Link::STREAM_PACKET_NONE,
         false, qErrPacket, 0, 0},
        {"four data bytes", {3, 27, 0x40, 1}, Link::STREAM_PACKET_NONE, false, qErrPacket, 0, 0},
        {"not a UEI command", {73, 27, 0x40, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, Link::STREAM_PACKET_NONE, false,
         qErrPacket, 0, 0},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        qPacketPtr p = makePacket(c.data);
        ASSERT_TRUE(p);
        EXPECT_EQ(Link::getStreamPacketType(p.get()), c.type);
        EXPECT_EQ(Link::isStreamPacket(p.get()), c.type != Link::STREAM_PACKET_NONE);
        EXPECT_EQ(Link::isStreamSample(p.get()), c.sample);
        EXPECT_EQ(Link::isSubindexType(p.get()), Link::isSubindexType(c.type));
        uint64_t timestamp = 0;
        // The outputs are preset to values no case expects, so an output the decoder never writes
        // shows up as a mismatch.
        uint32_t value = 0xFFFFFFFF;
        uint8_t subindex = 0xFF;
        EXPECT_EQ(Link::getStreamSample(p.get(), &timestamp, &value, &subindex), c.decode);
        if (c.decode == qErrNone) {
            EXPECT_EQ(timestamp, 0x0102030405060708ull);
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(subindex, c.subindex);
            EXPECT_EQ(Link::getStreamSample(p.get(), nullptr, nullptr, nullptr), qErrNone);
        }
    }
    EXPECT_FALSE(Link::isStreamPacket(nullptr));
    EXPECT_EQ(Link::getStreamSample(nullptr, nullptr, nullptr, nullptr), qErrPacket);
}

TEST(StreamQueue, HoldsOneItemFewerThanItsSlots) {
    // With 500 slots, 499 pushes succeed and the 500th fails.
    LocklessQueue_SPSC<int> queue(500);
    for (int i = 0; i < 499; ++i) ASSERT_TRUE(queue.push(i)) << i;
    EXPECT_FALSE(queue.push(499));
    int out = -1;
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out, 0);
    // Once one item has been popped, the push succeeds, and the pops then return 1 to 499 in order
    // before the queue reads empty.
    EXPECT_TRUE(queue.push(499));  // wraps round the ring
    for (int i = 1; i < 500; ++i) {
        ASSERT_TRUE(queue.pop(out));
        EXPECT_EQ(out, i);
    }
    EXPECT_FALSE(queue.pop(out));
}

TEST(StreamQueue, OneProducerOneConsumerKeepOrder) {
    // The small ring keeps the producer running into a full queue, so both the full and the empty
    // paths are taken many times.
    LocklessQueue_SPSC<uint32_t> queue(16);
    const uint32_t total = 20000;
    std::thread producer([&] {
        for (uint32_t i = 0; i < total;) {
            if (queue.push(i)) ++i;
            else std::this_thread::yield();
        }
    });
    uint32_t expected = 0;
    // Order errors are counted rather than asserted inside the loop, because an early return would
    // destroy the producer thread while it is still joinable, which calls std::terminate.
    uint32_t outOfOrder = 0;
    while (expected < total) {
        uint32_t v;
        if (queue.pop(v)) {
            if (v != expected) ++outOfOrder;
            ++expected;
        } else {
            std::this_thread::yield();
        }
    }
    // The producer is joined before checking, once all 20000 values have been popped.
    producer.join();
    EXPECT_EQ(outOfOrder, 0u);
}

}  // namespace
