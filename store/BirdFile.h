#pragma once
// Reader for BIRD firmware files.
//
// A BIRD file is the signature "bird", a two-byte format version and one zlib
// stream. The decompressed content is a block count, typed blocks (kind byte,
// big-endian length, data) and a trailing checksum. BirdFile reads a file into
// memory, decompresses it, indexes its blocks and offers the queries and the
// in-memory edits (serial-number stamping, descrambling) that the update and
// recovery flows need. It never writes files.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/Result.h"

// One indexed block. `data` points into the owning BirdFile's content at the
// block's first data byte; for loader and firmware blocks that is the load
// address word, and the image starts 4 bytes further on.
struct BirdBlock {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t length = 0;
    uint32_t address = 0;  // load address of loader and firmware blocks, else 0
    unsigned char* data = nullptr;

    // Image bytes of a loader or firmware block (the data after the address
    // word); 0 for a block too short to hold the address word.
    uint32_t imageLength() const { return length >= 4 ? length - 4 : 0; }
    unsigned char* image() const { return data + (length >= 4 ? 4 : length); }
};

// Releases a buffer the reader allocated (malloc family).
struct BirdBufferFree {
    void operator()(unsigned char* buffer) const noexcept;
};
using BirdBuffer = std::unique_ptr<unsigned char[], BirdBufferFree>;

class BirdFile {
public:
    static constexpr uint32_t BIRD_FILE_SIGNATURE = 0x62697264;  // "bird"
    static constexpr uint32_t BIRD_FILE_VERSION = 0x0101;
    static constexpr uint8_t BIRD_FILE_TYPE_MASK = 0x1F;
    static constexpr uint8_t BIRD_FILE_FLAG_MASK = 0xE0;

    // Bytes before the zlib stream: signature and format version.
    static constexpr size_t HEADER_SIZE = 6;
    // Width of each text field of the info block.
    static constexpr size_t INFO_FIELD_SIZE = 16;
    // Limits that keep a hostile file from making the reader allocate without
    // bound. The decompressed content may not exceed MAX_CONTENT_SIZE; the file
    // may not exceed what a zlib stream of that much content can take; at most
    // MAX_BLOCKS blocks are indexed.
    static constexpr size_t MAX_CONTENT_SIZE = 64u * 1024u * 1024u;
    static constexpr size_t MAX_FILE_SIZE = HEADER_SIZE + MAX_CONTENT_SIZE + MAX_CONTENT_SIZE / 1000 + 1024;
    static constexpr size_t MAX_BLOCKS = 1u << 20;

    enum BLOCK_TYPE : uint8_t {
        BLOCK_LOADER = 0,
        BLOCK_FIRMWARE = 1,
        BLOCK_SERIAL_OFFSETS = 2,
        BLOCK_INFO = 4,
        BLOCK_LOADER_START = 5,
    };

    // An empty object: no blocks, blockCount 0.
    BirdFile();
    // Loads the file; throws std::runtime_error("Failed to load bird data")
    // when it cannot be loaded.
    explicit BirdFile(const char* path);
    explicit BirdFile(const std::string& path);
    // The same without an exception, for callers above the store.
    static Result<BirdFile> Open(const std::string& path);
    virtual ~BirdFile();

    BirdFile(BirdFile&&) noexcept;
    BirdFile& operator=(BirdFile&&) noexcept;
    BirdFile(const BirdFile&) = delete;
    BirdFile& operator=(const BirdFile&) = delete;

    // Quick check without loading: the first 6 bytes can be read, start with
    // the signature, and the two version bytes are both non-zero.
    static bool VerifyFile(const char* path);

    // Reads, decompresses and indexes the file named by `path`.
    bool Load();
    // Same as Load() on file bytes already in memory (header included); the
    // bytes are not kept.
    bool LoadFromMemory(const unsigned char* data, size_t size);
    // Decompresses a zlib stream into `content`.
    bool DecompressData(const unsigned char* data, size_t length);
    // Indexes the blocks of `content`; false when the layout does not add up.
    bool ScanBlocks(const unsigned char* content, unsigned int size);

    std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;
    bool FindSerialNumberOffsets();

    uint32_t GetBuild() const;
    std::string GetVersion() const;
    uint32_t GetSerialNumber() const;
    bool ValidateSerialNumber(unsigned int serial) const;
    bool ValidateModel(const char* model) const;

    // In-memory edits of the firmware image.
    bool ReplaceSerialNumber(unsigned int serial);
    bool DecodeFirmwareBlocks(const uint32_t key[4]);
    bool ReplaceVectorChecksum();

    bool ValidateData(const unsigned char* pattern, unsigned int count) const;
    bool DumpBlocks(BLOCK_TYPE type) const;

    std::string path;
    uint32_t signature = 0;
    uint32_t version = 0;
    uint32_t fileChecksum = 0;
    uint32_t blockCount = 0;
    std::vector<BirdBlock> blocks;
    bool hasSerialOffsets = false;
    uint32_t serialNumberOffset = 0;
    uint32_t descriptorOffset = 0;
    BirdBuffer content;
    uint32_t contentSize = 0;
    // Why the last block scan found the content inconsistent (a block running
    // past the end, bytes where the checksum belongs, a block count that
    // disagrees); empty when the blocks added up. The load itself does not
    // fail on it: callers that write the blocks into a device refuse the file.
    std::string scanError;

private:
    void reset();
    bool parseFile(const unsigned char* data, size_t size);
    const BirdBlock* firstBlock(uint8_t type) const;
    // Field `index` (0 build, 1 version, 2 serial, 3 model) of the first info
    // block as 16 characters; bytes missing from a short block read as blanks.
    // False without an info block.
    bool infoField(unsigned index, char out[INFO_FIELD_SIZE]) const;
};
