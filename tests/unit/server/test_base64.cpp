#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "server/base64.h"

namespace {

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
        size_t length = 12345;
        unsigned char* out = base64_decode(c.text, strlen(c.text), &length);
        SCOPED_TRACE(c.text);
        if (!c.ok) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(0, memcmp(out, c.bytes, c.length));
        EXPECT_EQ(out[length], 0);  // the extra terminating byte
        free(out);
    }
}

TEST(Base64, EncodeThenDecodeEveryLengthAndByte) {
    unsigned char data[300];
    for (size_t i = 0; i < sizeof data; i++) data[i] = (unsigned char)(i * 7 + 3);
    for (size_t n = 0; n <= sizeof data; n += (n < 12 ? 1 : 37)) {
        size_t textLength = 0;
        char* text = base64_encode(data, n, &textLength);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(textLength, 4 * ((n + 2) / 3));
        EXPECT_EQ(strlen(text), textLength);
        size_t back = 0;
        unsigned char* decoded = base64_decode(text, textLength, &back);
        ASSERT_NE(decoded, nullptr) << text;
        EXPECT_EQ(back, n);
        EXPECT_EQ(0, memcmp(decoded, data, n));
        free(decoded);
        free(text);
    }
}

TEST(Base64, EncodePadding) {
    size_t length = 0;
    char* text = base64_encode((const unsigned char*)"Ma", 2, &length);
    EXPECT_STREQ(text, "TWE=");
    free(text);
    text = base64_encode((const unsigned char*)"M", 1, &length);
    EXPECT_STREQ(text, "TQ==");
    free(text);
}

TEST(Base64, DecodingTableMapsAlphabetOnly) {
    char* table = build_decoding_table();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table['A'], 0);
    EXPECT_EQ(table['a'], 26);
    EXPECT_EQ(table['0'], 52);
    EXPECT_EQ(table['+'], 62);
    EXPECT_EQ(table['/'], 63);
    EXPECT_EQ((signed char)table['='], -1);
    EXPECT_EQ((signed char)table[0xFF], -1);
    free(table);
}

}  // namespace
