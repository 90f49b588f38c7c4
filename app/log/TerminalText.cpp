/*
 * Makes outside text harmless to show on a terminal. Printable ASCII and well-formed printable
 * UTF-8 pass through byte for byte, while control bytes and bytes outside a valid sequence become
 * visible backslash escapes. EscapeField and EscapeMessage share sEscape and differ only in
 * whether newline and tab are kept as layout.
 */
#include "app/log/TerminalText.h"

#include <cstdint>

namespace {

// Length of the well-formed UTF-8 sequence at text[i] for a printable code
// point (C1 controls U+0080..U+009F excluded), or 0.
size_t sPrintableSequence(std::string_view text, size_t i) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length;
    uint32_t point;
    // Lead bytes 0xC0, 0xC1 and those above 0xF4 are rejected here, since they start only overlong
    // or out-of-range forms; so two-byte sequences need no overlong check below.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        unsigned char c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        point = (point << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates, beyond Unicode, and the C1 controls.
    if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) || point > 0x10FFFF ||
        (point >= 0xD800 && point <= 0xDFFF) || (point >= 0x80 && point <= 0x9F))
        return 0;
    return length;
}

std::string sEscape(std::string_view text, bool keepLayout) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Printable ASCII passes unchanged; DEL (0x7F) falls through to the hex escape.
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A high byte that starts no printable sequence is escaped byte by byte, so the C1 control
        // C2 9B becomes \xc2\x9b.
        if (c >= 0x80) {
            size_t length = sPrintableSequence(text, i);
            if (length != 0) {
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
        }
        if ((c == '\n' || c == '\t') && keepLayout) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            // Any other byte becomes \x and two lower-case hex digits: ESC, 0x1B, becomes \x1b.
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
        ++i;
    }
    return out;
}

}  // namespace

std::string EscapeField(std::string_view text) { return sEscape(text, false); }

std::string EscapeMessage(std::string_view text) { return sEscape(text, true); }
