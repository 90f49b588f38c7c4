#pragma once
#include <cstddef>

// Standard base64 (A-Z a-z 0-9 + /, "=" padding). Results are allocated with
// malloc and released by the caller with free; null when memory runs out.

// Text of 4 * ceil(length / 3) characters plus a terminating NUL.
char* base64_encode(const unsigned char* data, size_t length, size_t* outLength);

// Bytes of the text followed by one extra NUL that *outLength does not count.
// Null when length is not a multiple of 4, or the text holds a character
// outside the alphabet or "=" anywhere but as the final padding.
unsigned char* base64_decode(const char* text, size_t length, size_t* outLength);

// 256-entry reverse table of the alphabet (malloc'd); unused entries are -1.
char* build_decoding_table();
