#pragma once
// A JSON value built in memory and written out as one document. Objects keep
// their keys in the order they were set, so documents read the same on every
// run. Text is escaped for JSON on output: quotes, backslashes and every
// control character; bytes that are not valid UTF-8 become U+FFFD, so text
// read from devices or servers can never break the document.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class JsonValue {
public:
    enum class Kind { Null, Bool, Integer, Real, Text, Array, Object };

    JsonValue() = default;  // null
    JsonValue(bool value) : kind(Kind::Bool), boolean(value) {}
    JsonValue(int value) : kind(Kind::Integer), integer(value) {}
    JsonValue(unsigned value) : kind(Kind::Integer), integer(value) {}
    JsonValue(long long value) : kind(Kind::Integer), integer(value) {}
    JsonValue(unsigned long long value) : kind(Kind::Integer), integer(static_cast<long long>(value)) {}
    JsonValue(double value) : kind(Kind::Real), real(value) {}
    JsonValue(const char* value) : kind(Kind::Text), text(value ? value : "") {}
    JsonValue(std::string value) : kind(Kind::Text), text(std::move(value)) {}

    static JsonValue Array() { JsonValue v; v.kind = Kind::Array; return v; }
    static JsonValue Object() { JsonValue v; v.kind = Kind::Object; return v; }

    // Object: sets (or replaces) a member. Array: appends an element.
    JsonValue& Set(const std::string& key, JsonValue value);
    JsonValue& Append(JsonValue value);
    // The member of an object, or nullptr.
    const JsonValue* Find(const std::string& key) const;
    JsonValue* Find(const std::string& key);

    Kind Type() const { return kind; }
    bool IsNull() const { return kind == Kind::Null; }

    // The document as compact JSON text (no newline at the end).
    std::string Dump() const;

private:
    void dumpTo(std::string& out) const;

    Kind kind = Kind::Null;
    bool boolean = false;
    long long integer = 0;
    double real = 0.0;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;
};

// Appends `text` as a quoted JSON string.
void JsonQuote(std::string& out, const std::string& text);
