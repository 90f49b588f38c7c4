// The link engine over an in-test transport: a scripted "module" whose bytes
// the test controls exactly, and whose writes the test sees one call at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Kelmarion2/common/qLink.h"
#include "Kelmarion2/common/qLinkManager_internal.h"
#include "tests/unit/engine/sim_harness.h"

using enginetest::eventually;
using enginetest::nowMs;
using Bytes = std::vector<uint8_t>;

namespace {

// A transport whose reads come from a queue and whose writes are recorded.
// With `syncAddresses` set it answers every sync request (0xAD, 0) with
// (address, 0), taking the addresses in turn.
struct FakeModule {
    std::mutex m;
    std::condition_variable cv;
    std::deque<uint8_t> inbound;
    std::vector<Bytes> writes;
    qErr readFailure = qErrNone;
    std::vector<uint8_t> syncAddresses;
    size_t nextSync = 0;
    bool gate = false;      // writes block while set
    bool inWrite = false;   // a write is blocked on the gate
    size_t failingWrite = SIZE_MAX;  // this write call (0 = the first) fails, its bytes lost
    size_t writeCalls = 0;

    void feed(const Bytes& bytes) {
        std::lock_guard<std::mutex> g(m);
        inbound.insert(inbound.end(), bytes.begin(), bytes.end());
    }
    void failReads(qErr err) {
        std::lock_guard<std::mutex> g(m);
        readFailure = err;
    }
    void setGate(bool on) {
        {
            std::lock_guard<std::mutex> g(m);
            gate = on;
        }
        cv.notify_all();
    }
    // Waits (bounded) until the predicate over the writes holds.
    bool waitWrites(const std::function<bool(const std::vector<Bytes>&)>& predicate, int timeoutMs = 3000) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return predicate(writes); });
    }
    size_t countWrites(const Bytes& bytes) {
        std::lock_guard<std::mutex> g(m);
        size_t n = 0;
        for (const auto& w : writes) n += w == bytes;
        return n;
    }
    std::vector<Bytes> snapshot() {
        std::lock_guard<std::mutex> g(m);
        return writes;
    }

    static qErr get(uint8_t* byte, void* reference) {
        auto* self = static_cast<FakeModule*>(reference);
        std::lock_guard<std::mutex> g(self->m);
        if (self->readFailure != qErrNone) return self->readFailure;
        if (self->inbound.empty()) return qErrNotReady;
        *byte = self->inbound.front();
        self->inbound.pop_front();
        return qErrNone;
    }
    static qErr write(const uint8_t* bytes, size_t length, void* reference) {
        auto* self = static_cast<FakeModule*>(reference);
        std::unique_lock<std::mutex> lock(self->m);
        self->inWrite = true;
        self->cv.notify_all();
        self->cv.wait(lock, [self] { return !self->gate; });
        self->inWrite = false;
        if (self->writeCalls++ == self->failingWrite) {
            self->cv.notify_all();
            return qErrConnection;
        }
        Bytes w(bytes, bytes + length);
        if (w == Bytes{0xAD, 0x00} && !self->syncAddresses.empty()) {
            uint8_t a = self->syncAddresses[self->nextSync++ % self->syncAddresses.size()];
            self->inbound.push_back(a);
            self->inbound.push_back(0);
        }
        self->writes.push_back(std::move(w));
        self->cv.notify_all();
        return qErrNone;
    }
    static qErr put(uint8_t byte, void* reference) {
        return write(&byte, 1, reference);
    }
    static qErr remove(void*) {
        return qErrNone;
    }
    static constexpr qStreamOps ops = {
        .get = get,
        .put = put,
        .write = write,
        .wait = nullptr,
        .close = remove,
        .waitAlongsideReads = false,
    };
};

const Bytes kRouteOn = {0xAF, 0x01, 0x01};
const Bytes kRouteOff = {0xAF, 0x01, 0x00};
const Bytes kSyncRequest = {0xAD, 0x00};

qPacket* makePacket(const Bytes& wire) {
    return qPacket_CreateWithData(wire[0], wire.size() - 2, wire.data() + 2);
}

Bytes wireOf(const qPacket* p) {
    Bytes b(kPacketMaxBytes);
    size_t n = 0;
    qPacket_GetBytes(p, b.data(), b.size(), &n);
    b.resize(n);
    return b;
}

class EngineStream : public ::testing::Test {
protected:
    FakeModule fake;
    int32_t id = 0;

    void open(std::vector<uint8_t> syncAddresses = {4}) {
        fake.syncAddresses = std::move(syncAddresses);
        qStream* stream = qStream_Create(&FakeModule::ops, &fake);
        ASSERT_NE(stream, nullptr);
        id = qLink_Create(stream);
        ASSERT_NE(id, 0);
    }
    void TearDown() override {
        fake.setGate(false);
        if (id != 0) {
            EXPECT_EQ(qLink_Destroy(&id), qErrNone);
        }
    }
    // Puts a packet and waits until its bytes were written.
    void sendAndSee(const Bytes& wire) {
        qPacket* p = makePacket(wire);
        ASSERT_EQ(qLink_PutPacket(id, p), qErrNone);
        qPacket_Destroy(&p);
        ASSERT_TRUE(fake.waitWrites([&](const std::vector<Bytes>& w) {
            for (const auto& x : w) if (x == wire) return true;
            return false;
        }));
    }
};

TEST_F(EngineStream, StartSendsRouteOnFirstAndDestroySendsRouteOffLast) {
    open();
    sendAndSee({0x04, 0x01, 0x17});
    int32_t copy = id;
    ASSERT_EQ(qLink_Destroy(&copy), qErrNone);
    EXPECT_EQ(copy, 0);
    id = 0;
    auto writes = fake.snapshot();
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes.front(), kRouteOn);
    EXPECT_EQ(writes[1], (Bytes{0x04, 0x01, 0x17}));
    EXPECT_EQ(writes.back(), kRouteOff);
    EXPECT_EQ(qLink_GetStatus(copy), INVALID_LINK);
}

// Two consecutive answers from the same address bring the link in step; the
// answers to the remaining requests are drained. Answers that alternate
// between two addresses never do, and the requests keep being re-sent.
TEST_F(EngineStream, SyncNeedsTwoAnswersFromOneAddress) {
    struct Case {
        std::vector<uint8_t> addresses;
        qErr result;
    };
    for (const Case& c : {Case{{4}, qErrNone}, Case{{4, 6}, qErrNotReady}}) {
        SCOPED_TRACE(c.addresses.size());
        open(c.addresses);
        int64_t start = nowMs();
        EXPECT_EQ(qLink_Sync(id), c.result);
        EXPECT_LT(nowMs() - start, 3000);
        if (c.result == qErrNone) {
            EXPECT_EQ(qLink_GetStatus(id), RUNNING);
            // Requests still queued once the link is in step are dropped.
            EXPECT_GE(fake.countWrites(kSyncRequest), 2u);
            EXPECT_LE(fake.countWrites(kSyncRequest), 6u);
            EXPECT_EQ(qLink_GetPacket(id), nullptr) << "left-over sync answers are drained";
        } else {
            EXPECT_EQ(qLink_GetStatus(id), SYNCING);
            EXPECT_GT(fake.countWrites(kSyncRequest), 6u) << "requests are re-sent";
        }
        EXPECT_EQ(qLink_Destroy(&id), qErrNone);
        fake.writes.clear();
        fake.inbound.clear();
        fake.nextSync = 0;
    }
}

TEST_F(EngineStream, HeartbeatsAreAnsweredNotDelivered) {
    struct Case {
        Bytes heartbeat;
        Bytes answer;
    };
    open();
    ASSERT_EQ(qLink_Sync(id), qErrNone);
    for (const Case& c : {Case{{4, 2, 0, 1}, {4, 2, 0, 3}}, Case{{4, 2, 0, 0}, {4, 2, 0, 2}},
                          Case{{8, 2, 0, 0}, {8, 2, 0, 2}}}) {
        fake.feed(c.heartbeat);
        EXPECT_TRUE(fake.waitWrites([&](const std::vector<Bytes>& w) { return !w.empty() && w.back() == c.answer; }));
    }
    // A packet of the same length whose data byte 0 is not 0 is an ordinary packet.
    fake.feed({4, 2, 1, 1});
    qPacket* p = qLink_AwaitPacket(id, 2000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(wireOf(p), (Bytes{4, 2, 1, 1}));
    qPacket_Destroy(&p);
    EXPECT_EQ(qLink_GetPacket(id), nullptr) << "no heartbeat reached the in FIFO";
}

TEST_F(EngineStream, UserFilterSeesPacketsFirstAndCanSwallowHeartbeats) {
    open();
    ASSERT_EQ(qLink_Sync(id), qErrNone);
    std::atomic<int> seen{0};
    auto swallow = [](const qPacket*, void* reference) {
        static_cast<std::atomic<int>*>(reference)->fetch_add(1);
        return true;
    };
    ASSERT_EQ(qLink_InstallUserPacketFilter(id, swallow, &seen), qErrNone);
    fake.feed({4, 2, 0, 1});
    fake.feed({4, 1, 0x42});
    ASSERT_TRUE(eventually([&] { return seen.load() == 2; }));
    ASSERT_EQ(qLink_InstallUserPacketFilter(id, nullptr, nullptr), qErrNone);
    // The out FIFO is first in, first out: once this answer is written, an
    // answer to the swallowed heartbeat would have been written before it.
    fake.feed({4, 2, 0, 0});
    ASSERT_TRUE(fake.waitWrites([](const std::vector<Bytes>& w) { return !w.empty() && w.back() == Bytes{4, 2, 0, 2}; }));
    EXPECT_EQ(fake.countWrites({4, 2, 0, 3}), 0u);
    EXPECT_EQ(qLink_GetPacket(id), nullptr);
}

TEST_F(EngineStream, OddAddressRestartsSynchronisation) {
    open();
    ASSERT_EQ(qLink_Sync(id), qErrNone);
    size_t before = fake.countWrites(kSyncRequest);
    // A complete packet, then a packet from an odd address.
    fake.feed({4, 1, 0x33, 5, 1, 0x44});
    qPacket* p = qLink_AwaitPacket(id, 2000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(wireOf(p), (Bytes{4, 1, 0x33}));
    qPacket_Destroy(&p);
    ASSERT_TRUE(eventually([&] { return fake.countWrites(kSyncRequest) >= before + 6; }));
    // The fake answers the new requests, so the link comes back in step.
    ASSERT_TRUE(eventually([&] { return qLink_GetStatus(id) == RUNNING; }));
    fake.feed({4, 1, 0x55});
    // Left-over sync answers arrive as zero-length packets before this one;
    // nothing of the odd-address packet is delivered.
    for (p = qLink_AwaitPacket(id, 2000); p != nullptr && p->dataSize == 0; p = qLink_AwaitPacket(id, 2000)) {
        qPacket_Destroy(&p);
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(wireOf(p), (Bytes{4, 1, 0x55}));
    qPacket_Destroy(&p);
}

// A read failure ends waits at once and keeps the link out of RUNNING until
// the transport delivers again, which re-sends the sync requests.
TEST_F(EngineStream, ReadFailureEndsWaitsAndResynchronises) {
    open();
    ASSERT_EQ(qLink_Sync(id), qErrNone);
    std::atomic<int64_t> waited{-1};
    std::thread waiter([&] {
        int64_t start = nowMs();
        qPacket* p = qLink_AwaitFirst(id, nullptr, nullptr, 10000);
        waited = nowMs() - start;
        if (p != nullptr) qPacket_Destroy(&p);
    });
    size_t before = fake.countWrites(kSyncRequest);
    fake.failReads(qErrConnection);
    waiter.join();
    EXPECT_GE(waited.load(), 0);
    EXPECT_LT(waited.load(), 1000);
    EXPECT_EQ(qLink_GetStatus(id), IO_ERROR);
    int64_t start = nowMs();
    EXPECT_EQ(qLink_AwaitFirst(id, nullptr, nullptr, 5000), nullptr);
    EXPECT_LT(nowMs() - start, 100) << "a link that is not RUNNING answers at once";
    fake.failReads(qErrNone);
    ASSERT_TRUE(eventually([&] { return fake.countWrites(kSyncRequest) >= before + 6; }));
    ASSERT_TRUE(eventually([&] { return qLink_GetStatus(id) == RUNNING; }));
}

// Pooled packets that are all queued while the writer is busy go out as
// writes of at most 4096 bytes: 136 packets of 30 bytes, then the other 64.
TEST_F(EngineStream, PooledPacketsFillWritesUpTo4080Bytes) {
    open();
    ASSERT_TRUE(fake.waitWrites([](const std::vector<Bytes>& w) { return !w.empty(); }));  // route on
    ASSERT_EQ(qLink_EnablePooledPackets(id, true), qErrNone);
    fake.setGate(true);
    // The out-pipe takes this one and blocks writing it.
    qPacket* first = makePacket({4, 1, 0x01});
    ASSERT_EQ(qLink_PutPacket(id, first), qErrNone);
    qPacket_Destroy(&first);
    {
        std::unique_lock<std::mutex> lock(fake.m);
        ASSERT_TRUE(fake.cv.wait_for(lock, std::chrono::seconds(3), [&] { return fake.inWrite; }));
    }
    Bytes full(30, 0x11);
    full[0] = 4;
    full[1] = 28;
    qPacket* p = makePacket(full);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(qLink_PutPacket(id, p), qErrNone);
    qPacket_Destroy(&p);
    fake.setGate(false);
    ASSERT_TRUE(fake.waitWrites([](const std::vector<Bytes>& w) {
        size_t total = 0;
        for (const auto& x : w) if (x.size() > 30) total += x.size();
        return total == 200 * 30;
    }));
    std::vector<size_t> sizes;
    for (const auto& w : fake.snapshot()) sizes.push_back(w.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 136 * 30, 64 * 30}));
}

// A burst queued behind a busy writer leaves in order, every packet once: in
// writes of up to 4080 bytes when pooled, one write per packet when not. A
// write that fails (the line dropped) loses its own packets only; the packets
// after it still go out, and none is written twice.
TEST_F(EngineStream, BurstBehindABusyWriterLeavesInOrderOnceEvenWhenAWriteFails) {
    struct Case {
        bool pooled;
        size_t failingBatchWrite;  // among the burst's writes
        size_t lostFirst, lostCount;
    };
    constexpr size_t kBurst = 300;
    for (const Case& c : {Case{true, 1, 136, 136}, Case{false, 7, 7, 1}, Case{true, SIZE_MAX, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << "pooled " << c.pooled << ", failing write " << c.failingBatchWrite);
        open();
        ASSERT_TRUE(fake.waitWrites([](const std::vector<Bytes>& w) { return !w.empty(); }));  // route on
        ASSERT_EQ(qLink_EnablePooledPackets(id, true), qErrNone);
        fake.setGate(true);
        qPacket* first = makePacket({4, 1, 0x01});
        ASSERT_EQ(qLink_PutPacket(id, first), qErrNone);  // the out-pipe blocks writing it
        qPacket_Destroy(&first);
        size_t burstStart = 0;
        {
            std::unique_lock<std::mutex> lock(fake.m);
            ASSERT_TRUE(fake.cv.wait_for(lock, std::chrono::seconds(3), [&] { return fake.inWrite; }));
            burstStart = fake.writes.size() + 1;
            // writeCalls does not count the write blocked on the gate yet.
            fake.failingWrite = c.failingBatchWrite == SIZE_MAX ? SIZE_MAX : fake.writeCalls + 1 + c.failingBatchWrite;
        }
        ASSERT_EQ(qLink_EnablePooledPackets(id, c.pooled), qErrNone);
        for (size_t i = 0; i < kBurst; ++i) {
            Bytes wire(30, 0x5A);
            wire[0] = 4;
            wire[1] = 28;
            wire[2] = static_cast<uint8_t>(i >> 8);
            wire[3] = static_cast<uint8_t>(i);
            qPacket* p = makePacket(wire);
            ASSERT_EQ(qLink_PutPacket(id, p), qErrNone);
            qPacket_Destroy(&p);
        }
        fake.setGate(false);
        const size_t expected = (kBurst - c.lostCount) * 30;
        auto burstBytes = [&](const std::vector<Bytes>& w) {
            size_t total = 0;
            for (size_t i = burstStart; i < w.size(); ++i) total += w[i].size();
            return total;
        };
        ASSERT_TRUE(fake.waitWrites([&](const std::vector<Bytes>& w) { return burstBytes(w) >= expected; }));
        std::vector<Bytes> w = fake.snapshot();
        EXPECT_EQ(burstBytes(w), expected) << "nothing written twice";
        std::vector<size_t> sequence;
        for (size_t i = burstStart; i < w.size(); ++i) {
            EXPECT_LE(w[i].size(), c.pooled ? 136u * 30 : 30u);
            for (size_t at = 0; at + 30 <= w[i].size(); at += 30) sequence.push_back(w[i][at + 2] << 8 | w[i][at + 3]);
        }
        std::vector<size_t> wanted;
        for (size_t i = 0; i < kBurst; ++i)
            if (i < c.lostFirst || i >= c.lostFirst + c.lostCount) wanted.push_back(i);
        EXPECT_EQ(sequence, wanted);
        ASSERT_EQ(qLink_Destroy(&id), qErrNone);
        fake.writes.clear();
        fake.inbound.clear();
        fake.nextSync = 0;
        fake.failingWrite = SIZE_MAX;
    }
}

// A multi-packet value handed over at once leaves in one write when pooling
// is on (the module takes several packets per transfer), one write per
// packet when it is off; an invalid packet in the set sends nothing.
TEST_F(EngineStream, PutPacketsPoolsAWholeValueIntoOneWrite) {
    open();
    ASSERT_TRUE(fake.waitWrites([](const std::vector<Bytes>& w) { return !w.empty(); }));  // route on
    const size_t before = fake.snapshot().size();
    std::vector<qPacket*> owned;
    for (uint8_t i = 0; i < 22; ++i) owned.push_back(makePacket({4, 4, 0x01, 0x8A, 0x20, i}));
    std::vector<const qPacket*> value(owned.begin(), owned.end());
    for (bool pooled : {true, false}) {
        SCOPED_TRACE(pooled ? "pooled" : "one write each");
        ASSERT_EQ(qLink_EnablePooledPackets(id, pooled), qErrNone);
        const size_t start = fake.snapshot().size();
        ASSERT_EQ(qLink_PutPackets(id, value.data(), value.size()), qErrNone);
        const size_t writes = pooled ? 1 : 22;
        ASSERT_TRUE(fake.waitWrites([&](const std::vector<Bytes>& w) { return w.size() >= start + writes; }));
        std::vector<Bytes> w = fake.snapshot();
        ASSERT_EQ(w.size(), start + writes);
        Bytes joined;
        for (size_t i = start; i < w.size(); ++i) joined.insert(joined.end(), w[i].begin(), w[i].end());
        ASSERT_EQ(joined.size(), 22u * 6);
        for (size_t i = 0; i < 22; ++i) EXPECT_EQ(joined[i * 6 + 5], i) << "packets leave in order";
    }
    const size_t count = fake.snapshot().size();
    std::vector<const qPacket*> broken = {value[0], nullptr};
    EXPECT_EQ(qLink_PutPackets(id, broken.data(), broken.size()), qErrParam);
    EXPECT_EQ(fake.snapshot().size(), count);
    EXPECT_GT(count, before);
    for (qPacket*& p : owned) qPacket_Destroy(&p);
}

TEST_F(EngineStream, PacketLogRecordsTrafficAndRefusesBadSizes) {
    open();
    ASSERT_EQ(qLink_Sync(id), qErrNone);
    uint8_t type = 0;
    uint8_t buffer[64];
    uint32_t length = sizeof(buffer);
    EXPECT_EQ(qLink_PacketDebug_Read(id, &type, &length, buffer), qErrNotReady);
    EXPECT_EQ(qLink_PacketDebug_Disable(id), qErrNotReady);
    EXPECT_EQ(qLink_PacketDebug_SetLogSize(id, 0x4000001), qErrParam);
    EXPECT_EQ(qLink_PacketDebug_SetLogSize(id, 4096), qErrNone);
    ASSERT_EQ(qLink_PacketDebug_Enable(id), qErrNone);
    EXPECT_EQ(qLink_PacketDebug_SetLogSize(id, 4096), qErrBusy);

    sendAndSee({4, 1, 0x21});
    fake.feed({4, 1, 0x22});
    qPacket* in = qLink_AwaitPacket(id, 2000);
    ASSERT_NE(in, nullptr);
    qPacket_Destroy(&in);
    std::vector<std::pair<uint8_t, Bytes>> records;
    for (;;) {
        length = sizeof(buffer);
        if (qLink_PacketDebug_Read(id, &type, &length, buffer) != qErrNone) break;
        records.emplace_back(type, Bytes(buffer, buffer + length));
    }
    EXPECT_EQ(records, (std::vector<std::pair<uint8_t, Bytes>>{{1, {4, 1, 0x21}}, {2, {4, 1, 0x22}}}));
    EXPECT_EQ(qLink_PacketDebug_Write(id, 3, 6, reinterpret_cast<const uint8_t*>("START")), qErrNone);
    EXPECT_EQ(qLink_PacketDebug_Disable(id), qErrNone);
}

TEST(EngineIds, UnknownIdsAreRefused) {
    const int32_t unknown = 0x7FFF0000;
    EXPECT_EQ(qLink_GetStatus(unknown), INVALID_LINK);
    EXPECT_EQ(qLink_GetStatus(0), INVALID_LINK);
    int32_t id = unknown;
    EXPECT_EQ(qLink_Destroy(&id), qErrParam);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(qLink_Destroy(nullptr), qErrParam);
    qPacket* p = makePacket({4, 0});
    EXPECT_EQ(qLink_PutPacket(unknown, p), qErrParam);
    qPacket_Destroy(&p);
    EXPECT_EQ(qLink_GetPacket(unknown), nullptr);
    EXPECT_EQ(qLink_AwaitFirst(unknown, nullptr, nullptr, 10), nullptr);
    EXPECT_EQ(qLink_DrainPackets(unknown, nullptr, nullptr), 0u);
    EXPECT_EQ(qLink_InstallUserPacketFilter(unknown, nullptr, nullptr), qErrParam);
    EXPECT_EQ(qLink_EnablePooledPackets(unknown, true), qErrParam);
    EXPECT_EQ(qLink_PacketDebug_Enable(unknown), qErrParam);
    EXPECT_EQ(qLink_Reset(unknown), qErrParam);
    EXPECT_EQ(qLink_Sync(unknown), qErrParam);
    EXPECT_EQ(qLink_Create(nullptr), 0);
}

TEST(EngineIds, SerialLinkWithUnknownRateOrMissingPortLeavesNoEntry) {
    size_t before = qLinkTable_CountEntries();
    EXPECT_EQ(qLink_CreateSerial(0x1234, "/dev/null-port-that-does-not-exist", 14400), 0);
    EXPECT_EQ(qLink_CreateSerial(0x1234, "/dev/null-port-that-does-not-exist", 115200), 0);
    EXPECT_EQ(qLink_CreateSerial(0x1234, nullptr, 115200), 0);
    EXPECT_EQ(qLinkTable_CountEntries(), before);
}

TEST_F(EngineStream, ModuleAddressQuery) {
    struct Case {
        Bytes answer;  // empty: no answer
        qErr result;
        uint8_t address;
    };
    open({});  // the fake does not answer sync requests by itself
    for (const Case& c : {Case{{6, 0}, qErrNone, 6}, Case{{6, 1, 0}, qErrIO, 0}, Case{{}, qErrTimeout, 0}}) {
        if (!c.answer.empty()) fake.feed(c.answer);
        uint8_t address = 0;
        int64_t start = nowMs();
        EXPECT_EQ(qLink_QueryModuleAddress(id, &address), c.result);
        EXPECT_EQ(address, c.address);
        if (c.answer.empty()) {
            EXPECT_GE(nowMs() - start, 900);
            EXPECT_LT(nowMs() - start, 2000);
        }
    }
}

// A caller's stream cannot be opened again: the reset fails, the link stays
// without threads in IO_ERROR, answers at once and is still destroyed cleanly.
TEST_F(EngineStream, ResetOfCallerStreamFailsCleanly) {
    open();
    EXPECT_NE(qLink_Reset(id), qErrNone);
    EXPECT_EQ(qLink_GetStatus(id), IO_ERROR);
    int64_t start = nowMs();
    EXPECT_EQ(qLink_AwaitPacket(id, 5000), nullptr);
    EXPECT_LT(nowMs() - start, 100);
}

}  // namespace
