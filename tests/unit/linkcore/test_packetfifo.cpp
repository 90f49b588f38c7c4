// Packet FIFOs: order, filters, bounded waits, overflow, draining, destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "Kelmarion2/common/packetfifo_internal.h"
#include "Kelmarion2/common/qPlatform.h"

namespace {
struct OwnedFifo {
    // qPacketFifo_Destroy zeroes the id, so the destructor skips a FIFO that the test has already
    // destroyed.
    qPacketFifoId id = qPacketFifo_Create();
    ~OwnedFifo() {
        if (id != 0) qPacketFifo_Destroy(&id);
    }
};

qErr sPut(qPacketFifoId id, uint8_t address, uint8_t tag) {
    qPacket* packet = qPacket_CreateWithData(address, 1, &tag);
    // Put stores a copy (see PutCopiesAndRefusesBadInput), so the local packet is freed whatever
    // Put returned.
    qErr err = qPacketFifo_Put(id, packet);
    qPacket_Destroy(&packet);
    return err;
}

// The tag of a taken packet (its data byte 0), -1 for none; frees it.
int sTag(qPacket* packet) {
    if (packet == nullptr) return -1;
    int tag = packet->data[0];
    qPacket_Destroy(&packet);
    return tag;
}

// reference points at a single uint8_t tag, which is compared with data byte 0.
bool sTagIs(const qPacket* packet, const void* reference) {
    return packet->data[0] == *static_cast<const uint8_t*>(reference);
}

struct CountingFilter {
    // Atomic because the filter may run on a waiting thread while the test reads the count.
    std::atomic<int> asked{0};
    // 0xFF matches none of the tags these tests put, unless a test sets it.
    uint8_t wanted = 0xFF;
    static bool check(const qPacket* packet, const void* reference) {
        // The filter gets a const pointer; the const_cast lets it bump the counter.
        auto* self = const_cast<CountingFilter*>(static_cast<const CountingFilter*>(reference));
        self->asked++;
        return packet->data[0] == self->wanted;
    }
};
}  // namespace

TEST(PacketFifo, IdsAreConsecutiveAndNeverZero) {
    qPacketFifoId a = qPacketFifo_Create();
    qPacketFifoId b = qPacketFifo_Create();
    EXPECT_NE(a, 0u);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(qPacketFifo_Destroy(&a), qErrNone);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(qPacketFifo_Destroy(&b), qErrNone);
}

TEST(PacketFifo, OrderAndFilteredTakes) {
    OwnedFifo fifo;
    // An empty FIFO yields null from both a plain take and a zero-timeout await.
    EXPECT_EQ(qPacketFifo_Get(fifo.id), nullptr);
    EXPECT_EQ(qPacketFifo_Await(fifo.id, 0), nullptr);
    for (uint8_t tag : {'A', 'B', 'C'}) ASSERT_EQ(sPut(fifo.id, 4, tag), qErrNone);
    EXPECT_EQ(qPacketFifo_GetLength(fifo.id), 3u);
    uint8_t wanted = 'B';
    // GetFirst removes only the first match, so a second call with the same filter finds nothing.
    EXPECT_EQ(sTag(qPacketFifo_GetFirst(fifo.id, sTagIs, &wanted)), 'B');
    EXPECT_EQ(sTag(qPacketFifo_GetFirst(fifo.id, sTagIs, &wanted)), -1);
    EXPECT_EQ(sTag(qPacketFifo_Get(fifo.id)), 'A');
    // An await with a packet already queued returns it at once.
    EXPECT_EQ(sTag(qPacketFifo_Await(fifo.id, 10)), 'C');
    EXPECT_EQ(qPacketFifo_GetLength(fifo.id), 0u);
}

// A batch take: the oldest packets in order, as many as the capacity and the
// byte limit allow (packets of 3 wire bytes: the limit is checked before each
// packet, so the last one may pass it), the rest left queued in order.
TEST(PacketFifo, TakeBatchTakesTheOldestWithinCapacityAndByteLimit) {
    struct Case {
        size_t capacity;
        size_t byteLimit;
        size_t taken;
    };
    // Each packet is 3 wire bytes, and taking goes on while the bytes taken so far are within the
    // limit. For limit 5: 0 and then 3 pass, 6 stops, so 2 are taken; for limit 6, 6 still passes,
    // so 3; for limit 0, only the first.
    for (const Case& c : {Case{10, SIZE_MAX, 5}, Case{2, SIZE_MAX, 2}, Case{10, 0, 1}, Case{10, 5, 2},
                          Case{10, 6, 3}, Case{0, SIZE_MAX, 0}}) {
        SCOPED_TRACE(testing::Message() << c.capacity << " " << c.byteLimit);
        OwnedFifo fifo;
        for (uint8_t tag = 0; tag < 5; ++tag) ASSERT_EQ(sPut(fifo.id, 4, tag), qErrNone);
        qPacket* batch[10] = {};
        ASSERT_EQ(qPacketFifo_TakeBatch(fifo.id, batch, c.capacity, c.byteLimit), c.taken);
        for (size_t i = 0; i < c.taken; ++i) EXPECT_EQ(sTag(batch[i]), static_cast<int>(i));
        EXPECT_EQ(qPacketFifo_GetLength(fifo.id), 5 - c.taken);
        for (size_t tag = c.taken; tag < 5; ++tag) EXPECT_EQ(sTag(qPacketFifo_Get(fifo.id)), static_cast<int>(tag));
    }
    qPacket* batch[1];
    // Id 0 or a null batch array takes nothing and leaves the queue as it was.
    EXPECT_EQ(qPacketFifo_TakeBatch(0, batch, 1, SIZE_MAX), 0u);
    OwnedFifo fifo;
    ASSERT_EQ(sPut(fifo.id, 4, 1), qErrNone);
    EXPECT_EQ(qPacketFifo_TakeBatch(fifo.id, nullptr, 1, SIZE_MAX), 0u);
    EXPECT_EQ(qPacketFifo_GetLength(fifo.id), 1u);
}

TEST(PacketFifo, PutCopiesAndRefusesBadInput) {
    OwnedFifo fifo;
    // A packet with no data bytes is accepted.
    qPacket* packet = qPacket_CreateWithData(6, 0, reinterpret_cast<const uint8_t*>(""));
    ASSERT_EQ(qPacketFifo_Put(fifo.id, packet), qErrNone);
    packet->address = 8;  // the queued copy is unaffected
    qPacket* taken = qPacketFifo_Get(fifo.id);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->address, 6);
    EXPECT_NE(taken, packet);
    qPacket_Destroy(&taken);

    qPacket notAPacket = *packet;
    // A copy with its magic cleared is refused, so Put checks the magic field and not just the
    // pointer.
    notAPacket.magic = 0;
    EXPECT_EQ(qPacketFifo_Put(fifo.id, &notAPacket), qErrParam);
    EXPECT_EQ(qPacketFifo_Put(fifo.id, nullptr), qErrParam);
    EXPECT_EQ(qPacketFifo_GetLength(fifo.id), 0u);
    EXPECT_EQ(qPacketFifo_Put(0, packet), qErrParam);
    qPacket_Destroy(&packet);
}

TEST(PacketFifo, AwaitFirstWakesOnAMatchAndLeavesOthersInOrder) {
    OwnedFifo fifo;
    CountingFilter filter;
    filter.wanted = 'M';
    std::atomic<int> got{-2};
    // The waiter blocks until a packet that matches 'M' arrives; the two packets put before it do
    // not match.
    std::thread waiter([&] { got = sTag(qPacketFifo_AwaitFirst(fifo.id, CountingFilter::check, &filter, 5000)); });
    ASSERT_EQ(sPut(fifo.id, 4, 'x'), qErrNone);
    ASSERT_EQ(sPut(fifo.id, 4, 'y'), qErrNone);
    ASSERT_EQ(sPut(fifo.id, 4, 'M'), qErrNone);
    waiter.join();
    EXPECT_EQ(got, 'M');
    EXPECT_LE(filter.asked, 3);  // each packet asked at most once during the wait
    // The packets that did not match stay queued in their original order.
    EXPECT_EQ(sTag(qPacketFifo_Get(fifo.id)), 'x');
    EXPECT_EQ(sTag(qPacketFifo_Get(fifo.id)), 'y');
}

TEST(PacketFifo, AwaitFirstTimesOutAskingEachPacketOnce) {
    OwnedFifo fifo;
    // Three packets are queued before the wait and two more arrive during it; none match the
    // default 0xFF.
    for (uint8_t tag : {1, 2, 3}) sPut(fifo.id, 4, tag);
    CountingFilter filter;
    std::thread producer([&] {
        for (uint8_t tag : {4, 5}) sPut(fifo.id, 4, tag);
    });
    uint64_t start = qTime_GetMonotonicMS();
    EXPECT_EQ(qPacketFifo_AwaitFirst(fifo.id, CountingFilter::check, &filter, 150), nullptr);
    uint64_t waited = qTime_GetMonotonicMS() - start;
    producer.join();
    EXPECT_GE(waited, 140u);
    EXPECT_LT(waited, 2000u);
    // Five calls for five packets: the queued ones are asked once at the start and each arrival
    // once, with no rescan on wakeups.
    EXPECT_EQ(filter.asked, 5);
    EXPECT_EQ(qPacketFifo_GetLength(fifo.id), 5u);
}

TEST(PacketFifo, OverflowDiscardsTheWholeQueue) {
    OwnedFifo fifo;
    for (int i = 0; i < qPACKETFIFO_CAPACITY; ++i) ASSERT_EQ(sPut(fifo.id, 4, static_cast<uint8_t>(i)), qErrNone);
    // qPACKETFIFO_CAPACITY is 1000 here.
    EXPECT_EQ(qPacketFifo_GetLength(fifo.id), 1000u);
    // A put into the full queue still returns qErrNone but empties the queue, the new packet
    // included.
    EXPECT_EQ(sPut(fifo.id, 4, 0xAA), qErrNone);
    EXPECT_EQ(qPacketFifo_GetLength(fifo.id), 0u);
    ASSERT_EQ(sPut(fifo.id, 4, 0xBB), qErrNone);
    EXPECT_EQ(qPacketFifo_GetLength(fifo.id), 1u);
    // A filtered waiter that starts now sees only the packet after the overflow.
    CountingFilter filter;
    filter.wanted = 0xBB;
    // A zero timeout with a match present returns it, and one filter call shows that the discarded
    // packets are gone.
    EXPECT_EQ(sTag(qPacketFifo_AwaitFirst(fifo.id, CountingFilter::check, &filter, 0)), 0xBB);
    EXPECT_EQ(filter.asked, 1);
}

TEST(PacketFifo, DrainRemovesSelectedPackets) {
    OwnedFifo fifo;
    for (uint8_t tag : {1, 2, 1, 3, 1, 4, 5}) sPut(fifo.id, 4, tag);
    uint8_t one = 1;
    // Three packets tagged 1 are removed and counted; 2, 3, 4 and 5 stay in order.
    EXPECT_EQ(qPacketFifo_DrainPackets(fifo.id, sTagIs, &one), 3u);
    EXPECT_EQ(sTag(qPacketFifo_Get(fifo.id)), 2);
    // A null filter removes everything left, here 3, 4 and 5 after 2 was taken.
    EXPECT_EQ(qPacketFifo_DrainPackets(fifo.id, nullptr, nullptr), 3u);
    EXPECT_EQ(qPacketFifo_GetLength(fifo.id), 0u);
    EXPECT_EQ(qPacketFifo_DrainPackets(0, nullptr, nullptr), 0u);
}

TEST(PacketFifo, DestroyWakesWaitersAndForgetsTheId) {
    qPacketFifoId id = qPacketFifo_Create();
    // Destroy zeroes id, so kept holds the old value for the checks after it.
    const qPacketFifoId kept = id;
    // The condition runs under the FIFO's lock just before the waiter blocks,
    // so once it has run, the destroy below finds the waiter waiting.
    std::atomic<bool> entered{false};
    // The condition sets the flag and returns true, so the waiter goes on to block.
    auto markEntered = [](const void* reference) {
        static_cast<std::atomic<bool>*>(const_cast<void*>(reference))->store(true);
        return true;
    };
    std::atomic<int> got{-2};
    std::thread waiter([&] { got = sTag(qPacketFifo_AwaitFirstWhile(kept, nullptr, nullptr, 10000, markEntered, &entered)); });
    // A bounded spin until the waiter has run its condition, at most 5 s.
    for (uint64_t limit = qTime_GetMonotonicMS() + 5000; !entered && qTime_GetMonotonicMS() < limit;) std::this_thread::yield();
    EXPECT_TRUE(entered);
    uint64_t start = qTime_GetMonotonicMS();
    ASSERT_EQ(qPacketFifo_Destroy(&id), qErrNone);
    waiter.join();
    EXPECT_LT(qTime_GetMonotonicMS() - start, 2000u);
    // The woken waiter gets null, well before its 10 s timeout.
    EXPECT_EQ(got, -1);
    EXPECT_EQ(id, 0u);
    // Once destroyed, the id is unknown: length 0, Put refused, and a second destroy reports
    // qErrNotFound and leaves the id as it was.
    EXPECT_EQ(qPacketFifo_GetLength(kept), 0u);
    EXPECT_EQ(sPut(kept, 4, 1), qErrParam);
    qPacketFifoId again = kept;
    EXPECT_EQ(qPacketFifo_Destroy(&again), qErrNotFound);
    EXPECT_EQ(again, kept);
    EXPECT_EQ(qPacketFifo_Destroy(nullptr), qErrParam);
}

TEST(PacketFifo, AwaitWhileEndsWhenTheConditionTurnsFalse) {
    OwnedFifo fifo;
    std::atomic<bool> linkUp{true};
    // The wait goes on only while this returns true.
    auto keepWaiting = [](const void* reference) { return static_cast<const std::atomic<bool>*>(reference)->load(); };
    std::atomic<uint64_t> waited{0};
    std::thread waiter([&] {
        uint64_t start = qTime_GetMonotonicMS();
        EXPECT_EQ(qPacketFifo_AwaitFirstWhile(fifo.id, nullptr, nullptr, 10000, keepWaiting, &linkUp), nullptr);
        waited = qTime_GetMonotonicMS() - start;
    });
    // The flag is cleared before Wake, so the woken waiter checks the condition, finds it false
    // and returns null.
    linkUp = false;
    ASSERT_EQ(qPacketFifo_Wake(fifo.id), qErrNone);
    waiter.join();
    EXPECT_LT(waited, 2000u);
    // A packet already queued is still returned.
    sPut(fifo.id, 4, 7);
    // Even with the condition false, a packet already queued is returned.
    EXPECT_EQ(sTag(qPacketFifo_AwaitFirstWhile(fifo.id, nullptr, nullptr, 10, keepWaiting, &linkUp)), 7);
    EXPECT_EQ(qPacketFifo_Wake(0), qErrParam);
}

TEST(PacketFifo, ManyProducersAndConsumersLoseNothing) {
    OwnedFifo fifo;
    constexpr int kPerProducer = 200;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 3; ++p)
        threads.emplace_back([&, p] {
            // Each producer uses its own address (2, 4 or 6); the tags are all 0.
            for (int i = 0; i < kPerProducer; ++i) sPut(fifo.id, static_cast<uint8_t>(2 + 2 * p), 0);
        });
    for (int c = 0; c < 3; ++c)
        threads.emplace_back([&] {
            // Consumers take with 50 ms awaits until all 600 packets are counted; the bounded
            // await lets them check the total again when the queue is empty.
            while (taken < 3 * kPerProducer) {
                qPacket* packet = qPacketFifo_Await(fifo.id, 50);
                if (packet != nullptr) {
                    taken++;
                    qPacket_Destroy(&packet);
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken, 3 * kPerProducer);
}
