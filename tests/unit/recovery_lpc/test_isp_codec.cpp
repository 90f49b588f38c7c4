// The ISP client's pure pieces: UU lines, checksums, sector and copy-length
// arithmetic, rate choice and answer judgement.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recovery/NXPSerialClass.h"

using ISP = NXPSerialClass;

namespace {
std::string sEncode(const std::vector<unsigned char>& bytes) {
    char line[2 + 4 * 21 + 2];
    size_t n = ISP::uuencode(line, bytes.data(), bytes.size());
    EXPECT_EQ(n, strlen(line));
    return line;
}
}  // namespace

// The first character of each line counts the bytes: '#' for three, '!' for one, '$' for four, and
// '`' rather than a blank for none. Four bytes take two groups, so "$$C16>```" is 1 + 8 characters
// long.
TEST(IspCodec, UUEncodeKnownLines) {
    struct Row {
        std::vector<unsigned char> bytes;
        const char* line;
    } rows[] = {
        {{0, 0, 0}, "#````"},            // zero values are the grave accent, not a blank
        {{'C', 'a', 't'}, "#0V%T"},
        {{0xFF}, "!_P``"},               // one byte: padded group, count 1
        {{0x12, 0x34, 0x56, 0x78}, "$$C16>```"},
        {{}, "`"},
    };
    for (const Row& row : rows) EXPECT_EQ(sEncode(row.bytes), row.line);
}

TEST(IspCodec, UURoundTripEveryLength) {
    // Every length up to a full line is round-tripped. Adding n to the pattern gives each length
    // different content. The expected size is 1 + 4 * ceil(n / 3); for example, n = 4 gives 1 + 4
    // * 2 = 9 characters.
    for (size_t n = 1; n <= ISP::MAX_BYTES_PER_LINE; ++n) {
        std::vector<unsigned char> bytes(n);
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 37 + n);
        std::string line = sEncode(bytes);
        EXPECT_EQ(line.size(), 1 + 4 * ((n + 2) / 3));
        unsigned char back[64];
        ASSERT_EQ(ISP::uudecode(back, sizeof back, line.c_str()), static_cast<int>(n)) << n;
        EXPECT_EQ(0, memcmp(back, bytes.data(), n)) << n;
    }
    // Blanks in place of grave accents decode the same (other encoders use them).
    unsigned char back[4];
    // With a count of 3, four blanks decode to three zero bytes, so a blank and a grave accent
    // both stand for the value 0.
    EXPECT_EQ(ISP::uudecode(back, sizeof back, "#    "), 3);
    EXPECT_EQ(back[0] | back[1] | back[2], 0);
}

TEST(IspCodec, UUDecodeRefusesBadLines) {
    unsigned char buffer[8];
    // Each bad line returns -1: an empty line, a count larger than the buffer, a line with too few
    // groups for its count (4 bytes need two groups, 8 characters), and a null pointer.
    EXPECT_EQ(ISP::uudecode(buffer, sizeof buffer, ""), -1);
    EXPECT_EQ(ISP::uudecode(buffer, sizeof buffer, "M"), -1);        // 45 bytes into 8
    EXPECT_EQ(ISP::uudecode(buffer, sizeof buffer, "$$C1"), -1);     // 4 bytes need 8 characters
    EXPECT_EQ(ISP::uudecode(buffer, sizeof buffer, nullptr), -1);
}

// The sum is not cut to a byte: 900 bytes of 0xFF give 900 * 255 = 229500, and zero bytes give 0.
TEST(IspCodec, ChecksumIsThePlainByteSum) {
    std::vector<unsigned char> bytes(900, 0xFF);
    EXPECT_EQ(ISP::Checksum(bytes.data(), bytes.size()), 900u * 255u);
    EXPECT_EQ(ISP::Checksum(bytes.data(), 0), 0u);
}

// Sectors are 4 KiB below 0x10000 (0x1000 is sector 1, 0xFFFF is 15), then 32 KiB each (0x10000 is
// 16, 0x18000 is 17, 0x7FFFF is 29). From 0x80000 up, including 0xFFFFFFFF, the result stays at
// 30.
TEST(IspArithmetic, SectorFromAddress) {
    struct {
        unsigned address, sector;
    } rows[] = {{0x0, 0}, {0xFFF, 0}, {0x1000, 1}, {0xFFFF, 15}, {0x10000, 16},
                {0x17FFF, 16}, {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
    for (auto& row : rows) EXPECT_EQ(ISP::SectorFromAddress(row.address), row.sector) << std::hex << row.address;
}

// Lengths round up to 256, 512, 1024 or 4096, and 0 still gives 256. Past 4096 the length comes
// back unchanged (4097), which CopyToFlash then refuses.
TEST(IspArithmetic, CopyLength) {
    struct {
        unsigned n, length;
    } rows[] = {{0, 256}, {1, 256}, {256, 256}, {257, 512}, {513, 1024}, {1024, 1024},
                {1025, 4096}, {1808, 4096}, {4096, 4096}, {4097, 4097}};
    for (auto& row : rows) EXPECT_EQ(ISP::CopyLength(row.n), row.length) << row.n;
}

// Rates up to 2400 give index 0, and rates between listed entries take the next higher one (2401
// gives 1, 100000 gives 6). Anything above 230400 falls back to 2, the index of 9600.
TEST(IspArithmetic, RateIndex) {
    struct {
        unsigned baud;
        int index;
    } rows[] = {{0, 0}, {2400, 0}, {2401, 1}, {9600, 2}, {57600, 5}, {100000, 6},
                {115200, 6}, {230400, 7}, {230401, 2}, {921600, 2}};
    for (auto& row : rows) EXPECT_EQ(ISP::RateIndex(row.baud), row.index) << row.baud;
}

// Traced: (4 * 9000 + 18000) / 9600 = 54000 / 9600 = 5 in integer division, plus 1 gives 6 ms.
TEST(IspArithmetic, WaitTime) {
    EXPECT_EQ(ISP::WaitTimeMs(14, 115200), (14u * 9000 + 18000) / 115200 + 1);
    EXPECT_EQ(ISP::WaitTimeMs(4, 9600), 6u);
}

// The leading decimal number picks the text, with or without a trailing CRLF. A number past the
// known codes, a negative one, or a null pointer gives "Unknown error".
TEST(IspAnswers, ErrorText) {
    EXPECT_STREQ(ISP::GetErrorText("0\r\n"), "CMD_SUCCESS");
    EXPECT_STREQ(ISP::GetErrorText("9\r\n"), "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
    EXPECT_STREQ(ISP::GetErrorText("19"), "CODE_READ_PROTECTION_ENABLED");
    EXPECT_STREQ(ISP::GetErrorText("25\r\n"), "Unknown error");
    EXPECT_STREQ(ISP::GetErrorText("-1\r\n"), "Unknown error");
    EXPECT_STREQ(ISP::GetErrorText(nullptr), "Unknown error");
}

// With echo on, the echoed command before '\r' is passed over and the closing number decides. A
// two-digit code ending in 0 yields its first digit, so 10 is never read as success '0'. A
// non-numeric answer like "OK" yields 'K', and an empty line yields '\0'.
TEST(IspAnswers, ReturnCodeCharacter) {
    struct {
        const char* line;
        bool echo;
        char code;
    } rows[] = {
        {"0\r\n", false, '0'},  {"1\r\n", false, '1'},  {"0\r\n", true, '0'},  {"1\r\n", true, '1'},
        // echo left in the line: the number that closes it decides
        {"U 23130\r0\r\n", true, '0'}, {"E 0 29\r9\r\n", true, '9'},
        // codes that end in 0 are failures
        {"10\r\n", true, '1'},  {"20\r\n", true, '2'},  {"10\r\n", false, '1'},  {"00\r\n", true, '0'},
        {"OK\r\n", true, 'K'},  {"", false, '\0'},
    };
    for (auto& row : rows)
        EXPECT_EQ(ISP::ReturnCodeChar(row.line, strlen(row.line), row.echo), row.code) << row.line << row.echo;
}
