#pragma once
// CRC-8/MAXIM (Dallas 1-Wire): polynomial 0x31 bit-reversed (0x8C), initial
// value 0, no final inversion; "123456789" gives 0xA1.
#include <cstddef>
#include <cstdint>

uint8_t crc8_update(uint8_t crc, uint8_t byte);
// CRC of count bytes from initial value 0 (0 for a null pointer).
uint8_t crc8_create(const uint8_t* bytes, size_t count);
// True when the CRC of count bytes equals expected.
bool crc8_check(const uint8_t* bytes, size_t count, uint8_t expected);
