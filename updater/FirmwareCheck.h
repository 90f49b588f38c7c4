#pragma once
// Checks of a BIRD file made before anything of it reaches a device or the
// store: whether its blocks add up and hold firmware that can be written, and,
// for the LPC17xx recovery, whether the descrambled image starts with a vector
// table the chip's boot ROM would run. Each returns the defect as text, empty
// when there is none.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/log/UpdaterDisplayInterface.h"

class BirdFile;

namespace updater_helpers {

// Reports the defect of firmware_defect as "BIRD file PATH cannot be used:
// DEFECT" and returns false; true for a usable file.
bool check_birdfile(UpdaterDisplayInterface& display, const BirdFile& file);

// Flash and RAM of the largest LPC17xx (512 KiB flash in sectors 0 to 29,
// 32 KiB local SRAM, 32 KiB AHB SRAM): the bounds of plausible user code.
inline constexpr uint32_t LPC_FLASH_END = 0x00080000;
inline constexpr uint32_t LPC_LOCAL_RAM_BEGIN = 0x10000000;
inline constexpr uint32_t LPC_LOCAL_RAM_END = 0x10008000;
inline constexpr uint32_t LPC_AHB_RAM_BEGIN = 0x2007C000;
inline constexpr uint32_t LPC_AHB_RAM_END = 0x20084000;

// The block scan failed, there is no firmware block, or a firmware block is
// too short for its load address.
std::string firmware_defect(const BirdFile& file);

// The first firmware block (before the closing 8-byte block) must load at 0
// and hold at least the 8 words the boot ROM checks: word 0, the initial stack
// pointer, word-aligned and inside local or AHB SRAM (the top address itself
// allowed: the stack grows down from it); word 1, the reset vector, odd (Thumb
// code) and pointing into flash past those 8 words; and words 0 to 7 adding up
// to 0 modulo 2^32, the ROM's own test for valid user code.
std::string lpc_vector_table_defect(const BirdFile& file);

// Bytes received as a BIRD file: they must load as one (signature, format
// version, zlib content, blocks that add up) and, when they carry an info
// block, name the build that was asked for.
std::string download_defect(const unsigned char* bytes, size_t length, uint32_t wantedBuild);

}  // namespace updater_helpers
