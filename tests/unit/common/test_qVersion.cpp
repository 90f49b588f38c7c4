/*
 * Tests for the version helpers: packing major, minor and patch into one 32-bit value, telling the
 * legacy layout from the current one, and parsing the fields and text back out. They also test
 * comparing triples and reading the library's own version, string and feature list. Legacy values
 * put major in the top nibble, minor in the next nibble and patch in the low 24 bits. Current
 * values start with the byte 0x2F followed by one byte each for major, minor and patch, so 2.15.0
 * packs to 0x2F020F00.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Kelmarion2/common/qVersion.h"

TEST(QVersion, PackAndParse) {
    struct Case {
        uint8_t major, minor, patch;
        uint32_t packed;
        bool legacy;
        const char* text;
    };
    // 2.14.5 is still legacy, since 2<<28 | 14<<24 | 5 gives 0x2E000005. From 2.15 on, and for any
    // major above 2, the 0x2F-prefixed layout is used, so 3.0.1 becomes 0x2F030001.
    const Case cases[] = {
        {2, 14, 5, 0x2E000005u, true, "2.14.5"},
        {2, 15, 0, 0x2F020F00u, false, "2.15.0"},
        {3, 0, 1, 0x2F030001u, false, "3.0.1"},
        {1, 3, 10, 0x1300000Au, true, "1.3.10"},
        {0, 0, 0, 0x00000000u, true, "0.0.0"},
        {2, 10, 4, 0x2A000004u, true, "2.10.4"},
        {2, 255, 255, 0x2F02FFFFu, false, "2.255.255"},
        {255, 0, 7, 0x2FFF0007u, false, "255.0.7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qVersion_Pack(c.major, c.minor, c.patch), c.packed);
        EXPECT_EQ(qVersion_IsLegacyFormat(c.packed), c.legacy);
        EXPECT_EQ(qVersion_ParseMajor(c.packed), c.major);
        EXPECT_EQ(qVersion_ParseMinor(c.packed), c.minor);
        EXPECT_EQ(qVersion_ParsePatch(c.packed), c.patch);
        char text[32];
        // ParseString returns the length of the whole text, not counting the terminator.
        EXPECT_EQ(qVersion_ParseString(c.packed, text, sizeof(text)), static_cast<int>(strlen(c.text)));
        EXPECT_STREQ(text, c.text);
    }
}

TEST(QVersion, FormatBoundaryAndLegacyPatchWidth) {
    // Legacy values keep a 24-bit patch.
    EXPECT_EQ(qVersion_ParsePatch(0x1EFFFFFFu), 0xFFFFFFu);
    EXPECT_EQ(qVersion_ParseMinor(0x1EFFFFFFu), 14);
    // 0x1EFFFFFF splits as major 1, minor 0xE and patch 0xFFFFFF.
    EXPECT_EQ(qVersion_ParseMajor(0x1EFFFFFFu), 1);
    // 2.14 is the last legacy minor of major 2; top nibble 3 and up is current.
    EXPECT_TRUE(qVersion_IsLegacyFormat(0x2EFFFFFFu));
    // Only the top byte decides: 0x2F and above is current, and anything below is legacy,
    // including major 1 with minor nibble 15.
    EXPECT_FALSE(qVersion_IsLegacyFormat(0x2F000000u));
    EXPECT_FALSE(qVersion_IsLegacyFormat(0x30000000u));
    EXPECT_TRUE(qVersion_IsLegacyFormat(0x1F000000u));
    // The legacy format keeps only the low 4 bits of minor.
    EXPECT_EQ(qVersion_Pack(1, 0x13, 0), 0x13000000u);
}

TEST(QVersion, ParseStringTruncatesAndReportsFullLength) {
    const uint32_t packed = qVersion_Pack(2, 15, 123);
    char small[5];
    memset(small, 'x', sizeof(small));
    // The full text "2.15.123" has 8 characters; a 5-byte buffer receives the first 4 plus a
    // terminator, in the manner of snprintf.
    EXPECT_EQ(qVersion_ParseString(packed, small, sizeof(small)), 8);
    EXPECT_STREQ(small, "2.15");
    EXPECT_EQ(qVersion_ParseString(packed, nullptr, 100), 8) << "a null buffer only measures";
    char untouched = 'z';
    // A size of 0 writes nothing, not even a terminator, yet the call still reports 8.
    EXPECT_EQ(qVersion_ParseString(packed, &untouched, 0), 8);
    EXPECT_EQ(untouched, 'z');
}

TEST(QVersion, Compare) {
    struct Case {
        uint8_t a[3], b[3];
        bool atLeast;
    };
    // Major is compared first, then minor, then patch, and equal versions count as at least.
    const Case cases[] = {
        {{2, 12, 0}, {2, 12, 0}, true},
        {{2, 12, 0}, {2, 12, 1}, false},
        {{2, 12, 1}, {2, 12, 0}, true},
        {{2, 13, 0}, {2, 12, 255}, true},
        {{2, 11, 255}, {2, 12, 0}, false},
        {{3, 0, 0}, {2, 255, 255}, true},
        {{1, 255, 255}, {2, 0, 0}, false},
        {{2, 10, 4}, {2, 10, 4}, true},
        {{255, 255, 255}, {255, 255, 255}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.a[0]) << "." << int(c.a[1]) << "." << int(c.a[2]) << " vs "
                                        << int(c.b[0]) << "." << int(c.b[1]) << "." << int(c.b[2]));
        EXPECT_EQ(qVersion_IsAtLeastCompare(c.a[0], c.a[1], c.a[2], c.b[0], c.b[1], c.b[2]), c.atLeast);
    }
}

TEST(QVersion, LibraryVersion) {
    EXPECT_EQ(qVersion_GetMajor(), 2);
    EXPECT_EQ(qVersion_GetMinor(), 12);
    EXPECT_EQ(qVersion_GetPatch(), 0);
    // IsAtLeast asks whether the library's own version, 2.12.0, is at or above the version given.
    EXPECT_TRUE(qVersion_IsAtLeast(2, 12, 0));
    EXPECT_TRUE(qVersion_IsAtLeast(2, 11, 9));
    EXPECT_FALSE(qVersion_IsAtLeast(2, 13, 0));
    EXPECT_FALSE(qVersion_IsAtLeast(2, 12, 1));
    EXPECT_FALSE(qVersion_IsAtLeast(3, 0, 0));
}

TEST(QVersion, LibraryVersionStringIsOneStaticBuffer) {
    // First calls from several threads at once must all see the finished text.
    std::vector<const char*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); i++) {
        threads.emplace_back([&seen, i] { seen[i] = qVersion_GetString(); });
    }
    for (std::thread& t : threads) t.join();
    for (const char* s : seen) {
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, "2.12.0");
        EXPECT_EQ(s, seen[0]);
    }
    // A later call returns that same buffer again.
    EXPECT_EQ(qVersion_GetString(), seen[0]);
}

TEST(QVersion, Features) {
    EXPECT_TRUE(qVersion_HasFeature("VERSION"));
    // Names are matched exactly, so wrong case, a prefix, a trailing space, the empty name and the
    // description text are all refused.
    for (const char* name : {"version", "VERSIO", "VERSION ", "", "Version Query API"}) {
        EXPECT_FALSE(qVersion_HasFeature(name)) << '"' << name << '"';
    }
    EXPECT_FALSE(qVersion_HasFeature(nullptr));

    char* list = qVersion_GetFeatureList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "VERSION - Version Query API");
    // DestroyFeatureList frees the list and sets the caller's pointer to null, so a second call
    // sees null and returns qErrParam.
    EXPECT_EQ(qVersion_DestroyFeatureList(&list), qErrNone);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(qVersion_DestroyFeatureList(&list), qErrParam);
    EXPECT_EQ(qVersion_DestroyFeatureList(nullptr), qErrParam);
}
