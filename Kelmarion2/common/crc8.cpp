/*
 * Computes an 8-bit CRC one byte at a time through a 256-entry table built at compile time.
 * crc8_create folds crc8_update over a buffer starting from 0, and crc8_check compares that result
 * with an expected value.
 */
#include "Kelmarion2/common/crc8_internal.h"

#include <array>

namespace {
// One table step per byte: crc = table[crc ^ byte]. Built at compile time from
// the reflected polynomial 0x8C.
constexpr std::array<uint8_t, 256> sBuildTable() {
    std::array<uint8_t, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        uint8_t crc = static_cast<uint8_t>(value);
        // Eight right shifts, XOR-ing in 0x8C whenever the bit shifted out is 1, so table[v] is
        // the CRC of the single byte v from 0.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
        table[value] = crc;
    }
    return table;
}
constexpr std::array<uint8_t, 256> sCrc8Table = sBuildTable();
}  // namespace

uint8_t crc8_update(uint8_t crc, uint8_t byte) {
    return sCrc8Table[static_cast<uint8_t>(crc ^ byte)];
}

uint8_t crc8_create(const uint8_t* bytes, size_t count) {
    uint8_t crc = 0;
    if (bytes == nullptr) return crc;
    for (size_t i = 0; i < count; ++i) crc = crc8_update(crc, bytes[i]);
    return crc;
}

bool crc8_check(const uint8_t* bytes, size_t count, uint8_t expected) {
    // A null buffer with count 0 falls through to crc8_create, which gives 0.
    if (bytes == nullptr && count > 0) return false;
    return crc8_create(bytes, count) == expected;
}
