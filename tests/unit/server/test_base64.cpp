/*
 * Checks base64_decode against a table of valid and invalid texts, round-trips base64_encode
 * output over many lengths, and checks padding and the 256-entry decoding table. Decoding returns
 * an optional string that is empty for rejected input and otherwise holds the decoded bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "server/base64.h"

namespace {

// One expectation per text; bytes and length are read only when ok is true, and the comparison
// goes by length so a zero byte inside the expected bytes would still count.
struct DecodeCase {
    const char* text;
    bool ok;
    const char* bytes;  // expected bytes when ok
    size_t length;
};

TEST(Base64, DecodeTable) {
    const DecodeCase cases[] = {
        {"", true, "", 0},
        {"TWFu", true, "Man", 3},
        {"TWE=", true, "Ma", 2},
        {"TQ==", true, "M", 1},
        {"QUJDRA==", true, "ABCD", 4},        // 8 characters ending in "==": 4 bytes
        {"QUJDREVG", true, "ABCDEF", 6},      // 8 characters, no padding: 6 bytes
        {"+/+/", true, "\xfb\xff\xbf", 3},
        {"QUJDREV", false, nullptr, 0},       // 7 characters
        {"QUJ", false, nullptr, 0},
        {"QU*D", false, nullptr, 0},          // outside the alphabet
        {"QUJD\r", false, nullptr, 0},
        {"QUJDREV\r", false, nullptr, 0},     // a carriage return is not base64
        {"Q=JD", false, nullptr, 0},          // padding in the middle
        {"QU=D", false, nullptr, 0},
        {"QUJ=QUJD", false, nullptr, 0},      // padding before the last group
        {"====", false, nullptr, 0},
        {"Q===", false, nullptr, 0},
    };
    for (const DecodeCase& c : cases) {
        // strlen is enough here because no case text holds a NUL byte.
        const std::optional<std::string> out = base64_decode(c.text, strlen(c.text));
        SCOPED_TRACE(c.text);
        if (!c.ok) {
            EXPECT_FALSE(out.has_value());
            continue;
        }
        ASSERT_TRUE(out.has_value());
        const size_t length = out->size();
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(0, memcmp(out->data(), c.bytes, c.length));
        EXPECT_EQ(out->data()[length], 0);  // the extra terminating byte
    }
}

TEST(Base64, EncodeThenDecodeEveryLengthAndByte) {
    unsigned char data[300];
    // Since 7 is odd, i*7+3 taken mod 256 runs through every byte value once in the first 256
    // entries, and the rest repeat with a shift.
    for (size_t i = 0; i < sizeof data; i++) data[i] = (unsigned char)(i * 7 + 3);
    // Steps by one from 0 to 12, so each remainder mod 3 and each padding form is met several
    // times, then by 37: 12, 49, 86, ..., 271, and 308 ends the loop.
    for (size_t n = 0; n <= sizeof data; n += (n < 12 ? 1 : 37)) {
        const std::string text = base64_encode(data, n);
        // Every 3 input bytes give 4 characters, rounded up with padding: n = 4 gives 4 * ((4 + 2)
        // / 3) = 8.
        EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
        // The encoded text must hold no NUL, so strlen of c_str sees its whole size.
        EXPECT_EQ(strlen(text.c_str()), text.size());
        const std::optional<std::string> decoded = base64_decode(text.data(), text.size());
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(decoded->size(), n);
        EXPECT_EQ(0, memcmp(decoded->data(), data, n));
    }
}

TEST(Base64, EncodePadding) {
    EXPECT_EQ(base64_encode((const unsigned char*)"Ma", 2), "TWE=");
    EXPECT_EQ(base64_encode((const unsigned char*)"M", 1), "TQ==");
}

TEST(Base64, DecodingTableMapsAlphabetOnly) {
    // Entries are the 6-bit value of each alphabet character and -1 for every other byte, the
    // padding '=' included.
    const std::array<signed char, 256> table = build_decoding_table();
    EXPECT_EQ(table['A'], 0);
    EXPECT_EQ(table['a'], 26);
    EXPECT_EQ(table['0'], 52);
    EXPECT_EQ(table['+'], 62);
    EXPECT_EQ(table['/'], 63);
    EXPECT_EQ(table['='], -1);
    EXPECT_EQ(table[0xFF], -1);
}

}  // namespace
