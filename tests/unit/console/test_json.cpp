// The JSON writer: text from devices and servers must never break the document.
#include <gtest/gtest.h>

#include <string>

#include "app/json/JsonValue.h"

TEST(JsonValue, QuotesEveryTextSafely) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there\nline\r", "\"tab\\there\\nline\\r\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"bad\xFF", "\"bad\xEF\xBF\xBD\""},                 // stray byte
        {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},  // sequence cut short
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},        // overlong '/'
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
    };
    for (const Case& c : cases) EXPECT_EQ(JsonValue(c.in).Dump(), c.out) << c.out;
}

TEST(JsonValue, BuildsNestedDocumentsInOrder) {
    // Objects keep insertion order, and Set on an existing key replaces the value in place. Set
    // returns the stored value, so Append can chain onto it. Doubles print with three decimals,
    // and infinity prints as null.
    JsonValue doc = JsonValue::Object();
    doc.Set("b", 1);
    doc.Set("a", JsonValue::Array()).Append(true);
    doc.Find("a")->Append(JsonValue());
    doc.Set("b", 4294967295u);  // replaces, keeps its place
    doc.Set("r", 1.5);
    doc.Set("inf", 1.0 / 0.0);
    EXPECT_EQ(doc.Dump(), "{\"b\":4294967295,\"a\":[true,null],\"r\":1.500,\"inf\":null}");
}
