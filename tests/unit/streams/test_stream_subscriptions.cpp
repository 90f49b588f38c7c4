// Stream subscriptions of a Link and its entities against a simulated module
// that streams system options: samples reach the callbacks on the link's
// worker thread, the last values serve entity reads, wildcards learn exact
// streams, and unsubscribing leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Kelmarion2/common/Entity.h"
#include "Kelmarion2/common/Link.h"
#include "Kelmarion2/common/SystemClass.h"
#include "tests/unit/streams/sim_module.h"

using Dunvessa::Kelmarion::EntityClass;
using Dunvessa::Kelmarion::Link;
using Dunvessa::Kelmarion::SystemClass;
using enginetest::Json;
using streamtest::Connected;
using streamtest::kSerial;

namespace {

constexpr uint8_t kTemperature = 27;  // i32, value 30000
constexpr uint8_t kLed = 4;           // u8
constexpr uint8_t kChipId = 39;       // u32 with 4 subindices
constexpr int kWaitMs = 3000;

// The streamed options of the simulated module: temperature and LED on
// change (with a first sample at subscription), the chip id words once.
const char* const kStreams =
    "\"chip_id\": [17, 18, 19, 20], \"streams\": [27, 4, {\"option\": 39, \"on_change\": false}]";

// Collects what a callback was handed, from the worker thread.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> values;
    std::vector<uint8_t> options;
    std::vector<std::thread::id> threads;
    int undecoded = 0;

    Link::StreamCallback callback() {
        return [this](const qPacket* packet, void*) -> uint8_t {
            uint32_t value = 0;
            bool decoded = Link::getStreamSample(packet, nullptr, &value, nullptr) == qErrNone;
            std::lock_guard<std::mutex> g(m);
            if (decoded) {
                values.push_back(value);
                options.push_back(packet->data[1]);
            } else {
                ++undecoded;
            }
            threads.push_back(std::this_thread::get_id());
            cv.notify_all();
            return 0;
        };
    }
    // Waits (bounded) until `n` callbacks ran.
    bool await(size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(kWaitMs), [&] { return threads.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m);
        return threads.size();
    }
};

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(dev.open(kStreams, &why)) << why;
        system.init(dev.module.get(), 0);
    }
    Json stats() { return dev.sim.stats(kSerial); }
    // Get requests the module saw for a system option (the key has dots in it).
    int ueiGets(int option) {
        const Json counts = stats().at("uei");
        auto it = counts.members.find("3." + std::to_string(option) + ".get");
        return it == counts.members.end() ? 0 : static_cast<int>(it->second.number);
    }
    bool control(const std::string& command) { return dev.sim.control(command).at("ok").boolean; }

    Recorder rec;  // outlives the link, whose worker may still call it
    Connected dev;
    SystemClass system;
};

TEST_F(StreamTest, SampleReachesCallbackOnWorkerAndServesReadsOnce) {
    ASSERT_EQ(system.registerOptionCallback(kTemperature, true, rec.callback(), nullptr), qErrNone);
    ASSERT_TRUE(rec.await(1));  // the module's first sample
    EXPECT_EQ(rec.values[0], 30000u);
    EXPECT_NE(rec.threads[0], std::this_thread::get_id());
    uint8_t streaming = 0;
    EXPECT_EQ(dev.link().isLinkStreaming(dev.address(), &streaming), qErrNone);
    EXPECT_EQ(streaming, 1);

    // The value comes from the stream, not from a request to the module.
    uint32_t value = 0;
    EXPECT_EQ(system.getUEI32(kTemperature, &value), qErrNone);
    EXPECT_EQ(value, 30000u);
    value = 0;
    EXPECT_EQ(system.getUEI32(kTemperature, &value), qErrStreamStale);
    EXPECT_EQ(value, 30000u);
    EXPECT_EQ(ueiGets(kTemperature), 0);

    // A change on the module is streamed, in order, on the same worker.
    for (int t : {31000, 32000, 33000}) ASSERT_TRUE(control("set 40F5849A temperature " + std::to_string(t)));
    ASSERT_TRUE(rec.await(4));
    EXPECT_EQ(rec.values, (std::vector<uint32_t>{30000, 31000, 32000, 33000}));
    EXPECT_EQ(rec.threads[3], rec.threads[0]);
    EXPECT_EQ(system.getUEI32(kTemperature, &value), qErrNone);
    EXPECT_EQ(value, 33000u);
}

TEST_F(StreamTest, WildcardRegistrationLearnsEveryConcreteStream) {
    Link& link = dev.link();
    const uint8_t a = dev.address();
    ASSERT_EQ(system.setStreamEnabled(1), qErrNone);
    // The registration itself: option and subindex are wildcards.
    std::vector<uint64_t> keys = link.filterActiveStreamKeys(a, 3, 0xFF, 0, 0xFF, true);
    EXPECT_NE(std::find(keys.begin(), keys.end(), Link::createStreamKey(a, 3, 0xFF, 0, 0xFF)), keys.end());
    // First samples: temperature, LED and the four chip id words.
    std::vector<Link::StreamStatusEntry> entries(16);
    size_t count = 0;
    ASSERT_TRUE(enginetest::eventually([&] {
        return system.getStreamStatus(entries.data(), entries.size(), &count) == qErrNone && count == 6;
    }, kWaitMs));
    std::vector<std::pair<uint64_t, uint32_t>> got;
    for (size_t i = 0; i < count; ++i) got.emplace_back(entries[i].key, entries[i].value);
    std::vector<std::pair<uint64_t, uint32_t>> want = {
        {Link::createStreamKey(a, 3, kLed, 0, 0), 0},
        {Link::createStreamKey(a, 3, kTemperature, 0, 0), 30000},
        {Link::createStreamKey(a, 3, kChipId, 0, 0), 20},  // subindex k carries word 3 - k
        {Link::createStreamKey(a, 3, kChipId, 0, 1), 19},
        {Link::createStreamKey(a, 3, kChipId, 0, 2), 18},
        {Link::createStreamKey(a, 3, kChipId, 0, 3), 17},
    };
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // Too small a list is filled and says so.
    EXPECT_EQ(system.getStreamStatus(entries.data(), 4, &count), qErrSize);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(system.getStreamStatus(nullptr, 4, &count), qErrParam);

    // Entity reads by subindex come from the learned streams.
    uint32_t word = 0;
    EXPECT_EQ(system.getUEI32(kChipId, 2, &word), qErrNone);
    EXPECT_EQ(word, 18u);
    EXPECT_EQ(ueiGets(kChipId), 0);
    // A later sample updates the learned entry.
    ASSERT_TRUE(control("set 40F5849A led 7"));
    uint8_t led = 0;
    ASSERT_TRUE(enginetest::eventually([&] { return system.getUEI8(kLed, &led) == qErrNone && led == 7; }, kWaitMs));

    // Disabling the entity removes every stream of it, learned ones too.
    ASSERT_EQ(system.setStreamEnabled(0), qErrNone);
    EXPECT_TRUE(link.filterActiveStreamKeys(a, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    EXPECT_EQ(stats().at("streams.active").items.size(), 0u);
    EXPECT_EQ(system.getUEI32(kTemperature, &word), qErrNone);  // asked the module now
    EXPECT_EQ(word, 30000u);
    EXPECT_EQ(ueiGets(kTemperature), 1);
}

TEST_F(StreamTest, RefusedRegistrationsLeaveNothingBehind) {
    Link& link = dev.link();
    const uint8_t a = dev.address();
    EXPECT_EQ(link.enableStream(3, 3, kTemperature, 0, true), qErrParam);
    // The serial number is not streamed: the module's own code comes back.
    EXPECT_EQ(link.enableStream(a, 3, 9, 0, true), qErrInvalidOption);
    // A module that does not answer.
    ASSERT_TRUE(control("fault 40F5849A {\"action\": \"drop\", \"request\": \"stream\", \"count\": 1}"));
    EXPECT_EQ(link.enableStream(a, 3, kTemperature, 0, true), qErrTimeout);
    EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    uint32_t value = 0;
    EXPECT_EQ(link.getStreamValue(a, 3, kTemperature, 0, 0, &value), qErrNotFound);
    // With no filter installed, packets go on to the incoming queue as usual.
    uint8_t model = 0;
    EXPECT_EQ(system.getModel(&model), qErrNone);
    EXPECT_EQ(model, 13);
}

TEST_F(StreamTest, MalformedStreamPacketsReachCallbacksButStoreNothing) {
    Link& link = dev.link();
    const uint8_t a = dev.address();
    // Subscribe to one option; then the module sends a u32 sample of it with
    // two value bytes missing, and a byte-array stream packet.
    ASSERT_EQ(link.registerStreamCallback(a, 3, kTemperature, 0, true, rec.callback(), nullptr), qErrNone);
    ASSERT_TRUE(rec.await(1));
    uint32_t value = 0;
    ASSERT_EQ(link.getStreamValue(a, 3, kTemperature, 0, 0, &value), qErrNone);
    // 15 data bytes where layout u32 needs 17
    ASSERT_TRUE(control("send 40F5849A 020f031b40030000000000000001123400"));
    ASSERT_TRUE(control("send 40F5849A 0207031b4001020381"));  // a byte-array chunk, more to follow
    ASSERT_TRUE(rec.await(3));
    EXPECT_EQ(rec.undecoded, 2);
    EXPECT_EQ(link.getStreamValue(a, 3, kTemperature, 0, 0, &value), qErrStreamStale);
    EXPECT_EQ(value, 30000u);
    // A packet whose index lacks the stream bit is an ordinary answer.
    ASSERT_TRUE(control("send 40F5849A 0205031b00aabb"));
    uint8_t match[1] = {3};
    uint8_t length = 1;
    uint8_t data[28];
    ASSERT_EQ(link.receivePacket(a, match, &length, data), qErrNone);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(data[4], 0xBB);
}

TEST_F(StreamTest, SamplesInFlightWhenUnsubscribingAreNotTakenForAnswers) {
    Link& link = dev.link();
    const uint8_t a = dev.address();
    ASSERT_EQ(link.enableStream(a, 3, kTemperature, 0, true), qErrNone);
    // The module answers the unsubscription late and streams one more
    // sample before its answer, after the link stopped taking samples.
    ASSERT_TRUE(control("fault 40F5849A {\"action\": \"delay\", \"request\": \"stream\", \"delay_ms\": 300}"));
    int before = static_cast<int>(stats().num("requests.stream", 0));
    qErr disabled = qErrUnknown;
    std::thread unsubscribe([&] { disabled = link.enableStream(a, 3, kTemperature, 0, false); });
    bool seen = dev.sim.waitStats(kSerial, [&](const Json& s) { return s.num("requests.stream", 0) > before; });
    bool sent = control("stream 40F5849A 27");
    unsubscribe.join();
    ASSERT_TRUE(seen);
    ASSERT_TRUE(sent);
    EXPECT_EQ(disabled, qErrNone);
    // The get is answered by the module, not by the stale sample.
    uint32_t value = 0;
    EXPECT_EQ(system.getUEI32(kTemperature, &value), qErrNone);
    EXPECT_EQ(value, 30000u);
    EXPECT_EQ(ueiGets(kTemperature), 1);
}

TEST_F(StreamTest, FullCallbackQueueDropsJobsButKeepsTheLatestValue) {
    // The first callback waits (bounded) until the test opens the gate.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        std::atomic<int> calls{0};
        void release() {
            std::lock_guard<std::mutex> g(m);
            open = true;
            cv.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    Link& link = dev.link();
    const uint8_t a = dev.address();
    auto slow = [gate](const qPacket*, void*) -> uint8_t {
        if (gate->calls.fetch_add(1) == 0) {
            std::unique_lock<std::mutex> l(gate->m);
            gate->cv.wait_for(l, std::chrono::milliseconds(10000), [&] { return gate->open; });
        }
        return 0;
    };
    std::atomic<int>& calls = gate->calls;
    ASSERT_EQ(link.registerStreamCallback(a, 3, kLed, 0, true, slow, nullptr), qErrNone);
    // 600 changes: the queue of 500 slots takes 499 of them while the worker
    // is stuck in the first callback; the rest are dropped.
    for (int i = 1; i <= 600; ++i) ASSERT_TRUE(control("set 40F5849A led " + std::to_string(i % 256)));
    ASSERT_TRUE(enginetest::eventually([&] {
        uint32_t v = 0;
        return link.getStreamValue(a, 3, kLed, 0, 0, &v) == qErrNone && v == 600 % 256;
    }, kWaitMs));
    gate->release();
    // Everything queued runs; nothing more comes.
    ASSERT_TRUE(enginetest::eventually([&] { return calls.load() >= 500; }, kWaitMs));
    ASSERT_EQ(link.enableStream(a, 3, kLed, 0, false), qErrNone);
    EXPECT_LE(calls.load(), 501);
}

TEST_F(StreamTest, CallbackMayUnsubscribeAndLinkMayGoWithStreamsActive) {
    Link& link = dev.link();
    const uint8_t a = dev.address();
    std::mutex m;
    std::condition_variable cv;
    qErr fromCallback = qErrUnknown;
    bool done = false;
    auto unsubscribe = [&](const qPacket*, void*) -> uint8_t {
        qErr err = link.enableStream(a, 3, kTemperature, 0, false);
        std::lock_guard<std::mutex> g(m);
        if (!done) fromCallback = err;
        done = true;
        cv.notify_all();
        return 0;
    };
    ASSERT_EQ(link.registerStreamCallback(a, 3, kTemperature, 0, true, unsubscribe, nullptr), qErrNone);
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::milliseconds(kWaitMs), [&] { return done; }));
    }
    EXPECT_EQ(fromCallback, qErrNone);
    EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    // Subscribed again, the module is then disconnected and the link
    // destroyed while samples keep coming.
    ASSERT_EQ(link.registerStreamCallback(a, 3, kTemperature, 0, true, rec.callback(), nullptr), qErrNone);
    ASSERT_TRUE(rec.await(1));
    ASSERT_TRUE(control("set 40F5849A temperature 1"));
    dev.module.reset();
    EXPECT_TRUE(control("set 40F5849A temperature 2"));
}

}  // namespace
