// BIRD reader tests: files are built in memory with the writer library and
// loaded from memory or from a temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/log/Log.h"
#include "store/BirdFile.h"
#include "tools/birdtool/BirdWriter.h"

using birdwriter::Bytes;

namespace {

// Captures the DEBUG_BirdFile log and provides a scratch folder.
class BirdTest : public ::testing::Test {
protected:
    // Each test gets a fresh in-memory log and its own scratch folder. The memory stream is
    // installed as the log output before the BIRDFILE package is turned on, so every line the
    // reader logs lands in logBuffer. mkdtemp rewrites the XXXXXX of pattern in place, so pattern
    // holds the created folder's name afterwards; a null return fails the test here, before dir is
    // set.
    void SetUp() override {
        logStream = open_memstream(&logBuffer, &logSize);
        Log::SetOutput(logStream);
        Log::ActivatePackage(DEBUG_BirdFile);
        char pattern[] = "/tmp/birdtest-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    // The log output is detached before the stream is closed. Otherwise a later log call would
    // write to a closed FILE. The buffer from open_memstream belongs to the caller and is still
    // valid after fclose, so it is freed only after that. The folder is removed through the shell,
    // with dir quoted in single quotes.
    void TearDown() override {
        Log::SetOutput(nullptr);
        Log::DeactivatePackage(DEBUG_BirdFile);
        fclose(logStream);
        free(logBuffer);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // fflush makes open_memstream bring logBuffer and logSize up to date. The text returned is
    // everything logged since SetUp, not just the last call. So a find() inside a loop can also
    // match a line left by an earlier case.
    std::string log() {
        fflush(logStream);
        return std::string(logBuffer, logSize);
    }
    // Writes through the writer library. EXPECT rather than ASSERT lets the test go on and still
    // get the path back when writing fails. With the default name, each call overwrites the same
    // f.bird, so only the latest bytes are on disk.
    std::string writeTemp(const Bytes& bytes, const std::string& name = "f.bird") {
        std::string path = dir + "/" + name;
        std::string error;
        EXPECT_TRUE(birdwriter::WriteFile(path, bytes, &error)) << error;
        return path;
    }

    // Stream, buffer and size are filled in by open_memstream and read back by log(); dir is the
    // mkdtemp folder that writeTemp and the tests build paths in.
    FILE* logStream = nullptr;
    char* logBuffer = nullptr;
    size_t logSize = 0;
    std::string dir;
};

// A spec made only of the given blocks, with every other field of the spec (damage switches,
// level, checksum overrides) left at its default.
birdwriter::Spec specOf(std::vector<birdwriter::Block> blocks) {
    birdwriter::Spec spec;
    spec.blocks = std::move(blocks);
    return spec;
}

// The parameters come in the order version, model, serial, build, but InfoBlock takes build,
// version, serial, model. The info fields are also logged in InfoBlock's order (build first, see
// LogsTheLoadLineByLine).
birdwriter::Block info(const std::string& version = "2.5.1", const std::string& model = "KM-HUB4",
                       const std::string& serial = "40F5849A", const std::string& build = "1234") {
    return birdwriter::InfoBlock(build, version, serial, model);
}

// A copy of the decompressed content, so that it can be compared before and after an edit.
Bytes contentOf(const BirdFile& bird) { return Bytes(bird.content.get(), bird.content.get() + bird.contentSize); }

// Only the block's image: for firmware blocks this excludes the address word, since it equals the
// bytes handed to FirmwareBlock.
Bytes imageOf(const BirdBlock& block) { return Bytes(block.image(), block.image() + block.imageLength()); }

// Loads straight from memory, skipping the path checks and the file-size limit that apply to
// loading by path.
bool load(BirdFile& bird, const Bytes& file) { return bird.LoadFromMemory(file.data(), file.size()); }

}  // namespace

// ---------------------------------------------------------------- VerifyFile

TEST_F(BirdTest, VerifyFileChecksOnlyTheHeader) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool expected;
    };
    // The cases show that VerifyFile reads only the first six bytes: the case-sensitive signature
    // "bird" and two bytes that must both be non-zero. A six-byte file with no compressed stream
    // passes, and five bytes or fewer fail.
    const Case cases[] = {
        {"good header, no stream", {'b', 'i', 'r', 'd', 1, 1}, true},
        {"zero in byte 4", {'b', 'i', 'r', 'd', 0, 1, 0x78}, false},
        {"zero in byte 5", {'b', 'i', 'r', 'd', 1, 0, 0x78}, false},
        {"five bytes", {'b', 'i', 'r', 'd', 1}, false},
        {"empty", {}, false},
        {"wrong signature", {'B', 'I', 'R', 'D', 1, 1}, false},
    };
    // Each case overwrites f.bird before it is checked.
    for (const Case& c : cases) EXPECT_EQ(BirdFile::VerifyFile(writeTemp(c.bytes).c_str()), c.expected) << c.name;

    const std::string missing = dir + "/missing.bird";
    EXPECT_FALSE(BirdFile::VerifyFile(missing.c_str()));
    // The open failure is logged with the path in quotes; the folder and null cases below are
    // refused without a log check.
    EXPECT_NE(log().find("BIRDFILE: Error - cannot open bird file: '" + missing + "'\n"), std::string::npos);
    EXPECT_FALSE(BirdFile::VerifyFile(dir.c_str()));
    EXPECT_FALSE(BirdFile::VerifyFile(nullptr));
}

// Opening a FIFO for reading blocks until a writer appears, and none ever does here. So both calls
// must refuse the pipe before reading it, or the test would hang instead of failing.
TEST_F(BirdTest, FifoIsRefusedWithoutBlocking) {
    const std::string fifo = dir + "/pipe.bird";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(BirdFile::VerifyFile(fifo.c_str()));
    EXPECT_THROW(BirdFile bird(fifo.c_str()), std::runtime_error);
}

// ---------------------------------------------------------------- loading

TEST_F(BirdTest, LoadsAndIndexesEveryBlock) {
    const Bytes loader = birdwriter::RandomBytes(300, 1);
    const Bytes fw1 = birdwriter::FirmwareLikeBytes(5000, 2);
    const Bytes fw2 = birdwriter::FirmwareLikeBytes(70, 3);
    // Six blocks of five kinds; the types array below gives their type numbers in this order.
    birdwriter::Spec spec = specOf({info(), birdwriter::LoaderBlock(0x20000000, loader),
                                    birdwriter::FirmwareBlock(0x0, fw1), birdwriter::FirmwareBlock(0x10000, fw2),
                                    birdwriter::LoaderStartBlock(0x20000400),
                                    birdwriter::RawBlock(9, {1, 2, 3}, 5)});
    const Bytes bytes = birdwriter::BuildFile(spec);
    const Bytes expectedContent = birdwriter::BuildContent(spec);
    const std::string path = writeTemp(bytes);

    EXPECT_TRUE(BirdFile::VerifyFile(path.c_str()));
    BirdFile bird(path.c_str());
    EXPECT_EQ(bird.path, path);
    EXPECT_EQ(bird.signature, BirdFile::BIRD_FILE_SIGNATURE);
    EXPECT_EQ(bird.version, BirdFile::BIRD_FILE_VERSION);
    EXPECT_EQ(contentOf(bird), expectedContent);
    // The checksum covers the whole content except its last four bytes, which hold the stored
    // checksum itself.
    EXPECT_EQ(bird.fileChecksum, birdwriter::Checksum(expectedContent.data(), expectedContent.size() - 4));
    ASSERT_EQ(bird.blockCount, 6u);
    ASSERT_EQ(bird.blocks.size(), 6u);
    EXPECT_FALSE(bird.hasSerialOffsets);

    const uint8_t types[] = {4, 0, 1, 1, 5, 9};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(bird.blocks[i].type, types[i]) << i;
        // length and data cover the spec's whole block data, including the address word of loader
        // and firmware blocks; imageOf then strips that word.
        EXPECT_EQ(bird.blocks[i].length, spec.blocks[i].data.size()) << i;
        EXPECT_EQ(Bytes(bird.blocks[i].data, bird.blocks[i].data + bird.blocks[i].length), spec.blocks[i].data) << i;
    }
    EXPECT_EQ(bird.blocks[5].flags, 5);
    EXPECT_EQ(bird.blocks[1].address, 0x20000000u);
    EXPECT_EQ(bird.blocks[3].address, 0x10000u);
    EXPECT_EQ(bird.blocks[4].address, 0u);  // only loader and firmware blocks carry one

    // Matching blocks come back in file order, so firmware[0] is the one at address 0 and
    // firmware[1] the one at 0x10000.
    const auto firmware = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    ASSERT_EQ(firmware.size(), 2u);
    EXPECT_EQ(imageOf(firmware[0]), fw1);
    EXPECT_EQ(imageOf(firmware[1]), fw2);
    EXPECT_EQ(imageOf(bird.FindBlocks(BirdFile::BLOCK_LOADER).at(0)), loader);
    EXPECT_TRUE(bird.FindBlocks(BirdFile::BLOCK_SERIAL_OFFSETS).empty());
    // All of these are read from the one info block.
    EXPECT_EQ(bird.GetVersion(), "2.5.1");
    EXPECT_EQ(bird.GetBuild(), 1234u);
    EXPECT_EQ(bird.GetSerialNumber(), 0x40F5849Au);
    // Validation compares the whole 32-bit value: a serial one higher is rejected.
    EXPECT_TRUE(bird.ValidateSerialNumber(0x40F5849A));
    EXPECT_FALSE(bird.ValidateSerialNumber(0x40F5849B));
}

TEST_F(BirdTest, LogsTheLoadLineByLine) {
    // A two-block file whose info fields are all short, so each field prints padded with blanks to
    // 16 characters.
    birdwriter::Spec spec = specOf({info("1.0", "KM-SW", "0000ABCD", "77"), birdwriter::RawBlock(1, {0, 0, 1, 0, 9}, 3)});
    const std::string path = writeTemp(birdwriter::BuildFile(spec));
    BirdFile bird(path.c_str());
    char checksum[64];
    // The checksum is formatted the same way the reader logs it: eight upper-case hex digits. It
    // is taken from the loaded object because its value depends on the content.
    snprintf(checksum, sizeof checksum, "%08X", bird.fileChecksum);
    // An exact match of the whole log. The info block reports length 64, four 16-character fields,
    // listed build, version, serial, model. The raw block's line shows type 01, flags 03 and its
    // 5-byte length in decimal.
    const std::string expected = "BIRDFILE: Loading File [" + path +
                                 "]\n"
                                 "BIRDFILE:\t\t File reports 2 blocks\n"
                                 "BIRDFILE: Bird file objects:\n"
                                 "BIRDFILE: \t\tType Flags Length\n"
                                 "BIRDFILE:\t\t 04   00   64\n"
                                 "BIRDFILE:\t\t \t[77              ]\n"
                                 "BIRDFILE:\t\t \t[1.0             ]\n"
                                 "BIRDFILE:\t\t \t[0000ABCD        ]\n"
                                 "BIRDFILE:\t\t \t[KM-SW           ]\n"
                                 "BIRDFILE:\t\t 01   03   5\n"
                                 "BIRDFILE:\t\t File checksum " +
                                 std::string(checksum) + "\n";
    EXPECT_EQ(log(), expected);
}

TEST_F(BirdTest, UnloadableFilesThrow) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* logged;
    };
    // A well-formed file whose bytes are cut or replaced by the cases below.
    birdwriter::Spec good = specOf({info(), birdwriter::FirmwareBlock(0, birdwriter::RandomBytes(4000, 9))});
    const Bytes goodFile = birdwriter::BuildFile(good);

    birdwriter::Spec corrupt = good;
    corrupt.corruptStream = true;
    // 200000 zero bytes compress to far less than one eighth of their size, which trips the
    // reader's bound of 8 times the stream size.
    birdwriter::Spec tooCompressible = specOf({birdwriter::FirmwareBlock(0, Bytes(200000, 0))});
    birdwriter::Spec emptyStream;
    emptyStream.truncateTo = 7;  // header and one byte of stream

    // Files of 0 and 6 bytes are refused as too short. The 7-byte file (header plus one stream
    // byte) already reaches decompression, so seven bytes is the shortest file that is
    // decompressed at all.
    const Case cases[] = {
        {"empty file", {}, "is too short (0 bytes)"},
        {"header only", Bytes(goodFile.begin(), goodFile.begin() + 6), "is too short (6 bytes)"},
        {"truncated stream", Bytes(goodFile.begin(), goodFile.end() - 10), "Error (-3) decompressing bird file.\n"},
        {"stream checksum broken", birdwriter::BuildFile(corrupt), "Error (-3) decompressing bird file.\n"},
        {"content more than 8 times the stream", birdwriter::BuildFile(tooCompressible),
         "Error (-5) decompressing bird file.\n"},
        {"not zlib", {'b', 'i', 'r', 'd', 1, 1, 'h', 'e', 'l', 'l', 'o'}, "decompressing bird file.\n"},
        {"one stream byte", birdwriter::BuildFile(emptyStream), "decompressing bird file.\n"},
    };
    for (const Case& c : cases) {
        const std::string path = writeTemp(c.bytes);
        // Every failure surfaces as the same exception text, "Failed to load bird data". Only the
        // log says which check failed.
        try {
            BirdFile bird(path.c_str());
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to load bird data") << c.name;
        }
        // Since log() is cumulative, the generic "decompressing bird file." of the last two cases
        // can also match lines from earlier cases.
        EXPECT_NE(log().find(c.logged), std::string::npos) << c.name << "\n" << log();
    }

    const std::string missing = dir + "/none.bird";
    EXPECT_THROW(BirdFile bird(missing.c_str()), std::runtime_error);
    EXPECT_NE(log().find("BIRDFILE: BIRD file not found [" + missing + "]\n"), std::string::npos);
    // Missing files, folders and a null path all throw; only the missing file's log line is
    // checked.
    EXPECT_THROW(BirdFile bird(dir.c_str()), std::runtime_error);  // a folder
    EXPECT_THROW(BirdFile bird(static_cast<const char*>(nullptr)), std::runtime_error);
}

// Inconsistent content: the load succeeds, the mismatch is logged, and
// only whole blocks inside the content are indexed.
TEST_F(BirdTest, InconsistentContentIsIndexedSafely) {
    struct Case {
        const char* name;
        birdwriter::Spec spec;
        uint32_t blocks;
        const char* logged;
    };
    // Copies the spec, edits the copy and returns it, so every case starts from the unchanged
    // two-block base.
    auto with = [](birdwriter::Spec spec, auto edit) {
        edit(spec);
        return spec;
    };
    const birdwriter::Spec two = specOf({info(), birdwriter::FirmwareBlock(0x100, {1, 2, 3, 4, 5, 6})});

    // In each mismatch line the count actually indexed comes first and the declared count second.
    // The count 0xFFFFFFFF is printed as -1, as a signed number.
    const Case cases[] = {
        {"count says 3, holds 2", with(two, [](auto& s) { s.declaredBlockCount = 3; }), 2,
         "BIRDFILE: Block parsing mismatch in number of blocks. (2 != 3)\n"},
        {"huge reported count", with(two, [](auto& s) { s.declaredBlockCount = 0xFFFFFFFF; }), 2,
         "mismatch in number of blocks. (2 != -1)\n"},
        {"bytes after the checksum", with(two, [](auto& s) { s.checksum = 0x01FFFFFF, s.trailing = {0}; }), 2,
         "BIRDFILE: Error - block 3 of 4294967040 bytes runs past the end of the content\n"},
        {"zero-length block after the checksum", with(two, [](auto& s) { s.checksum = 0, s.trailing = {0, 0}; }), 3,
         "BIRDFILE: Block parsing mismatch in number of blocks. (3 != 2)\n"},
        {"no checksum", with(two, [](auto& s) { s.omitChecksum = true; }), 2, "(no room for the file checksum)\n"},
        {"last block runs past the end", with(two, [](auto& s) { s.blocks[1].declaredLength = 1000; }), 1,
         "BIRDFILE: Error - block 2 of 1000 bytes runs past the end of the content\n"},
        {"length 0xFFFFFFFF", with(two, [](auto& s) { s.blocks[0].declaredLength = 0xFFFFFFFF; }), 0,
         "runs past the end of the content\n"},
        {"length shorter than the data", with(two, [](auto& s) { s.blocks[0].declaredLength = 10; }), 1,
         "Block parsing mismatch"},
        {"content of 3 bytes", with(two, [](auto& s) { s.rawContent = Bytes{0, 0, 1}; }), 0,
         "BIRDFILE: Error - content of 3 bytes holds no block count\n"},
        {"only a block count", with(two, [](auto& s) { s.rawContent = Bytes{0, 0, 0, 0}; }), 0,
         "(no room for the file checksum)\n"},
        {"header of a block, no data", with(two, [](auto& s) { s.rawContent = Bytes{0, 0, 0, 1, 1, 0, 0, 0, 8, 0}; }),
         0, "runs past the end"},
    };
    for (const Case& c : cases) {
        BirdFile bird;
        // Every case still loads: inconsistencies are only logged, never fatal.
        EXPECT_TRUE(load(bird, birdwriter::BuildFile(c.spec))) << c.name;
        EXPECT_EQ(bird.blockCount, c.blocks) << c.name;
        EXPECT_EQ(bird.blocks.size(), c.blocks) << c.name;
        // The invariant all these cases protect is that every indexed block lies wholly inside
        // content.
        for (const BirdBlock& b : bird.blocks) {
            EXPECT_GE(b.data, bird.content.get()) << c.name;
            EXPECT_LE(b.data + b.length, bird.content.get() + bird.contentSize) << c.name;
        }
        EXPECT_NE(log().find(c.logged), std::string::npos) << c.name << "\n" << log();
    }
}

// Blocks too short for what their type carries are indexed and left alone by
// every query and edit.
TEST_F(BirdTest, ShortBlocksAreHarmless) {
    // In order: an info block (type 4) holding only "99", a type-2 block of three zero bytes that
    // marks the file as having serial offsets, two firmware blocks too short for their address
    // word, and a one-byte loader block.
    birdwriter::Spec spec = specOf({birdwriter::RawBlock(4, Bytes{'9', '9'}), birdwriter::RawBlock(2, Bytes{0, 0, 0}),
                                    birdwriter::RawBlock(1, Bytes{}), birdwriter::RawBlock(1, Bytes{0xAA, 0xBB}),
                                    birdwriter::RawBlock(0, Bytes{1})});
    BirdFile bird;
    ASSERT_TRUE(load(bird, birdwriter::BuildFile(spec)));
    ASSERT_EQ(bird.blockCount, 5u);
    const Bytes before = contentOf(bird);
    EXPECT_EQ(bird.GetBuild(), 99u);  // the missing rest of the field reads as blanks
    EXPECT_EQ(bird.GetVersion(), "");
    EXPECT_EQ(bird.GetSerialNumber(), 0u);
    EXPECT_FALSE(bird.ValidateModel("KM"));
    // The offsets block is too short to carry offsets, so both stay 0.
    EXPECT_TRUE(bird.hasSerialOffsets);
    EXPECT_EQ(bird.serialNumberOffset, 0u);
    EXPECT_EQ(bird.descriptorOffset, 0u);
    EXPECT_EQ(bird.blocks[3].address, 0u);
    EXPECT_EQ(bird.blocks[3].imageLength(), 0u);
    // Stamping fails with zero offsets. Decoding and vector fixing return true, having nothing
    // they can touch, and the 3-byte pattern is not found, since the only firmware image is empty.
    EXPECT_FALSE(bird.ReplaceSerialNumber(0x12345678));
    const uint32_t key[4] = {1, 2, 3, 4};
    EXPECT_TRUE(bird.DecodeFirmwareBlocks(key));
    EXPECT_TRUE(bird.ReplaceVectorChecksum());
    const unsigned char pattern[] = {0xAA, 0xBB, 0xCC};
    EXPECT_FALSE(bird.ValidateData(pattern, 3));
    // None of the calls changed a byte of the content.
    EXPECT_EQ(contentOf(bird), before);
}

TEST_F(BirdTest, SizeLimitsStopHostileFiles) {
    // Content over the limit, though within 8 times the stream.
    {
        // Random bytes barely compress, so the stream stays near 9 MiB or more. Eight times that
        // is above 72 MiB, while the content is 64 MiB plus one byte (the logged limit is
        // 67108864). So only the content limit can refuse it.
        Bytes big = birdwriter::RandomBytes(9u << 20, 4);
        big.resize(BirdFile::MAX_CONTENT_SIZE + 1, 0);
        birdwriter::Spec spec;
        spec.rawContent = std::move(big);
        spec.level = 1;
        BirdFile bird;
        EXPECT_FALSE(load(bird, birdwriter::BuildFile(spec)));
        // A refused load from memory leaves the object empty.
        EXPECT_EQ(bird.contentSize, 0u);
        EXPECT_NE(log().find("content exceeds the limit of 67108864 bytes"), std::string::npos);
    }
    // A file larger than any acceptable one is refused before it is read.
    {
        const std::string path = writeTemp({'b', 'i', 'r', 'd', 1, 1});
        // truncate grows the file, mostly as a hole, to one byte beyond MAX_FILE_SIZE. The file is
        // refused from its size alone, before any read.
        ASSERT_EQ(truncate(path.c_str(), off_t(BirdFile::MAX_FILE_SIZE) + 1), 0);
        EXPECT_THROW(BirdFile bird(path.c_str()), std::runtime_error);
        EXPECT_NE(log().find("bytes a bird file may have"), std::string::npos);
    }
    // Too many blocks: indexing stops at the limit.
    {
        birdwriter::Spec spec;
        Bytes content;
        // Layout: a 4-byte big-endian count, then n five-byte blocks, then 4 bytes of checksum
        // room. Each block is all zero except its first byte, the type 3, so every block declares
        // an empty body.
        content.reserve(4 + (BirdFile::MAX_BLOCKS + 1) * 5 + 4);
        // n is one more than the limit, 1048577 per the logged limit of 1048576.
        const uint32_t n = BirdFile::MAX_BLOCKS + 1;
        content = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        content.resize(4 + size_t(n) * 5 + 4, 0);
        for (size_t i = 0; i < n; ++i) content[4 + i * 5] = 3;
        spec.rawContent = std::move(content);
        spec.level = 0;  // stored, so the content stays within 8 times the stream
        BirdFile bird;
        // Too many blocks is logged, not fatal: the load succeeds with blockCount capped at
        // MAX_BLOCKS.
        EXPECT_TRUE(load(bird, birdwriter::BuildFile(spec)));
        EXPECT_EQ(bird.blockCount, BirdFile::MAX_BLOCKS);
        EXPECT_NE(log().find("BIRDFILE: Error - more than 1048576 blocks\n"), std::string::npos);
    }
}

// ---------------------------------------------------------------- info block

TEST_F(BirdTest, InfoFieldsReadAsDocumented) {
    struct Case {
        const char* name;
        birdwriter::Block block;
        uint32_t build;
        std::string version;
        uint32_t serial;
    };
    // Rules traced by these cases. The build is the decimal value of the first 15 characters:
    // "0000000000001234" gives 123. The version stops at the first blank or after 15 characters.
    // The serial is read from at most 8 characters and stops at the first non-hex one: "12ABXYZ0"
    // gives 0x12AB. A build that is negative or above 32 bits reads as 0.
    const Case cases[] = {
        {"16-digit build uses the first 15", info("1.0", "M", "1", "0000000000001234"), 123, "1.0", 1},
        {"version of five then blanks", info("1.2.3", "M", "1", "7"), 7, "1.2.3", 1},
        {"version of 16 characters", info("ABCDEFGHIJKLMNOP", "M", "1", "7"), 7, "ABCDEFGHIJKLMNO", 1},
        {"version ends at a blank", info("2.0 beta", "M", "1", "7"), 7, "2.0", 1},
        {"serial then blanks", info("1", "M", "DEADBEEF", "7"), 7, "1", 0xDEADBEEF},
        {"serial only 8 characters count", info("1", "M", "123456789ABC", "7"), 7, "1", 0x12345678},
        {"serial with non-hex inside", info("1", "M", "12ABXYZ0", "7"), 7, "1", 0x12AB},
        {"build beyond 32 bits", info("1", "M", "1", "4294967296"), 0, "1", 1},
        {"negative build", info("1", "M", "1", "-5"), 0, "1", 1},
        {"blank fields", info("", "", "", ""), 0, "", 0},
    };
    for (const Case& c : cases) {
        BirdFile bird;
        ASSERT_TRUE(load(bird, birdwriter::BuildFile(specOf({c.block})))) << c.name;
        EXPECT_EQ(bird.GetBuild(), c.build) << c.name;
        EXPECT_EQ(bird.GetVersion(), c.version) << c.name;
        EXPECT_EQ(bird.GetSerialNumber(), c.serial) << c.name;
    }

    // With no info block, every getter returns its empty value and no model matches.
    BirdFile none;  // no info block at all
    ASSERT_TRUE(load(none, birdwriter::BuildFile(specOf({birdwriter::FirmwareBlock(0, {1, 2})}))));
    EXPECT_EQ(none.GetBuild(), 0u);
    EXPECT_EQ(none.GetVersion(), "");
    EXPECT_EQ(none.GetSerialNumber(), 0u);
    EXPECT_FALSE(none.ValidateModel("KM-HUB4"));

    // With two info blocks, only the first one counts.
    BirdFile twoInfos;  // only the first info block counts
    ASSERT_TRUE(load(twoInfos, birdwriter::BuildFile(specOf({info("1.1"), info("9.9")}))));
    EXPECT_EQ(twoInfos.GetVersion(), "1.1");
}

TEST_F(BirdTest, ValidateModelIsAPrefixMatchOnTheTrimmedField) {
    BirdFile bird;
    ASSERT_TRUE(load(bird, birdwriter::BuildFile(specOf({info("1", "KM-HUB4")}))));
    struct Case {
        const char* model;
        bool expected;
    } const cases[] = {
        {"KM-HUB4", true}, {"KM-HUB", true},      {"K", true}, {"KM-HUB4X", false},
        {"KM-SW", false},  {"KM-HUB4 ", false},   {"", false}, {nullptr, false},
    };
    for (const Case& c : cases) EXPECT_EQ(bird.ValidateModel(c.model), c.expected) << (c.model ? c.model : "null");
    // This log line comes from the "KM-HUB" case: the trimmed field first, the argument second.
    EXPECT_NE(log().find("Model matches model number ([KM-HUB4] == [KM-HUB])\n"), std::string::npos);

    // Unlike the version, a model that fills all 16 characters is compared in full.
    BirdFile full;  // a model filling all 16 characters
    ASSERT_TRUE(load(full, birdwriter::BuildFile(specOf({info("1", "ABCDEFGHIJKLMNOP")}))));
    EXPECT_TRUE(full.ValidateModel("ABCDEFGHIJKLMNOP"));
    EXPECT_FALSE(full.ValidateModel("ABCDEFGHIJKLMNOPQ"));
}

// ---------------------------------------------------------------- edits

TEST_F(BirdTest, ReplaceSerialNumberStampsOnlyTheBlockHoldingTheOffsets) {
    Bytes fw1(256, 0x11), fw2(256, 0x22);
    // Serial word at device address 0x2010 (second block, 0x10 in), descriptor
    // text at 0x2040 as UTF-16LE "00000000".
    for (int i = 0; i < 8; ++i) fw2[0x40 + 2 * i] = '0', fw2[0x41 + 2 * i] = 0x00;
    fw2[0x41] = 0x03;  // a high byte that must survive
    // fw2 starts at 0x2000, so the serial word at 0x2010 lies 0x10 into its image and the
    // descriptor at 0x2040 lies 0x40 in. fw1 at 0x1000 holds neither offset.
    birdwriter::Spec spec = specOf({info(), birdwriter::SerialOffsetsBlock(0x2010, 0x2040),
                                    birdwriter::FirmwareBlock(0x1000, fw1), birdwriter::FirmwareBlock(0x2000, fw2)});
    BirdFile bird(writeTemp(birdwriter::BuildFile(spec)).c_str());
    ASSERT_TRUE(bird.hasSerialOffsets);
    EXPECT_EQ(bird.serialNumberOffset, 0x2010u);
    EXPECT_EQ(bird.descriptorOffset, 0x2040u);
    // The offsets are logged in decimal: 8208 is 0x2010 and 8256 is 0x2040.
    EXPECT_NE(log().find("BIRDFILE: Offsets: Serial number: 8208, Descriptor: 8256\n"), std::string::npos);

    ASSERT_TRUE(bird.ReplaceSerialNumber(0x40F5849A));
    const auto blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    EXPECT_EQ(imageOf(blocks[0]), fw1);
    Bytes expected = fw2;
    // The serial 0x40F5849A is stored little-endian. Each descriptor character replaces only the
    // low byte of its UTF-16LE unit, so 0x03 at 0x41 is kept.
    const uint8_t word[] = {0x9A, 0x84, 0xF5, 0x40};
    std::copy(word, word + 4, expected.begin() + 0x10);
    const char* text = "40F5849A";
    for (int i = 0; i < 8; ++i) expected[0x40 + 2 * i] = uint8_t(text[i]);
    EXPECT_EQ(imageOf(blocks[1]), expected);
    EXPECT_EQ(expected[0x41], 0x03);
    // The old value is read from the word before stamping: four bytes of 0x22 give 22222222.
    EXPECT_NE(log().find("BIRDFILE: updating serial number from 22222222 ==> 40F5849A\n"), std::string::npos);
}

TEST_F(BirdTest, ReplaceSerialNumberFailsWhenNothingCanBeStamped) {
    struct Case {
        const char* name;
        std::vector<birdwriter::Block> blocks;
    };
    const Bytes image(64, 0x5A);
    // Every case has a 64-byte image at 0x1000. The 4-byte word at offset 62 needs bytes 62 to 65,
    // and the 16-byte descriptor at offset 50 needs bytes 50 to 65, so both stick out past byte
    // 63. 0xFFFFFFFE plus four would wrap a 32-bit address.
    const Case cases[] = {
        {"not generic", {info(), birdwriter::FirmwareBlock(0x1000, image)}},
        {"both offsets 0", {birdwriter::SerialOffsetsBlock(0, 0), birdwriter::FirmwareBlock(0x1000, image)}},
        {"word outside every block", {birdwriter::SerialOffsetsBlock(0x5000, 0), birdwriter::FirmwareBlock(0x1000, image)}},
        {"word straddles the block end",
         {birdwriter::SerialOffsetsBlock(0x1000 + 62, 0), birdwriter::FirmwareBlock(0x1000, image)}},
        {"descriptor straddles the block end",
         {birdwriter::SerialOffsetsBlock(0, 0x1000 + 50), birdwriter::FirmwareBlock(0x1000, image)}},
        {"word placed, descriptor not",
         {birdwriter::SerialOffsetsBlock(0x1000, 0x9000), birdwriter::FirmwareBlock(0x1000, image)}},
        {"offset that would wrap 32 bits",
         {birdwriter::SerialOffsetsBlock(0xFFFFFFFE, 0xFFFFFFF8), birdwriter::FirmwareBlock(0x10, image)}},
        {"no firmware block", {birdwriter::SerialOffsetsBlock(0x1000, 0)}},
    };
    for (const Case& c : cases) {
        BirdFile bird;
        ASSERT_TRUE(load(bird, birdwriter::BuildFile(specOf(c.blocks)))) << c.name;
        const Bytes before = contentOf(bird);
        EXPECT_FALSE(bird.ReplaceSerialNumber(0xCAFEF00D)) << c.name;
        // Only the false return is checked when the word fits and the descriptor does not. For
        // every other case the content must also be unchanged.
        if (std::string(c.name) != "word placed, descriptor not") {
            EXPECT_EQ(contentOf(bird), before) << c.name;
        }
    }
}

TEST_F(BirdTest, DecodeFirmwareBlocksRestoresAScrambledImage) {
    const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0x0BADF00D};
    const Bytes plain1 = birdwriter::FirmwareLikeBytes(1000, 5);
    const Bytes plain2 = birdwriter::FirmwareLikeBytes(37, 6);
    const Bytes loader = birdwriter::RandomBytes(50, 7);
    birdwriter::Spec spec = specOf({birdwriter::FirmwareBlock(0, birdwriter::Scramble(plain1, key)),
                                    birdwriter::LoaderBlock(0x100, loader),
                                    birdwriter::FirmwareBlock(0x8000, birdwriter::Scramble(plain2, key))});
    BirdFile bird;
    ASSERT_TRUE(load(bird, birdwriter::BuildFile(spec)));
    const Bytes before = contentOf(bird);
    EXPECT_TRUE(bird.DecodeFirmwareBlocks(key));
    const auto firmware = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    EXPECT_EQ(imageOf(firmware[0]), plain1);
    EXPECT_EQ(imageOf(firmware[1]), plain2);  // fresh chaining byte and key index per block
    EXPECT_EQ(imageOf(bird.FindBlocks(BirdFile::BLOCK_LOADER)[0]), loader);
    // Nothing outside the firmware images changed: headers, address words, checksum.
    Bytes after = contentOf(bird);
    for (const BirdBlock& b : firmware) {
        // The image's offset in content, which is the same in both copies.
        const size_t at = b.image() - bird.content.get();
        std::copy(before.begin() + at, before.begin() + at + b.imageLength(), after.begin() + at);
    }
    EXPECT_EQ(after, before);
}

TEST_F(BirdTest, ReplaceVectorChecksumFixesOnlyBlocksAtAddressZero) {
    Bytes vectors = birdwriter::RandomBytes(64, 8);
    // The two address-0 blocks differ in size: 64 bytes, and 31 bytes, which is too short for
    // eight 32-bit words. The block at 0x4000 has the same bytes as the first one but a different
    // address.
    birdwriter::Spec spec = specOf({birdwriter::FirmwareBlock(0, vectors), birdwriter::FirmwareBlock(0x4000, vectors),
                                    birdwriter::FirmwareBlock(0, Bytes(31, 1))});
    BirdFile bird;
    ASSERT_TRUE(load(bird, birdwriter::BuildFile(spec)));
    EXPECT_TRUE(bird.ReplaceVectorChecksum());
    const auto firmware = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    Bytes fixed = vectors;
    birdwriter::FixVectorChecksum(fixed);
    EXPECT_EQ(imageOf(firmware[0]), fixed);
    // After the fix, the first eight words of the address-0 image add up to 0 modulo 2^32.
    uint32_t sum = 0;
    for (int i = 0; i < 8; ++i) {
        uint32_t w;
        memcpy(&w, firmware[0].image() + 4 * i, 4);  // little-endian host
        sum += w;
    }
    EXPECT_EQ(sum, 0u);
    // The block at a non-zero address and the block of 31 bytes are left unchanged.
    EXPECT_EQ(imageOf(firmware[1]), vectors);
    EXPECT_EQ(imageOf(firmware[2]), Bytes(31, 1));
}

TEST_F(BirdTest, ValidateDataFindsPatternsAnywhereInFirmwareBlocks) {
    Bytes image(100, 0);
    const unsigned char tail[] = {0xDE, 0xAD, 0xBE, 0xEF};
    std::copy(tail, tail + 4, image.end() - 4);
    // The firmware block stores its address big-endian in front of the image, as the searched
    // bytes 12 34 56 78 show. The raw type-0 block after it repeats the tail bytes.
    birdwriter::Spec spec = specOf({birdwriter::FirmwareBlock(0x12345678, image), birdwriter::RawBlock(0, Bytes(tail, tail + 4))});
    BirdFile bird;
    ASSERT_TRUE(load(bird, birdwriter::BuildFile(spec)));
    const unsigned char address[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_TRUE(bird.ValidateData(address, 4));  // the address word is searched too
    EXPECT_TRUE(bird.ValidateData(tail, 4));     // a pattern ending at the last byte
    // The image begins after the 4-byte address, so the tail at image offset 96 is logged at 100,
    // its offset in the block data.
    EXPECT_NE(log().find("Found data at 100\n"), std::string::npos);
    const unsigned char absent[] = {0xBE, 0xEF, 0x00};
    // In the content, BE EF is followed by the next block's type byte, 0. So this pattern could
    // only match by reading past the firmware block.
    EXPECT_FALSE(bird.ValidateData(absent, 3));  // the loader block is not searched
    Bytes longer(200, 0);
    // A pattern longer than every firmware block, and one of length 0, are both not found.
    EXPECT_FALSE(bird.ValidateData(longer.data(), 200));
    EXPECT_FALSE(bird.ValidateData(tail, 0));
}

TEST_F(BirdTest, DumpBlocksPrintsHexAndCharacters) {
    Bytes data(53);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t('A' + i % 26);
    // 0x01 is not printable, so it must appear as a blank in the character column.
    data[1] = 0x01;
    BirdFile bird;
    ASSERT_TRUE(load(bird, birdwriter::BuildFile(specOf({birdwriter::RawBlock(9, data), birdwriter::RawBlock(3, {1})}))));
    testing::internal::CaptureStdout();
    // Only the block of the given type is printed; the type-3 block is not.
    EXPECT_TRUE(bird.DumpBlocks(static_cast<BirdFile::BLOCK_TYPE>(9)));
    const std::string out = testing::internal::GetCapturedStdout();
    // Rows of 50 bytes. Each row shows its first byte's index as six decimal digits, then "%02X "
    // per byte, a blank and the characters, and ends in "\r\n". The last row ends with a blank
    // line instead.
    std::string expected = "BIRDFILE: BLOCK DUMP []\n \r\n000000: ";
    std::string column;
    for (size_t i = 0; i < 53; ++i) {
        if (i == 50) expected += " " + column + "\r\n000050: ", column.clear();
        char hex[4];
        snprintf(hex, sizeof hex, "%02X ", data[i]);
        expected += hex;
        column += isprint(data[i]) ? char(data[i]) : ' ';
    }
    expected += " " + column + "\n\n";
    EXPECT_EQ(out, expected);
}

// ---------------------------------------------------------------- object

TEST_F(BirdTest, MovingKeepsBlocksValidAndEmptiesTheSource) {
    // A default-constructed object has no blocks and an empty version.
    BirdFile empty;
    EXPECT_EQ(empty.blockCount, 0u);
    EXPECT_TRUE(empty.blocks.empty());
    EXPECT_EQ(empty.GetVersion(), "");

    const Bytes fw = birdwriter::RandomBytes(100, 3);
    BirdFile source;
    ASSERT_TRUE(load(source, birdwriter::BuildFile(specOf({info("3.1"), birdwriter::FirmwareBlock(0, fw)}))));
    // The block pointers stay valid after the move because they point into the content buffer,
    // which the move hands over rather than copies. The source is left with no blocks.
    BirdFile moved(std::move(source));
    EXPECT_EQ(source.blockCount, 0u);
    EXPECT_TRUE(source.blocks.empty());
    EXPECT_EQ(imageOf(moved.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0]), fw);
    BirdFile assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.GetVersion(), "3.1");
    EXPECT_EQ(imageOf(assigned.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0]), fw);

    // Loading again replaces everything from the previous load.
    ASSERT_TRUE(load(assigned, birdwriter::BuildFile(specOf({info("4.0")}))));
    EXPECT_EQ(assigned.blockCount, 1u);
    EXPECT_TRUE(assigned.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty());
}

// ---------------------------------------------------------------- birdtool

TEST_F(BirdTest, BirdtoolWritesWhatTheReaderReads) {
    const std::string path = dir + "/tool.bird";
    const std::string fwPath = writeTemp(birdwriter::FirmwareLikeBytes(3000, 11), "fw.bin");
    // Seven blocks: info, generic offsets, loader, two firmware, loader start, and a type-7 block
    // with flags 2. The serial word is at 0x2010, inside the firmware at 0x2000, and the
    // descriptor offset is 0.
    std::string cmd = std::string(BIRDTOOL_PATH) + " -q -o " + path +
                      " --model KM-HUB4 --serial 00000000 --version 3.4.5 --build 987"
                      " --generic 0x2010:0 --loader 0x20000000:random:100"
                      " --firmware 0x2000:file:" +
                      fwPath + " --firmware 0x8000:hex:0102030405 --loader-start 0x20000400 --block 7/2:text:hi";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    BirdFile bird(path.c_str());
    EXPECT_EQ(bird.GetVersion(), "3.4.5");
    EXPECT_EQ(bird.GetBuild(), 987u);
    EXPECT_TRUE(bird.ValidateModel("KM-HUB4"));
    EXPECT_TRUE(bird.hasSerialOffsets);
    EXPECT_EQ(bird.serialNumberOffset, 0x2010u);
    ASSERT_EQ(bird.blockCount, 7u);
    EXPECT_EQ(bird.blocks[6].type, 7);
    EXPECT_EQ(bird.blocks[6].flags, 2);
    const auto firmware = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    ASSERT_EQ(firmware.size(), 2u);
    EXPECT_EQ(imageOf(firmware[0]), birdwriter::FirmwareLikeBytes(3000, 11));
    EXPECT_EQ(imageOf(firmware[1]), (Bytes{1, 2, 3, 4, 5}));
    // A placed word with a zero descriptor offset is enough for stamping to succeed.
    EXPECT_TRUE(bird.ReplaceSerialNumber(0x11223344));

    // Damage options produce files the reader refuses or flags.
    struct Case {
        const char* options;
        bool verifies;
        bool loads;
        const char* logged;
    } const cases[] = {
        {"--format-version 0x0001", false, true, ""},
        {"--signature BIRD", false, true, ""},
        {"--truncate-by 3", true, false, "decompressing bird file"},
        {"--truncate 5", false, false, "too short"},
        {"--corrupt-stream", true, false, "decompressing bird file"},
        {"--block-count 9", true, true, "(1 != 9)"},
        {"--block-length 0:1000", true, true, "runs past the end"},
        {"--checksum 0 --trailing zero:2", true, true, "(2 != 1)"},
        {"--no-checksum", true, true, "no room for the file checksum"},
        {"--firmware 0:zero:1M", true, false, "Error (-5) decompressing"},
    };
    // Each option is applied on its own to a fresh tool run, and the result replaces the same
    // path. The counts in the logged lines, (1 != 9) and (2 != 1), show that such a run holds a
    // single block.
    for (const Case& c : cases) {
        cmd = std::string(BIRDTOOL_PATH) + " -q -o " + path + " " + c.options;
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        EXPECT_EQ(BirdFile::VerifyFile(path.c_str()), c.verifies) << c.options;
        BirdFile bird2;
        bird2.path = path;
        // Load() through the path field reports failure as false instead of throwing. A wrong
        // signature or format version fails VerifyFile but still loads, because Load does not
        // repeat those header checks.
        EXPECT_EQ(bird2.Load(), c.loads) << c.options;
        EXPECT_NE(log().find(c.logged), std::string::npos) << c.options;
    }

    // The checksum options change only the stored checksum.
    cmd = std::string(BIRDTOOL_PATH) + " -q -o " + path + " --checksum 1234ABCD";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // The stored checksum is taken as written, and the reader loads it without checking it against
    // the content.
    EXPECT_EQ(BirdFile(path.c_str()).fileChecksum, 0x1234ABCDu);
    cmd = std::string(BIRDTOOL_PATH) + " -q -o " + path + " --bad-checksum";
    ASSERT_EQ(system(cmd.c_str()), 0);
    BirdFile bad(path.c_str());
    // --bad-checksum stores the bitwise complement of the real sum, and the file still loads.
    EXPECT_EQ(bad.fileChecksum, ~birdwriter::Checksum(bad.content.get(), bad.contentSize - 4));

    // A bad command line is refused with status 2.
    for (const char* options : {"--firmware nocolon", "--level 12", "--version 12345678901234567", "--bogus", ""}) {
        // The empty entry runs the tool with no arguments at all, not even -o. stderr is discarded
        // so that usage text stays out of the test output.
        cmd = std::string(BIRDTOOL_PATH) + (options[0] ? " -o " + path + " " : std::string(" ")) + options +
              " 2>/dev/null";
        const int status = system(cmd.c_str());
        // system returns a wait status, so the exit code is read with WIFEXITED and WEXITSTATUS.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << options;
    }
}
