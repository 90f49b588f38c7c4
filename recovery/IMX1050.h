#pragma once
// Facts about the i.MX RT1050 ROM boot loader in serial-download mode.
#include <cstdint>

namespace IMX1050 {
// USB identity of the ROM boot loader (a HID device).
inline constexpr uint16_t VID = 0x1FC9;
inline constexpr uint16_t PID = 0x0130;

// Fuse controller shadow registers; the two unique-ID words sit at these offsets.
inline constexpr uint32_t OCOTP_BASE_ADDRESS = 0x401F4000;
inline constexpr uint32_t CFG0_OFFSET = 0x410;
inline constexpr uint32_t CFG1_OFFSET = 0x420;

// Start address of the recovery loader when its file names none.
inline constexpr uint32_t DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400;
}  // namespace IMX1050
