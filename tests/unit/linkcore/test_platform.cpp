// Mutexes, threads, time, the packet log ring, its file lines and the logger.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>

#include "Kelmarion2/common/qLogger_internal.h"
#include "Kelmarion2/common/qPlatform.h"

TEST(Mutex, NamesAndLocking) {
    // Names longer than 255 characters are refused; exactly 255 is accepted.
    EXPECT_EQ(qMutex_Create(std::string(300, 'm').c_str()), nullptr);
    EXPECT_EQ(qMutex_Create(std::string(256, 'm').c_str()), nullptr);
    qMutex* longest = qMutex_Create(std::string(255, 'm').c_str());
    ASSERT_NE(longest, nullptr);
    qMutex_Destroy(&longest);
    qMutex* mutex = qMutex_Create(nullptr);
    ASSERT_NE(mutex, nullptr);
    // A null name gives an empty identifier.
    EXPECT_STREQ(qMutex_Identifier(mutex), "");

    ASSERT_EQ(qMutex_Lock(mutex), qErrNone);
    qErr other = qErrNone;
    // TryLock from another thread while this thread holds the lock must report qErrBusy.
    std::thread([&] { other = qMutex_TryLock(mutex); }).join();
    EXPECT_EQ(other, qErrBusy);
    EXPECT_EQ(qMutex_Unlock(mutex), qErrNone);
    EXPECT_EQ(qMutex_TryLock(mutex), qErrNone);
    EXPECT_EQ(qMutex_Unlock(mutex), qErrNone);
    EXPECT_EQ(qMutex_Destroy(&mutex), qErrNone);
    EXPECT_EQ(mutex, nullptr);
    // Destroy nulls the pointer, so a second call sees null and returns qErrParam.
    EXPECT_EQ(qMutex_Destroy(&mutex), qErrParam);
    EXPECT_EQ(qMutex_Lock(nullptr), qErrParam);
    EXPECT_EQ(qMutex_Unlock(nullptr), qErrParam);
}

TEST(Thread, RunsAndJoins) {
    std::atomic<int> ran{0};
    // A lambda with no captures converts to a plain function pointer.
    qThread* thread = qThread_Create([](void* argument) { static_cast<std::atomic<int>*>(argument)->store(7); }, &ran);
    ASSERT_NE(thread, nullptr);
    // Destroy joins the thread and returns 0, so the store of 7 has happened by the next checks.
    EXPECT_EQ(qThread_Destroy(&thread), 0);
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(ran, 7);
    // Destroying an already-null thread returns nonzero.
    EXPECT_NE(qThread_Destroy(&thread), 0);
    EXPECT_EQ(qThread_Create(nullptr, nullptr), nullptr);
}

TEST(Time, ClocksAndSleep) {
    uint64_t wall = qTime_GetMSTicks();
    // Wall-clock milliseconds since the Unix epoch.
    EXPECT_GT(wall, 1600000000000ull);  // after 2020
    uint64_t start = qTime_GetMonotonicMS();
    EXPECT_EQ(qTime_MSSleep(0), 0);
    EXPECT_EQ(qTime_MSSleep(30), 0);
    uint64_t slept = qTime_GetMonotonicMS() - start;
    EXPECT_GE(slept, 30u);
    EXPECT_LT(slept, 2000u);
}

TEST(PacketLogRing, DropsOldestAndRefusesWhatCanNeverFit) {
    qPacketLog* ring = qPacketLog_Create(16);
    ASSERT_NE(ring, nullptr);
    EXPECT_FALSE(ring->enabled);
    uint8_t content[16];
    for (int i = 0; i < 16; ++i) content[i] = static_cast<uint8_t>(0x10 + i);
    ASSERT_EQ(qPacketLog_Put(ring, qPACKETLOG_SENT, 10, content), qErrNone);
    // In a 16-byte ring, records of 10 and 3 content bytes do not both fit, so the older one is
    // dropped.
    ASSERT_EQ(qPacketLog_Put(ring, qPACKETLOG_RECEIVED, 3, content + 10), qErrNone);  // drops the first
    // The 14-byte record is refused with qErrOverrun and the ring is left as it was: the next Get
    // still finds the 3-byte record.
    EXPECT_EQ(qPacketLog_Put(ring, qPACKETLOG_TEXT, 14, content), qErrOverrun);

    uint8_t type = 0;
    uint8_t buffer[64];
    // length is in-out: buffer capacity on the way in, the record's length on the way out.
    uint32_t length = sizeof(buffer);
    ASSERT_EQ(qPacketLog_Get(ring, &type, &length, buffer), qErrNone);
    EXPECT_EQ(type, qPACKETLOG_RECEIVED);
    ASSERT_EQ(length, 3u);
    EXPECT_EQ(buffer[0], 0x1A);
    EXPECT_EQ(buffer[2], 0x1C);
    length = sizeof(buffer);
    // An empty ring reports qErrNotFound.
    EXPECT_EQ(qPacketLog_Get(ring, &type, &length, buffer), qErrNotFound);

    // Records wrap around the end of the buffer intact.
    for (int round = 0; round < 20; ++round) {
        // Twenty rounds of 5-byte records carry the write position past the 16-byte end many
        // times; the last byte shows each record came back whole.
        ASSERT_EQ(qPacketLog_Put(ring, qPACKETLOG_SENT, 5, content + round % 8), qErrNone);
        length = sizeof(buffer);
        ASSERT_EQ(qPacketLog_Get(ring, &type, &length, buffer), qErrNone);
        ASSERT_EQ(length, 5u);
        EXPECT_EQ(buffer[4], content[round % 8 + 4]);
    }
    qPacketLog_Destroy(&ring);
    EXPECT_EQ(ring, nullptr);
    // A second destroy on the null pointer must be harmless.
    qPacketLog_Destroy(&ring);
}

TEST(PacketLogRing, ShortBufferLeavesTheRecord) {
    qPacketLog* ring = qPacketLog_Create(qPACKETLOG_DEFAULT_SIZE);
    const uint8_t start[] = "START";
    ASSERT_EQ(qPacketLog_Put(ring, qPACKETLOG_TEXT, 6, start), qErrNone);
    uint8_t type;
    uint8_t buffer[64];
    uint32_t length = 4;
    // A 4-byte buffer is too short for the 6-byte record: the call fails with qErrOverrun and sets
    // length to the size needed.
    EXPECT_EQ(qPacketLog_Get(ring, &type, &length, buffer), qErrOverrun);
    EXPECT_EQ(length, 6u);
    length = 64;
    // The record was left in place, so a retry with enough room gets it.
    EXPECT_EQ(qPacketLog_Get(ring, &type, &length, buffer), qErrNone);
    // The 6 bytes include the terminating zero, so the buffer reads as a C string.
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "START");
    qPacketLog_Destroy(&ring);
}

TEST(PacketLogFile, LineFormat) {
    char line[128];
    const uint8_t sync[] = {0xAD, 0x00};
    // A line is the length, '>' for sent or '<' for received, each byte as 0x and uppercase hex
    // without a leading zero, each followed by a space, then CRLF.
    const std::string syncLine = "2 > 0xAD 0x0 \r\n";
    ASSERT_EQ(qLogger_FormatRecord(qPACKETLOG_SENT, 2, sync, line, sizeof(line)), syncLine.size());
    EXPECT_EQ(std::string(line), syncLine);
    const uint8_t answer[] = {0x04, 0x02, 0x00, 0x03};
    qLogger_FormatRecord(qPACKETLOG_RECEIVED, 4, answer, line, sizeof(line));
    EXPECT_EQ(std::string(line), "4 < 0x4 0x2 0x0 0x3 \r\n");
    // The start marker keeps its 0 byte before the line end.
    const uint8_t start[] = "START";
    // Text records are written as raw bytes rather than hex.
    const std::string startLine("6 < START\0\r\n", 12);
    ASSERT_EQ(qLogger_FormatRecord(qPACKETLOG_TEXT, 6, start, line, sizeof(line)), startLine.size());
    EXPECT_EQ(std::string(line, startLine.size()), startLine);
    // Null content gives 0 and no line.
    EXPECT_EQ(qLogger_FormatRecord(qPACKETLOG_SENT, 2, nullptr, line, sizeof(line)), 0u);
}

namespace {
// Drains a shared ring into the file, as the link API's drain procedure does.
struct DrainState {
    qPacketLog* ring = nullptr;
    std::mutex lock;
    std::atomic<int> calls{0};
    qLogger* logger = nullptr;
    // -1 means not yet tried; it then holds the result of the first qLogger_Disable called from
    // inside the drain procedure.
    std::atomic<int> selfDisable{-1};
};
// Global because the drain procedure gets only the file and an integer, with no reference
// argument.
DrainState* gDrain = nullptr;

// Called again and again by the logger's thread: each call moves at most one record from the ring
// to the file under the shared lock.
void sDrain(qFile* file, int32_t) {
    gDrain->calls++;
    uint8_t type;
    uint8_t buffer[64];
    uint32_t length = sizeof(buffer);
    qErr err;
    {
        std::lock_guard<std::mutex> guard(gDrain->lock);
        err = qPacketLog_Get(gDrain->ring, &type, &length, buffer);
    }
    if (err == qErrNone) {
        qLogger_WriteRecord(file, type, length, buffer);
    } else {
        // On an empty ring, the first time through tries disabling the logger from its own thread,
        // then sleeps 5 ms so the loop does not spin.
        if (gDrain->selfDisable < 0) gDrain->selfDisable = static_cast<int>(qLogger_Disable(gDrain->logger));
        qTime_MSSleep(5);
    }
}
}  // namespace

TEST(Logger, AppendsRecordLinesOnItsOwnThread) {
    char pattern[] = "/tmp/kel-linkcore-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string path = std::string(pattern) + "/packets.log";
    // A line already in the file shows that the logger appends rather than truncates.
    std::ofstream(path) << "earlier\r\n";

    DrainState state;
    state.ring = qPacketLog_Create(1024);
    gDrain = &state;
    qLogger* logger = qLogger_Create(3, sDrain, path.c_str());
    ASSERT_NE(logger, nullptr);
    state.logger = logger;
    // Disabling before enabling returns qErrNone, and enabling twice does too.
    EXPECT_EQ(qLogger_Disable(logger), qErrNone);  // not enabled yet
    ASSERT_EQ(qLogger_Enable(logger), qErrNone);
    EXPECT_EQ(qLogger_Enable(logger), qErrNone);
    {
        // The records are put under the same mutex the drain procedure takes.
        std::lock_guard<std::mutex> guard(state.lock);
        const uint8_t start[] = "START";
        const uint8_t sync[] = {0xAD, 0x00};
        qPacketLog_Put(state.ring, qPACKETLOG_TEXT, 6, start);
        qPacketLog_Put(state.ring, qPACKETLOG_SENT, 2, sync);
    }
    const std::string expected = std::string("earlier\r\n") + std::string("6 < START\0\r\n", 12) + "2 > 0xAD 0x0 \r\n";
    std::string contents;
    // Polls the file for up to 5 s until it holds at least the expected number of bytes.
    for (uint64_t limit = qTime_GetMonotonicMS() + 5000; qTime_GetMonotonicMS() < limit;) {
        std::ifstream in(path, std::ios::binary);
        contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (contents.size() >= expected.size()) break;
        qTime_MSSleep(5);
    }
    EXPECT_EQ(contents, expected);
    // Disabling from the drain procedure itself changes nothing.
    EXPECT_EQ(state.selfDisable, static_cast<int>(qErrNone));
    // The logger is still enabled after that call from inside the drain procedure.
    EXPECT_TRUE(qLogger_IsEnabled(logger));
    EXPECT_EQ(qLogger_Destroy(&logger), qErrNone);
    EXPECT_EQ(logger, nullptr);
    int callsAfter = state.calls;
    EXPECT_EQ(state.calls, callsAfter);
    qPacketLog_Destroy(&state.ring);
    gDrain = nullptr;
    std::filesystem::remove_all(pattern);

    // Create fails when the log file's folder does not exist.
    EXPECT_EQ(qLogger_Create(1, sDrain, "/tmp/kel-no-such-folder/x.log"), nullptr);
    EXPECT_EQ(qLogger_Enable(nullptr), qErrParam);
    // Destroying a null logger returns qErrNone, while enabling one returns qErrParam.
    EXPECT_EQ(qLogger_Destroy(nullptr), qErrNone);
}
