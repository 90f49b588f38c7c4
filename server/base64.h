#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>

// Standard base64 (A-Z a-z 0-9 + /, "=" padding). Results are owning values;
// the caller frees nothing.

// Text of 4 * ceil(length / 3) characters.
std::string base64_encode(const unsigned char* data, size_t length);

// The bytes of the text (a std::string keeps a NUL past its last byte).
// Empty when length is not a multiple of 4, or the text holds a character
// outside the alphabet or "=" anywhere but as the final padding.
std::optional<std::string> base64_decode(const char* text, size_t length);

// 256-entry reverse table of the alphabet; unused entries are -1.
std::array<signed char, 256> build_decoding_table();
