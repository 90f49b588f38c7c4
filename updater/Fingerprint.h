#pragma once
#include <cstdint>

// Four words that identify a chip, read through its ROM boot loader.
struct Fingerprint {
    uint32_t words[4] = {0, 0, 0, 0};
};
