// The checks a BIRD file passes before it reaches a device or the store: the
// LPC17xx vector-table rule at its edges, and what a download must be.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/BirdFile.h"
#include "tools/birdtool/BirdWriter.h"
#include "updater/FirmwareCheck.h"

using birdwriter::Bytes;

namespace {

void putLE32(Bytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

// A 64-byte image whose vector table holds the stack pointer and reset vector
// given, with the checksum word set so words 0 to 7 add up to 0.
Bytes image(uint32_t stack, uint32_t reset, bool fixChecksum = true) {
    Bytes bytes(64, 0x11);
    putLE32(bytes, 0, stack);
    putLE32(bytes, 4, reset);
    uint32_t sum = 0;
    for (int i = 0; i < 7; ++i)
        sum += uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
               uint32_t(bytes[4 * i + 3]) << 24;
    putLE32(bytes, 28, fixChecksum ? 0u - sum : 0x12345678u);
    return bytes;
}

BirdFile loaded(const std::vector<birdwriter::Block>& blocks) {
    birdwriter::Spec spec;
    spec.blocks = blocks;
    Bytes file = birdwriter::BuildFile(spec);
    BirdFile bird;
    EXPECT_TRUE(bird.LoadFromMemory(file.data(), file.size()));
    return bird;
}

std::string lpcDefect(uint32_t address, const Bytes& firstImage) {
    return updater_helpers::lpc_vector_table_defect(loaded({birdwriter::FirmwareBlock(address, firstImage)}));
}

}  // namespace

TEST(FirmwareCheck, LpcVectorTableRule) {
    // stack pointer, reset vector, whether the checksum is right, accepted
    struct Case {
        uint32_t stack, reset;
        bool checksum, accepted;
    } cases[] = {
        {0x10008000, 0x000001C1, true, true},    // top of local SRAM, Thumb handler in flash
        {0x20084000, 0x0007FFF1, true, true},    // top of AHB SRAM, handler at the end of flash
        {0x10004000, 0x00000021, true, true},    // first address past the 8 checked words
        {0x10000000, 0x000001C1, true, false},   // bottom of RAM: no room for a stack
        {0x10008004, 0x000001C1, true, false},   // past local SRAM
        {0x10007FFE, 0x000001C1, true, false},   // not word-aligned
        {0x2007C000, 0x000001C1, true, false},   // bottom of AHB SRAM
        {0x5BBD419F, 0x000001C1, true, false},   // garbage, as an image scrambled for another chip gives
        {0x10008000, 0x000001C0, true, false},   // even: not Thumb code
        {0x10008000, 0x00000011, true, false},   // inside the vector table
        {0x10008000, 0x00080001, true, false},   // past the end of flash
        {0x10008000, 0x000001C1, false, false},  // the boot ROM would not start it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.stack << " " << c.reset << " " << c.checksum);
        EXPECT_EQ(lpcDefect(0, image(c.stack, c.reset, c.checksum)).empty(), c.accepted);
    }
    const Bytes good = image(0x10008000, 0x000001C1);
    EXPECT_FALSE(lpcDefect(0x1000, good).empty());                                   // not at address 0
    EXPECT_FALSE(lpcDefect(0, Bytes(good.begin(), good.begin() + 28)).empty());     // table cut short
    EXPECT_FALSE(lpcDefect(0, Bytes{0, 0, 0, 0}).empty());                           // only the closing block
}

TEST(FirmwareCheck, FileDefects) {
    const Bytes good = image(0x10008000, 0x000001C1);
    EXPECT_EQ(updater_helpers::firmware_defect(loaded({birdwriter::FirmwareBlock(0, good)})), "");
    EXPECT_EQ(updater_helpers::firmware_defect(loaded({birdwriter::LoaderBlock(0x1000, good)})),
              "it holds no firmware block");
    EXPECT_EQ(updater_helpers::firmware_defect(
                  loaded({birdwriter::FirmwareBlock(0, good), birdwriter::RawBlock(1, {1, 2, 3})})),
              "firmware block 2 has 3 bytes, too few for its 4-byte load address");
}

TEST(FirmwareCheck, DownloadMustBeTheBuildAskedFor) {
    birdwriter::Spec spec;
    spec.blocks = {birdwriter::InfoBlock("1300", "2.0.1", "40F5849A", "Finch"),
                   birdwriter::FirmwareBlock(0x8000, Bytes(100, 7))};
    const Bytes file = birdwriter::BuildFile(spec);
    EXPECT_EQ(updater_helpers::download_defect(file.data(), file.size(), 1300), "");
    EXPECT_EQ(updater_helpers::download_defect(file.data(), file.size(), 1301),
              "the BIRD file holds build 1300, not build 1301");
    EXPECT_EQ(updater_helpers::download_defect(file.data(), file.size() / 2, 1300),
              "the BIRD file is damaged (its content cannot be unpacked)");
    const Bytes text = {'<', 'h', 't', 'm', 'l', '>', 0};
    EXPECT_EQ(updater_helpers::download_defect(text.data(), text.size(), 1300), "the answer is not a BIRD file");
    // a file without an info block names no build: any build may be stored under it
    spec.blocks.erase(spec.blocks.begin());
    const Bytes plain = birdwriter::BuildFile(spec);
    EXPECT_EQ(updater_helpers::download_defect(plain.data(), plain.size(), 42), "");
    spec.declaredBlockCount = 5;
    const Bytes miscounted = birdwriter::BuildFile(spec);
    EXPECT_EQ(updater_helpers::download_defect(miscounted.data(), miscounted.size(), 42),
              "the BIRD file is damaged: the file reports 5 blocks but holds 1");
}
