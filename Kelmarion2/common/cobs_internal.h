#pragma once
// Consistent Overhead Byte Stuffing: each block starts with a code byte giving
// one more than the number of non-zero bytes before the next zero; code 0xFF
// stands for 254 non-zero bytes with no zero after them; the final block has no
// implied zero. The encoded data holds no zero byte.
#include <cstddef>
#include <cstdint>

// Most bytes cobs_encode writes for length input bytes.
#define COBS_ENCODED_MAX(length) ((length) + (length) / 254 + 1)

// Encodes length bytes of source into destination (room for
// COBS_ENCODED_MAX(length) bytes); returns the encoded length.
size_t cobs_encode(const uint8_t* source, size_t length, uint8_t* destination);
// Decodes length bytes of source into destination (room for length bytes);
// returns the decoded length, 0 when a code byte is 0 or points past the end.
size_t cobs_decode(const uint8_t* source, size_t length, uint8_t* destination);
// In place: buffer holds length input bytes and room for COBS_ENCODED_MAX(length).
size_t cobs_encode_inplace(uint8_t* buffer, size_t length);
// In place; returns the decoded length or 0 on an error.
size_t cobs_decode_inplace(uint8_t* buffer, size_t length);
