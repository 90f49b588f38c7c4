// Generic stream operations over a scripted transport, waiting, and file streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "FakeTransport.h"
#include "Kelmarion2/common/qPlatform.h"

using Bytes = std::vector<uint8_t>;

// Each test gets a stream over a FakeTransport whose scripted bytes and codes decide what the
// stream's reads see. TearDown destroys the stream unless a test already did so and left the
// pointer null.
class StreamOverFake : public ::testing::Test {
protected:
    FakeTransport fake;
    qStream* stream = nullptr;
    void SetUp() override { stream = fake.makeStream(); ASSERT_NE(stream, nullptr); }
    void TearDown() override {
        if (stream != nullptr) {
            EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
        }
    }
};

TEST_F(StreamOverFake, ReadIsAllOrNothingWhenNotReady) {
    // The script yields two bytes and then not ready. A 4-byte read fails as a whole: the two
    // bytes stay buffered in the stream and the caller's buffer is untouched. Asking for just 2
    // then succeeds from that buffer.
    fake.bytes({1, 2});
    fake.code(qErrNotReady);
    uint8_t buffer[4] = {9, 9, 9, 9};
    EXPECT_EQ(qStream_Read(stream, buffer, 4), qErrNotReady);
    EXPECT_EQ(buffer[0], 9);  // nothing handed out
    EXPECT_EQ(qStream_Buffered(stream), 2u);
    EXPECT_EQ(qStream_Read(stream, buffer, 2), qErrNone);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 2);
    // At the end of the source the bytes obtained are still copied.
    fake.bytes({7});
    fake.code(qErrEOF);
    buffer[0] = 0;
    EXPECT_EQ(qStream_Read(stream, buffer, 3), qErrEOF);
    EXPECT_EQ(buffer[0], 7);
}

TEST_F(StreamOverFake, PushBackRingGrowsAndKeepsOrder) {
    // 600 pushed bytes are read back in one call in the order pushed, with values running 0 to 250
    // and then restarting. getCalls staying 0 shows the whole read came from the ring.
    for (int i = 0; i < 600; ++i) ASSERT_EQ(qStreamBufferChar(stream, static_cast<uint8_t>(i % 251)), qErrNone);
    EXPECT_EQ(qStream_Buffered(stream), 600u);
    Bytes out(600);
    ASSERT_EQ(qStream_Read(stream, out.data(), out.size()), qErrNone);
    for (int i = 0; i < 600; ++i) ASSERT_EQ(out[i], i % 251) << i;
    EXPECT_EQ(fake.getCalls, 0);
}

TEST_F(StreamOverFake, WriteUsesPutForOneByteAndWriteForBlocks) {
    const uint8_t bytes[] = {1, 2, 3};
    // A zero-length write reaches the transport not at all, one byte goes through put, and a block
    // of 3 is a single write call. written collects 1, then 1, 2, 3.
    EXPECT_EQ(qStream_Write(stream, bytes, 0), qErrNone);
    EXPECT_EQ(fake.putCalls + static_cast<int>(fake.writeCalls.size()), 0);
    EXPECT_EQ(qStream_Write(stream, bytes, 1), qErrNone);
    EXPECT_EQ(fake.putCalls, 1);
    EXPECT_EQ(qStream_Write(stream, bytes, 3), qErrNone);
    EXPECT_EQ(fake.writeCalls, std::vector<size_t>{3});
    EXPECT_EQ(fake.written, (Bytes{1, 1, 2, 3}));
    // Null data with a nonzero length is qErrParam.
    EXPECT_EQ(qStream_Write(stream, nullptr, 1), qErrParam);

    FakeTransport readOnly;
    // A stream made with readerOps refuses writes with qErrMode.
    qStream* input = readOnly.makeStream(FakeTransport::readerOps);
    EXPECT_EQ(qStream_Write(input, bytes, 2), qErrMode);
    qStream_Destroy(&input);
}

TEST_F(StreamOverFake, RecordsAndCStrings) {
    // Each zero ends one C string, giving "ab" and then "cd".
    fake.bytes({'a', 'b', 0, 'c', 'd', 0});
    char text[16];
    ASSERT_EQ(qStream_ReadCString(stream, text, sizeof(text)), qErrNone);
    EXPECT_STREQ(text, "ab");
    ASSERT_EQ(qStream_ReadCString(stream, text, sizeof(text)), qErrNone);
    EXPECT_STREQ(text, "cd");

    // A record interrupted by "not ready" is put back and completed later.
    fake.bytes({'o', 'k'});
    fake.code(qErrNotReady);
    fake.bytes({'\r', '\n', 'x'});
    // The first call gets 'o', 'k' and then not ready, so it returns qErrNotReady with the two
    // bytes put back. The second call reads o, k, CR, LF and returns "ok", leaving 'x' for the
    // next read.
    EXPECT_EQ(qStream_ReadCStringRecord(stream, text, sizeof(text), "\r\n"), qErrNotReady);
    ASSERT_EQ(qStream_ReadCStringRecord(stream, text, sizeof(text), "\r\n"), qErrNone);
    EXPECT_STREQ(text, "ok");

    // The maximum ends a record; the end of the source ends one with bytes.
    fake.bytes({'1', '2', '3', '4'});
    fake.code(qErrEOF);
    fake.code(qErrEOF);
    // A maximum of 3 leaves room for two characters and the terminating zero, so the pending 'x'
    // and '1' make "x1". The next call gets "234", ended by the first EOF. The second EOF comes
    // with no bytes and is reported as qErrEOF.
    ASSERT_EQ(qStream_ReadCString(stream, text, 3), qErrNone);
    EXPECT_STREQ(text, "x1");
    ASSERT_EQ(qStream_ReadCString(stream, text, sizeof(text)), qErrNone);
    EXPECT_STREQ(text, "234");
    EXPECT_EQ(qStream_ReadCString(stream, text, sizeof(text)), qErrEOF);

    ASSERT_EQ(qStream_WriteCStringRecord(stream, "hi", "\r\n"), qErrNone);
    ASSERT_EQ(qStream_WriteCString(stream, "z"), qErrNone);
    // A record is written as its text, its terminator and then a zero; a C string is written as
    // its text and its zero.
    EXPECT_EQ(fake.written, (Bytes{'h', 'i', '\r', '\n', 0, 'z', 0}));
    size_t length = 0;
    uint8_t buffer[4];
    // A null terminator with length 1, and a terminator of length 0, are both refused with
    // qErrParam.
    EXPECT_EQ(qStream_ReadRecord(stream, buffer, &length, 4, nullptr, 1), qErrParam);
    EXPECT_EQ(qStream_WriteRecord(stream, buffer, 1, buffer, 0), qErrParam);
}

// Flush reads from the source stream and writes to the destination until the source ends. The end
// of the source counts as success, while not ready is handed back to the caller.
TEST_F(StreamOverFake, FlushCopiesUntilTheSourceEnds) {
    FakeTransport sink;
    qStream* destination = sink.makeStream(FakeTransport::putterOps);
    fake.bytes({5, 6, 7});
    fake.code(qErrEOF);
    EXPECT_EQ(qStream_Flush(stream, destination), qErrNone);
    EXPECT_EQ(sink.written, (Bytes{5, 6, 7}));
    fake.bytes({8});
    fake.code(qErrNotReady);
    EXPECT_EQ(qStream_Flush(stream, destination), qErrNotReady);
    // With the roles swapped, the putterOps stream cannot serve as a source and gives qErrMode.
    EXPECT_EQ(qStream_Flush(destination, stream), qErrMode);
    qStream_Destroy(&destination);
}

TEST_F(StreamOverFake, DestroyClearsThePointerAndRefusesInvalidStreams) {
    EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
    EXPECT_EQ(stream, nullptr);
    // deleted shows that the transport's close operation ran during destroy.
    EXPECT_TRUE(fake.deleted);
    // The pointer is now null, so a second destroy on it is qErrParam.
    EXPECT_EQ(qStream_Destroy(&stream), qErrParam);
    uint8_t byte;
    EXPECT_EQ(qStream_Read(nullptr, &byte, 1), qErrParam);
    EXPECT_EQ(qStreamBufferChar(nullptr, 1), qErrParam);
}

TEST_F(StreamOverFake, WaitIsWokenAtOnceAndStaysWokenUntilCleared) {
    // Without a wait operation the stream waits in short slices.
    uint64_t start = qTime_GetMonotonicMS();
    // A zero timeout returns qErrTimeout at once.
    EXPECT_EQ(qStream_WaitReadable(stream, 0), qErrTimeout);
    std::thread waker([&] { qStream_Wake(stream); });
    qErr err = qErrNone;
    while (err == qErrNone && qTime_GetMonotonicMS() - start < 5000) err = qStream_WaitReadable(stream, 5000);
    waker.join();
    EXPECT_EQ(err, qErrCancel);
    EXPECT_TRUE(qStream_IsWoken(stream));
    // The wake stays in force, and every further wait is cancelled at once until ClearWake resets
    // it.
    EXPECT_EQ(qStream_WaitReadable(stream, 5000), qErrCancel);
    EXPECT_EQ(qStream_ClearWake(stream), qErrNone);
    EXPECT_FALSE(qStream_IsWoken(stream));
    // Bytes in the push-back ring are readable without asking the transport.
    qStreamBufferChar(stream, 1);
    EXPECT_EQ(qStream_WaitReadable(stream, 5000), qErrNone);
}

// A stream keeps its transport's table: whether a waiting caller may read for
// itself is the table's to say, and only with a wait operation to block in.
namespace {
// Returns qErrNone without waiting; these cases only read the flag and never wait.
qErr sWaitNever(void*, int, uint32_t) { return qErrNone; }

// Builds a reader table with get and the given wait, and no put, write or close; alongside becomes
// waitAlongsideReads.
qStreamOps sReaderTable(qErr (*wait)(void*, int, uint32_t), bool alongside) {
    return {.get = FakeTransport::get, .put = nullptr, .write = nullptr, .wait = wait, .close = nullptr,
            .waitAlongsideReads = alongside};
}
}  // namespace

TEST(StreamTable, WaitAlongsideReadsComesFromTheTable) {
    struct Case {
        qStreamOps ops;
        bool expected;
    } cases[] = {
        {sReaderTable(sWaitNever, true), true},
        {sReaderTable(sWaitNever, false), false},
        {sReaderTable(nullptr, true), false},
    };
    FakeTransport fake;
    // The third case asks for waiting alongside reads but has no wait operation, so the stream
    // must report false.
    for (const Case& c : cases) {
        qStream* stream = qStream_Create(&c.ops, &fake);
        ASSERT_NE(stream, nullptr);
        // GetContext returns the context pointer handed to qStream_Create.
        EXPECT_EQ(qStream_GetContext(stream), &fake);
        EXPECT_EQ(qStream_CanWaitAlongsideReads(stream), c.expected);
        EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
    }
    EXPECT_FALSE(fake.deleted);  // no close operation: nothing of the transport is freed
    EXPECT_EQ(qStream_Create(nullptr, &fake), nullptr);
}

class FileStreams : public ::testing::Test {
protected:
    std::string folder;
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array, and it is
    // read into folder only after the call.
    void SetUp() override {
        char pattern[] = "/tmp/kel-linkcore-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    // remove_all deletes the folder together with everything the test wrote into it.
    void TearDown() override { std::filesystem::remove_all(folder); }
};

TEST_F(FileStreams, WriteThenReadBack) {
    std::string path = folder + "/data.bin";
    qStream* out = nullptr;
    ASSERT_EQ(qStream_CreateFileOutput(path.c_str(), &out), qErrNone);
    // The file ends up holding l, i, n, e, newline, 0 and then 0xFF.
    ASSERT_EQ(qStream_WriteCStringRecord(out, "line", "\n"), qErrNone);
    uint8_t byte = 0xFF;
    ASSERT_EQ(qStream_Write(out, &byte, 1), qErrNone);
    uint8_t scratch;
    // An output file stream cannot be read, so the read gives qErrMode.
    EXPECT_EQ(qStream_Read(out, &scratch, 1), qErrMode);
    ASSERT_EQ(qStream_Destroy(&out), qErrNone);

    qStream* in = nullptr;
    ASSERT_EQ(qStream_CreateFileInput(path.c_str(), &in), qErrNone);
    // A file with data reports readable at once.
    EXPECT_EQ(qStream_WaitReadable(in, 1000), qErrNone);
    char text[16];
    ASSERT_EQ(qStream_ReadCStringRecord(in, text, sizeof(text), "\n"), qErrNone);
    EXPECT_STREQ(text, "line");
    uint8_t rest[4];
    // The terminator was written with its 0 byte.
    EXPECT_EQ(qStream_Read(in, rest, 3), qErrEOF);
    EXPECT_EQ(rest[0], 0x00);
    EXPECT_EQ(rest[1], 0xFF);
    EXPECT_EQ(qStream_Read(in, rest, 1), qErrEOF);
    EXPECT_EQ(qStream_Destroy(&in), qErrNone);
}

TEST_F(FileStreams, RefusedArguments) {
    // The non-null marker shows that a refused create writes null.
    qStream* stream = reinterpret_cast<qStream*>(1);
    EXPECT_EQ(qStream_CreateFileInput((folder + "/missing").c_str(), &stream), qErrResource);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(qStream_CreateFileInput(nullptr, &stream), qErrResource);
    EXPECT_EQ(qStream_CreateFileOutput((folder + "/x").c_str(), nullptr), qErrResource);
    // A file in a folder that does not exist cannot be created, and like every refusal here it
    // gives qErrResource.
    EXPECT_EQ(qStream_CreateFileOutput((folder + "/no/such/folder").c_str(), &stream), qErrResource);
}
