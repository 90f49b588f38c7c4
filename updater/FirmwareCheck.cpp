/*
 * Checks BIRD files before they are used, each check returning the defect as text or an empty
 * string. firmware_defect tests the block scan and the length of each firmware block, and
 * check_birdfile turns its text into one error message. lpc_vector_table_defect reads the first
 * eight little-endian words of the first firmware image as a vector table. download_defect tests
 * received bytes before and after loading them into a BirdFile.
 */
#include "updater/FirmwareCheck.h"

#include <cstdio>
#include <vector>

#include "store/BirdFile.h"

namespace {

// Little-endian: bytes 78 56 34 12 give 0x12345678, the order in which the vector table words are
// read.
uint32_t readLE32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// "0x" and eight digits plus the terminator take 11 bytes, so the 16-byte buffer never cuts the
// text.
std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// A firmware block of 8 bytes (four image bytes) closes an LPC image.
constexpr uint32_t CLOSING_BLOCK_LENGTH = 8;
// The number of table words the checksum covers; their 32 bytes are also the lowest entry offset
// allowed.
constexpr uint32_t VECTOR_WORDS = 8;

}  // namespace

std::string updater_helpers::firmware_defect(const BirdFile& file) {
    // A failed block scan is reported before anything else is read from the file.
    if (!file.scanError.empty()) return "its blocks do not add up: " + file.scanError;
    const std::vector<BirdBlock> firmware = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    if (firmware.empty()) return "it holds no firmware block";
    for (size_t i = 0; i < firmware.size(); ++i) {
        // Each firmware block begins with its 4-byte load address; blocks are numbered from 1 in
        // the message.
        if (firmware[i].length < 4)
            return "firmware block " + std::to_string(i + 1) + " has " + std::to_string(firmware[i].length) +
                   " bytes, too few for its 4-byte load address";
    }
    return std::string();
}

bool updater_helpers::check_birdfile(UpdaterDisplayInterface& display, const BirdFile& file) {
    const std::string defect = updater_helpers::firmware_defect(file);
    if (defect.empty()) return true;
    display.message(UpdaterDisplayInterface::ERROR, "BIRD file %s cannot be used: %s", file.path.c_str(),
                    defect.c_str());
    return false;
}

std::string updater_helpers::lpc_vector_table_defect(const BirdFile& file) {
    const std::vector<BirdBlock> firmware = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    // A first block of exactly 8 bytes is taken as the closing block, so no image comes before it.
    if (firmware.empty() || firmware.front().length == CLOSING_BLOCK_LENGTH)
        return "it holds no firmware image to write";
    const BirdBlock& first = firmware.front();
    if (first.address != 0 || first.imageLength() < VECTOR_WORDS * 4)
        return "its image does not begin with a vector table at address 0";
    const unsigned char* table = first.image();
    const uint32_t stack = readLE32(table);
    const uint32_t reset = readLE32(table + 4);
    // Bottoms are excluded and tops included: 0x10008000 passes and 0x10000000 fails, since a
    // stack that grows down from the bottom address would leave the RAM at once.
    const bool stackInRam = (stack > LPC_LOCAL_RAM_BEGIN && stack <= LPC_LOCAL_RAM_END) ||
                            (stack > LPC_AHB_RAM_BEGIN && stack <= LPC_AHB_RAM_END);
    if (stack % 4 != 0 || !stackInRam)
        return "its initial stack pointer " + hex(stack) + " is not in the chip's RAM (not descrambled for this chip?)";
    // Bit 0 marks Thumb code and is cleared to get the address: reset 0x00000131 gives entry
    // 0x130, which lies past the 32-byte table and below 0x80000.
    const uint32_t entry = reset & ~1u;
    if ((reset & 1u) == 0 || entry < VECTOR_WORDS * 4 || entry >= LPC_FLASH_END)
        return "its reset vector " + hex(reset) + " is not Thumb code in flash (not descrambled for this chip?)";
    uint32_t sum = 0;
    // Unsigned additions wrap modulo 2^32, which is what the required zero sum relies on.
    for (uint32_t i = 0; i < VECTOR_WORDS; ++i) sum += readLE32(table + 4 * i);
    if (sum != 0) return "its vector table checksum is wrong, so the chip would not start it";
    return std::string();
}

std::string updater_helpers::download_defect(const unsigned char* bytes, size_t length, uint32_t wantedBuild) {
    // Quick checks before unpacking: at least a header's length, a first word equal to the
    // signature read little-endian, and nonzero bytes 4 and 5.
    if (length < BirdFile::HEADER_SIZE || readLE32(bytes) != 0x64726962 || bytes[4] == 0 || bytes[5] == 0)
        return "the answer is not a BIRD file";
    BirdFile file;
    if (!file.LoadFromMemory(bytes, length)) return "the BIRD file is damaged (its content cannot be unpacked)";
    if (!file.scanError.empty()) return "the BIRD file is damaged: " + file.scanError;
    // A file without an info block passes whatever build was asked for.
    if (!file.FindBlocks(BirdFile::BLOCK_INFO).empty() && file.GetBuild() != wantedBuild)
        return "the BIRD file holds build " + std::to_string(file.GetBuild()) + ", not build " +
               std::to_string(wantedBuild);
    return std::string();
}
