/*
 * Converts bytes to standard base64 text and back. Encoding packs three input bytes at a time into
 * a 24-bit group and writes four alphabet characters, then overwrites the tail with '=' as
 * mod_table requires. Decoding checks the length and padding first, sizes its result from them,
 * and maps each character through a reverse table built once, on the first decode.
 */
#include "server/base64.h"

#include <cstdint>

static const char encoding_table[] = {
    'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V',
    'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r',
    's', 't', 'u', 'v', 'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};
// Padding characters for each remainder of length modulo 3: one leftover byte needs two '=', two
// leftover bytes need one.
static const int mod_table[] = {0, 2, 1};

std::array<signed char, 256> build_decoding_table() {
    std::array<signed char, 256> table;
    table.fill(-1);
    for (int i = 0; i < 64; i++) table[(unsigned char)encoding_table[i]] = (signed char)i;
    return table;
}

std::string base64_encode(const unsigned char* data, size_t length) {
    // For 4 bytes this gives 4 * ((4 + 2) / 3) = 8 characters; the last group reads its missing
    // bytes as 0.
    const size_t textLength = 4 * ((length + 2) / 3);
    std::string text(textLength, '\0');
    size_t j = 0;
    for (size_t i = 0; i < length;) {
        uint32_t a = i < length ? data[i++] : 0;
        uint32_t b = i < length ? data[i++] : 0;
        uint32_t c = i < length ? data[i++] : 0;
        uint32_t triple = (a << 16) | (b << 8) | c;
        text[j++] = encoding_table[(triple >> 18) & 0x3F];
        text[j++] = encoding_table[(triple >> 12) & 0x3F];
        text[j++] = encoding_table[(triple >> 6) & 0x3F];
        text[j++] = encoding_table[triple & 0x3F];
    }
    // For 4 bytes, mod_table[1] is 2, so the last two characters, which encoded only the zero
    // fill, become '='.
    for (int i = 0; i < mod_table[length % 3]; i++) text[textLength - 1 - i] = '=';
    return text;
}

std::optional<std::string> base64_decode(const char* text, size_t length) {
    if (length % 4 != 0) return std::nullopt;
    if (length > 0 && !text) return std::nullopt;

    size_t padding = 0;
    if (length >= 4 && text[length - 1] == '=') padding++;
    if (length >= 4 && text[length - 2] == '=') padding++;
    if (padding == 1 && text[length - 2] == '=') return std::nullopt;  // "x=y=" style
    // For "TWE=", the length is 4 and there is one padding character, so 4 / 4 * 3 - 1 = 2 bytes.
    const size_t decodedLength = length / 4 * 3 - padding;

    static const std::array<signed char, 256> table = build_decoding_table();
    std::string decoded(decodedLength, '\0');

    size_t j = 0;
    for (size_t i = 0; i < length; i += 4) {
        uint32_t triple = 0;
        for (size_t k = 0; k < 4; k++) {
            unsigned char ch = (unsigned char)text[i + k];
            int value;
            // '=' counts as zero only in the counted padding positions at the end; anywhere else
            // it reaches the table, where it is -1.
            if (ch == '=' && i + k >= length - padding) {
                value = 0;
            } else {
                value = table[ch];
                if (value < 0) return std::nullopt;  // outside the alphabet, or misplaced padding
            }
            triple = (triple << 6) | (uint32_t)value;
        }
        if (j < decodedLength) decoded[j++] = (char)((triple >> 16) & 0xFF);
        if (j < decodedLength) decoded[j++] = (char)((triple >> 8) & 0xFF);
        if (j < decodedLength) decoded[j++] = (char)(triple & 0xFF);
    }
    return decoded;
}
