/*
 * Implements JsonValue's member access and its output as compact JSON text. Objects are a vector
 * of key/value pairs searched linearly, so a key keeps the position of its first Set and Find
 * returns that one member; arrays are a plain vector. Dump walks the tree recursively through
 * dumpTo, and JsonQuote escapes every string and object key on the way out, so bad text is
 * repaired at output time rather than when it is stored.
 */
#include "app/json/JsonValue.h"

#include <cmath>
#include <cstdio>

JsonValue& JsonValue::Set(const std::string& key, JsonValue value) {
    // Replacing an existing key keeps its original position, so output order is the order of each
    // key's first Set.
    for (auto& member : members) {
        if (member.first == key) {
            member.second = std::move(value);
            return member.second;
        }
    }
    // The returned reference points into members and becomes invalid when a later Set on this
    // object adds a key, since the vector may reallocate.
    members.emplace_back(key, std::move(value));
    return members.back().second;
}

JsonValue& JsonValue::Append(JsonValue value) {
    items.push_back(std::move(value));
    return items.back();
}

const JsonValue* JsonValue::Find(const std::string& key) const {
    for (const auto& member : members)
        if (member.first == key) return &member.second;
    return nullptr;
}

JsonValue* JsonValue::Find(const std::string& key) {
    for (auto& member : members)
        if (member.first == key) return &member.second;
    return nullptr;
}

namespace {
// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8Length(const std::string& s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned min;
    unsigned cp;
    // ASCII is one byte; lead bytes 0x80..0xBF and 0xF8..0xFF reach the final else and count as
    // invalid.
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    // A sequence cut off by the end of the text is invalid, so nothing is read past the end.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // min is the smallest code point the length may encode: C0 80 decodes to 0, below 0x80, and is
    // rejected as overlong.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}
}  // namespace

void JsonQuote(std::string& out, const std::string& text) {
    out += '"';
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
            continue;
        }
        size_t n = utf8Length(text, i);
        // Only the bad byte is replaced and skipped, and the next bytes are examined afresh: E2 82
        // followed by 'A' gives two U+FFFD and then 'A'.
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    out += '"';
}

void JsonValue::dumpTo(std::string& out) const {
    switch (kind) {
        case Kind::Null: out += "null"; break;
        case Kind::Bool: out += boolean ? "true" : "false"; break;
        case Kind::Integer: out += std::to_string(integer); break;
        case Kind::Real: {
            if (!std::isfinite(real)) {  // JSON has no infinities or NaN
                out += "null";
                break;
            }
            char number[32];
            // Reals always get three decimals: 1.5 becomes 1.500 and 0.0004 becomes 0.000.
            snprintf(number, sizeof number, "%.3f", real);
            out += number;
            break;
        }
        case Kind::Text: JsonQuote(out, text); break;
        case Kind::Array: {
            out += '[';
            for (size_t i = 0; i < items.size(); ++i) {
                if (i) out += ',';
                items[i].dumpTo(out);
            }
            out += ']';
            break;
        }
        case Kind::Object: {
            out += '{';
            for (size_t i = 0; i < members.size(); ++i) {
                if (i) out += ',';
                JsonQuote(out, members[i].first);
                out += ':';
                members[i].second.dumpTo(out);
            }
            out += '}';
            break;
        }
    }
}

// Everything is appended into one string through dumpTo, so nested values add their text in place
// instead of each returning a string.
std::string JsonValue::Dump() const {
    std::string out;
    dumpTo(out);
    return out;
}
