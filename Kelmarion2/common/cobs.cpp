#include "Kelmarion2/common/cobs_internal.h"

#include <cstring>
#include <vector>

size_t cobs_encode(const uint8_t* source, size_t length, uint8_t* destination) {
    if ((source == nullptr && length > 0) || destination == nullptr) return 0;
    size_t codeIndex = 0;  // where the current block's code byte goes
    size_t out = 1;
    uint8_t code = 1;
    for (size_t i = 0; i < length; ++i) {
        if (source[i] == 0) {
            destination[codeIndex] = code;
            codeIndex = out++;
            code = 1;
        } else {
            destination[out++] = source[i];
            if (++code == 0xFF) {
                // 254 non-zero bytes: close the block without an implied zero.
                destination[codeIndex] = code;
                codeIndex = out++;
                code = 1;
            }
        }
    }
    destination[codeIndex] = code;
    return out;
}

size_t cobs_decode(const uint8_t* source, size_t length, uint8_t* destination) {
    if (source == nullptr || destination == nullptr) return 0;
    size_t in = 0;
    size_t out = 0;
    while (in < length) {
        uint8_t code = source[in];
        if (code == 0 || in + code > length) return 0;  // points past the end
        ++in;
        for (uint8_t i = 1; i < code; ++i) {
            if (source[in] == 0) return 0;  // a zero cannot appear inside a block
            destination[out++] = source[in++];
        }
        if (code != 0xFF && in < length) destination[out++] = 0;
    }
    return out;
}

size_t cobs_encode_inplace(uint8_t* buffer, size_t length) {
    if (buffer == nullptr) return 0;
    if (length == 0) {
        buffer[0] = 1;
        return 1;
    }
    // Encoding grows the data, so work from a copy of the input.
    std::vector<uint8_t> input(buffer, buffer + length);
    return cobs_encode(input.data(), length, buffer);
}

size_t cobs_decode_inplace(uint8_t* buffer, size_t length) {
    // Decoding never writes ahead of what it has read, so one buffer serves.
    if (buffer == nullptr) return 0;
    size_t in = 0;
    size_t out = 0;
    while (in < length) {
        uint8_t code = buffer[in];
        if (code == 0 || in + code > length) return 0;
        ++in;
        for (uint8_t i = 1; i < code; ++i) {
            if (buffer[in] == 0) return 0;
            buffer[out++] = buffer[in++];
        }
        if (code != 0xFF && in < length) buffer[out++] = 0;
    }
    return out;
}
