#pragma once
// Writer for BIRD firmware files, used by the birdtool program, the unit tests,
// the benchmark and the fuzz corpus. It writes well-formed files and, on
// request, deliberately damaged ones.
//
// File layout written:
//   "bird", format version (uint16 big-endian), zlib stream of the content.
// Content:
//   block count (uint32 BE); per block: kind byte (type | flags << 5),
//   length (uint32 BE), data; file checksum (uint32 BE).
// The file checksum is the CRC-32 (zlib's crc32) of every content byte before
// it. The reader keeps it without checking it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace birdwriter {

using Bytes = std::vector<uint8_t>;

enum : uint8_t {
    TYPE_LOADER = 0,
    TYPE_FIRMWARE = 1,
    TYPE_SERIAL_OFFSETS = 2,
    TYPE_INFO = 4,
    TYPE_LOADER_START = 5,
};

constexpr size_t INFO_FIELD_SIZE = 16;

struct Block {
    uint8_t type = 0;   // 0..31
    uint8_t flags = 0;  // 0..7
    Bytes data;
    // Length written in the block header instead of data.size() (a lie).
    std::optional<uint32_t> declaredLength;
};

// Block makers. Loader and firmware data is the load address (BE) followed by
// the image.
Block LoaderBlock(uint32_t address, const Bytes& image);
Block FirmwareBlock(uint32_t address, const Bytes& image);
Block SerialOffsetsBlock(uint32_t serialOffset, uint32_t descriptorOffset);
Block LoaderStartBlock(uint32_t address);
// Four 16-byte fields padded with blanks; texts longer than 16 are cut.
Block InfoBlock(const std::string& build, const std::string& version, const std::string& serial,
                const std::string& model);
Block RawBlock(uint8_t type, const Bytes& data, uint8_t flags = 0);

struct Spec {
    std::string signature = "bird";  // first 4 bytes (cut or padded with NUL to 4)
    uint16_t formatVersion = 0x0101;
    std::vector<Block> blocks;

    // Content damage.
    std::optional<uint32_t> declaredBlockCount;  // instead of blocks.size()
    std::optional<uint32_t> checksum;            // instead of the CRC-32
    bool invertChecksum = false;                 // the CRC-32 with every bit flipped
    bool omitChecksum = false;                   // leave the checksum out
    Bytes trailing;                              // bytes after the checksum
    // Content used as it is instead of the one built from the fields above.
    std::optional<Bytes> rawContent;

    // Stream and file damage.
    int level = 6;                     // zlib compression level 0..9
    bool corruptStream = false;        // flip a bit of the stream's Adler-32 trailer
    Bytes appendAfterStream;           // bytes after the zlib stream
    std::optional<size_t> truncateTo;  // cut the file to this many bytes
};

// CRC-32 of data (the file checksum of a content).
uint32_t Checksum(const uint8_t* data, size_t size);
// The decompressed content laid out as above, with the damage asked for.
Bytes BuildContent(const Spec& spec);
// The whole file.
Bytes BuildFile(const Spec& spec);
// Writes bytes to path; false with *error set on failure.
bool WriteFile(const std::string& path, const Bytes& bytes, std::string* error);

// Test data. Random bytes from a seed; "firmware-like" bytes: instruction-like
// words with repeats and literal tables, compressing roughly 2:1 as real
// images do.
Bytes RandomBytes(size_t size, uint32_t seed);
Bytes FirmwareLikeBytes(size_t size, uint32_t seed);

// Scrambles an image so that the reader's descrambling with the same key
// restores it: byte i becomes plain[i] ^ key[i % 16] ^ plain[i - 1] (0 before
// the first byte), the key being the four words most significant byte first.
Bytes Scramble(const Bytes& plain, const uint32_t key[4]);

// Sets word 7 of the vector table at the start of image to the two's
// complement of the sum of words 0 to 6 (all little-endian). No-op for images
// shorter than 32 bytes.
void FixVectorChecksum(Bytes& image);

}  // namespace birdwriter
