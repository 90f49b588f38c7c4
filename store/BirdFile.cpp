/*
 * Loads a BIRD file into memory and edits its firmware images in place. Load and LoadFromMemory
 * reset the object, bound the size and pass the bytes to parseFile, which reads the signature and
 * version from the first six bytes, inflates the rest with zlib into the content buffer and has
 * ScanBlocks index it. Each BirdBlock record points into that content rather than copying it. The
 * info getters and the editing methods (serial number, decoding, vector checksum) therefore all
 * read or change the one buffer owned by this object, and a record is only usable while that
 * buffer lives.
 */
#include "store/BirdFile.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "Kelmarion2/common/qFile.h"
#include "app/log/Log.h"

namespace {

// Big-endian, as used here for the signature, the block count, the block lengths, the load
// addresses, the offsets and the file checksum.
uint32_t readBE32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Little-endian, the order used for the words inside the firmware images (serial word and vector
// table).
uint32_t readLE32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void writeLE32(unsigned char* p, uint32_t value) {
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
}

// Only loader and firmware blocks have their first four bytes read as a load address.
bool isLoadable(uint8_t type) { return type == BirdFile::BLOCK_LOADER || type == BirdFile::BLOCK_FIRMWARE; }

// Opening a FIFO or a device for reading can block for ever or never end;
// only regular files (or links to them) are read.
bool isRegularFile(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// strtoul over at most `count` characters of a field; values that do not fit
// in 32 bits (including the wrapped results of a leading minus sign) give 0.
uint32_t fieldNumber(const char* field, size_t count, int base) {
    // The callers pass count 15 (decimal build) or 8 (hexadecimal serial), never more than
    // INFO_FIELD_SIZE, so the copy plus its NUL fits.
    char text[BirdFile::INFO_FIELD_SIZE + 1];
    memcpy(text, field, count);
    text[count] = '\0';
    unsigned long value = strtoul(text, nullptr, base);
    return value > UINT32_MAX ? 0 : uint32_t(value);
}

// Large buffers are aligned to 2 MiB and marked for transparent huge pages:
// the reader fills them once, front to back, and faulting them in one 4 KiB
// page at a time costs more than decompressing into them. Memory that is never
// touched (the rest of the 8-times decompression buffer) is never committed.
BirdBuffer allocateBuffer(size_t size) {
    constexpr size_t kHugePage = size_t(2) << 20;
    if (size >= kHugePage) {
        // The size is rounded up to whole huge pages, because aligned_alloc takes a size that is a
        // multiple of the alignment; for example, 3 MiB becomes 4 MiB.
        const size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
        if (void* p = aligned_alloc(kHugePage, rounded)) {
#ifdef MADV_HUGEPAGE
            madvise(p, rounded, MADV_HUGEPAGE);
#endif
            return BirdBuffer(static_cast<unsigned char*>(p));
        }
    }
    // Small requests, and large ones whose aligned allocation failed, use malloc. A zero size asks
    // for 1 byte so that a non-null pointer still means success.
    return BirdBuffer(static_cast<unsigned char*>(malloc(size ? size : 1)));
}

}  // namespace

// Memory from both aligned_alloc and malloc is released with free.
void BirdBufferFree::operator()(unsigned char* buffer) const noexcept { free(buffer); }

// What a file that cannot be loaded reports, thrown or returned.
constexpr const char* LOAD_FAILURE = "Failed to load bird data";

BirdFile::BirdFile() = default;

BirdFile::BirdFile(const char* filePath) : path(filePath ? filePath : "") {
    // Throws on any load failure; Open reports the same failure as a Result instead.
    if (!Load()) throw std::runtime_error(LOAD_FAILURE);
}

BirdFile::BirdFile(const std::string& filePath) : BirdFile(filePath.c_str()) {}

Result<BirdFile> BirdFile::Open(const std::string& filePath) {
    BirdFile file;
    file.path = filePath;
    if (!file.Load()) return Failure{qErrIO, LOAD_FAILURE};
    return file;
}

BirdFile::~BirdFile() = default;

BirdFile::BirdFile(BirdFile&& other) noexcept { *this = std::move(other); }

// Moves every field across and then clears the source, so the source ends up as an empty object
// with no path instead of sharing the buffer.
BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
    if (this == &other) return *this;
    path = std::move(other.path);
    signature = other.signature;
    version = other.version;
    fileChecksum = other.fileChecksum;
    blockCount = other.blockCount;
    blocks = std::move(other.blocks);  // the records keep pointing into the moved buffer
    hasSerialOffsets = other.hasSerialOffsets;
    serialNumberOffset = other.serialNumberOffset;
    descriptorOffset = other.descriptorOffset;
    content = std::move(other.content);
    contentSize = other.contentSize;
    scanError = std::move(other.scanError);
    other.path.clear();
    other.reset();
    return *this;
}

void BirdFile::reset() {
    signature = 0;
    version = 0;
    fileChecksum = 0;
    blockCount = 0;
    blocks.clear();
    hasSerialOffsets = false;
    serialNumberOffset = 0;
    descriptorOffset = 0;
    content.reset();
    contentSize = 0;
    scanError.clear();
}

bool BirdFile::VerifyFile(const char* filePath) {
    if (!filePath) return false;
    qFile* file = qFile_Exists(filePath) && isRegularFile(filePath) ? qFile_Open(filePath, qFILE_MODE_READ) : nullptr;
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", filePath);
        return false;
    }
    unsigned char header[HEADER_SIZE];
    size_t got = 0;
    // Reads until the header is full, since one read may return fewer bytes than asked. A shorter
    // file leaves got below HEADER_SIZE, and the check fails without inflating anything.
    while (got < HEADER_SIZE) {
        size_t count = 0;
        if (qFile_Read(file, header + got, HEADER_SIZE - got, &count) != qErrNone || count == 0) break;
        got += count;
    }
    qFile_Close(&file);
    return got == HEADER_SIZE && readBE32(header) == BIRD_FILE_SIGNATURE && header[4] != 0 && header[5] != 0;
}

bool BirdFile::Load() {
    // Everything from the previous file is cleared first, so a failed load leaves an empty object
    // rather than the old content.
    reset();
    const char* p = path.c_str();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", p);

    if (!qFile_Exists(p)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", p);
        return false;
    }
    qFile* file = isRegularFile(p) ? qFile_Open(p, qFILE_MODE_READ) : nullptr;
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", p);
        return false;
    }

    size_t size = 0;
    qErr err = qFile_GetSize(file, &size);
    if (err != qErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", int(err), p);
        qFile_Close(&file);
        return false;
    }
    // Checked before allocating, so MAX_FILE_SIZE bounds the buffer below.
    if (size > MAX_FILE_SIZE) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s is %zu bytes, more than the %zu bytes a bird file may have\n", p,
                 size, MAX_FILE_SIZE);
        qFile_Close(&file);
        return false;
    }

    // One buffer for the whole file, filled by as few reads as the stream
    // allows (a large read bypasses the stdio buffer); not zero-filled.
    BirdBuffer buffer = allocateBuffer(size);
    if (!buffer) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot allocate %zu bytes to read %s\n", size, p);
        qFile_Close(&file);
        return false;
    }
    size_t got = 0;
    bool readFailed = false;
    while (got < size) {
        size_t count = 0;
        err = qFile_Read(file, buffer.get() + got, size - got, &count);
        // End of file or a zero-byte read ends the loop; the shortfall is then reported as a short
        // read.
        if (err == qErrEOF || (err == qErrNone && count == 0)) break;
        if (err != qErrNone) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", int(err), p);
            readFailed = true;
            break;
        }
        got += count;
    }
    qFile_Close(&file);
    if (readFailed) return false;
    if (got < size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", p, got, size);
        return false;
    }
    // The raw buffer is freed when this returns; only the inflated content stays in the object.
    return parseFile(buffer.get(), size);
}

bool BirdFile::LoadFromMemory(const unsigned char* data, size_t size) {
    reset();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading %zu bytes from memory\n", size);
    // A null pointer passes only with size 0, which parseFile then rejects as too short.
    if (!data && size) return false;
    if (size > MAX_FILE_SIZE) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %zu bytes, more than the %zu bytes a bird file may have\n", size,
                 MAX_FILE_SIZE);
        return false;
    }
    return parseFile(data, size);
}

bool BirdFile::parseFile(const unsigned char* data, size_t size) {
    // At least one byte of compressed data must follow the header.
    if (size <= HEADER_SIZE) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - bird file [%s] is too short (%zu bytes)\n", path.c_str(), size);
        return false;
    }
    signature = readBE32(data);
    // The version is the 16-bit big-endian value in bytes 4 and 5.
    version = (uint32_t(data[4]) << 8) | data[5];

    if (!DecompressData(data + HEADER_SIZE, size - HEADER_SIZE)) return false;
    // The load result does not depend on ScanBlocks' return value; the blocks that were read stay
    // indexed, and scanError holds the reason when the block list is inconsistent.
    ScanBlocks(content.get(), contentSize);
    FindSerialNumberOffsets();
    // hasSerialOffsets records only that the offsets block exists; the offsets it holds may still
    // be 0.
    if (firstBlock(BLOCK_SERIAL_OFFSETS)) {
        hasSerialOffsets = true;
        FindSerialNumberOffsets();
    }
    return true;
}

bool BirdFile::DecompressData(const unsigned char* data, size_t length) {
    blocks.clear();
    blockCount = 0;
    contentSize = 0;
    // The content may be at most 8 times the stream, and never more than
    // MAX_CONTENT_SIZE. The buffer is not zero-filled: pages the decompressor
    // does not reach are never touched.
    const size_t capacity = length > MAX_CONTENT_SIZE / 8 ? MAX_CONTENT_SIZE : length * 8;
    content = allocateBuffer(capacity);
    if (!content) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot allocate %zu bytes for the bird content\n", capacity);
        return false;
    }
    uLongf produced = capacity;
    uLong consumed = length;
    // uncompress2 writes back how many bytes it produced and how many input bytes it used; content
    // larger than the capacity gives Z_BUF_ERROR.
    int rc = data ? uncompress2(content.get(), &produced, data, &consumed) : Z_STREAM_ERROR;
    if (rc != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
        if (rc == Z_BUF_ERROR && capacity == MAX_CONTENT_SIZE)
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error - content exceeds the limit of %zu bytes\n", capacity);
        content.reset();
        return false;
    }
    // Bytes after the end of the zlib stream are logged, not treated as an error.
    if (consumed < length)
        Log::log(DEBUG_BirdFile, "BIRDFILE: %zu bytes after the compressed content ignored\n", size_t(length - consumed));
    contentSize = uint32_t(produced);
    return true;
}

bool BirdFile::ScanBlocks(const unsigned char* data, unsigned int size) {
    blockCount = 0;
    blocks.clear();
    fileChecksum = 0;
    scanError.clear();
    if (!data || size < 4) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - content of %u bytes holds no block count\n", size);
        scanError = "the content holds no block count";
        return false;
    }
    // The first four content bytes hold the number of blocks the file claims to contain.
    const uint32_t reported = readBE32(data);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int(reported));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    // Every block takes at least its 5 header bytes, so the content bounds
    // how many records are worth reserving.
    blocks.reserve(std::min<size_t>({reported, (size - 4) / 5, MAX_BLOCKS}));

    bool result = true;
    bool complete = true;
    size_t pos = 4;
    // A block header is 5 bytes: a kind byte and a big-endian length. The loop reads one only
    // while more than 4 bytes remain, which leaves the last 4 bytes for the checksum. With size
    // 20, one block of length 7 moves pos from 4 to 16, leaving exactly 4 bytes, and the loop
    // stops.
    while (size - pos > 4) {
        BirdBlock block;
        const uint8_t kind = data[pos];
        // The kind byte packs both values: the type is its masked bits, and the flags are their
        // masked bits shifted down by 5.
        block.type = kind & BIRD_FILE_TYPE_MASK;
        block.flags = (kind & BIRD_FILE_FLAG_MASK) >> 5;
        block.length = readBE32(data + pos + 1);
        pos += 5;
        // The record points into the content; the const_cast is what lets the editing methods
        // write through it later.
        block.data = const_cast<unsigned char*>(data + pos);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags, int(block.length));
        // The length is compared with the bytes remaining, not added to pos, so a huge length
        // cannot wrap around. When the reported count is already reached, the bytes from this
        // header onward are read as checksum plus extra: 10 bytes there give 10 - 4 = 6 extra
        // bytes.
        if (block.length > size - pos) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error - block %u of %u bytes runs past the end of the content\n",
                     blockCount + 1, block.length);
            // Past the blocks the file reports, what was read as a header
            // is the checksum followed by bytes that do not belong there.
            scanError = blockCount >= reported
                            ? std::to_string(size - (pos - 5) - 4) + " bytes follow the file checksum"
                            : "block " + std::to_string(blockCount + 1) + " runs past the end of the content";
            complete = false;
            break;
        }
        if (blocks.size() >= MAX_BLOCKS) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error - more than %zu blocks\n", MAX_BLOCKS);
            scanError = "more than " + std::to_string(MAX_BLOCKS) + " blocks";
            complete = false;
            break;
        }
        // An address is read only when the block holds at least 4 bytes; otherwise it keeps its
        // default.
        if (isLoadable(block.type) && block.length >= 4) block.address = readBE32(block.data);
        pos += block.length;
        blocks.push_back(block);
        ++blockCount;
        // Info blocks log their four fields, with spaces where a short block ends early.
        if (block.type == BLOCK_INFO && Log::IsActive(DEBUG_BirdFile)) {
            for (unsigned i = 0; i < 4; ++i) {
                char field[INFO_FIELD_SIZE + 1] = {};
                const size_t start = i * INFO_FIELD_SIZE;
                for (size_t k = 0; k < INFO_FIELD_SIZE; ++k)
                    field[k] = start + k < block.length ? char(block.data[start + k]) : ' ';
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", field);
            }
        }
    }

    if (!complete) {
        result = false;
    } else if (size - pos < 4) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (no room for the file checksum)\n");
        scanError = "the bytes after the last block are not a file checksum";
        result = false;
    } else {
        // The loop leaves at most 4 bytes, so nothing can follow the checksum.
        fileChecksum = readBE32(data + pos);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", fileChecksum);
    }
    // A count mismatch fails the scan even when every block fit; an earlier scanError is kept as
    // the first cause.
    if (blockCount != reported) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n", int(blockCount),
                 int(reported));
        if (scanError.empty())
            scanError = "the file reports " + std::to_string(reported) + " blocks but holds " +
                        std::to_string(blockCount);
        result = false;
    }
    return result;
}

// Returns the first match in file order; later blocks of the same type are ignored by every caller
// here.
const BirdBlock* BirdFile::firstBlock(uint8_t type) const {
    for (const BirdBlock& block : blocks)
        if (block.type == type) return &block;
    return nullptr;
}

// The copies still point into this object's content, so they are valid only while it lives.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock& block : blocks)
        if (block.type == type) found.push_back(block);
    return found;
}

bool BirdFile::FindSerialNumberOffsets() {
    // Without the offsets block, both offsets keep the 0 that reset gave them.
    if (blockCount == 0) return false;
    const BirdBlock* block = firstBlock(BLOCK_SERIAL_OFFSETS);
    if (!block) return false;
    // A block too short for an offset leaves that offset absent.
    serialNumberOffset = block->length >= 4 ? readBE32(block->data) : 0;
    descriptorOffset = block->length >= 8 ? readBE32(block->data + 4) : 0;
    Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n", int(serialNumberOffset),
             int(descriptorOffset));
    return true;
}

// The first info block holds four INFO_FIELD_SIZE-byte fields, read below as build (0), version
// (1), serial (2) and model (3). Bytes past the block's end read as spaces.
bool BirdFile::infoField(unsigned index, char out[INFO_FIELD_SIZE]) const {
    const BirdBlock* block = firstBlock(BLOCK_INFO);
    if (!block) return false;
    const size_t start = size_t(index) * INFO_FIELD_SIZE;
    for (size_t k = 0; k < INFO_FIELD_SIZE; ++k) out[k] = start + k < block->length ? char(block->data[start + k]) : ' ';
    return true;
}

uint32_t BirdFile::GetBuild() const {
    char field[INFO_FIELD_SIZE];
    if (!infoField(0, field)) return 0;
    // Only the first 15 characters are read, as a decimal number.
    return fieldNumber(field, 15, 10);
}

std::string BirdFile::GetVersion() const {
    char field[INFO_FIELD_SIZE];
    if (!infoField(1, field)) return std::string();
    size_t n = 0;
    while (n < 15 && field[n] != ' ' && field[n] != '\0') ++n;
    return std::string(field, n);
}

uint32_t BirdFile::GetSerialNumber() const {
    char field[INFO_FIELD_SIZE];
    if (!infoField(2, field)) return 0;
    // The first 8 characters are read as hexadecimal, so "0001A2FF" gives 0x1A2FF.
    return fieldNumber(field, 8, 16);
}

// A missing info block or an unparsable field gives 0, so then only serial 0 matches.
bool BirdFile::ValidateSerialNumber(unsigned int serial) const { return serial == GetSerialNumber(); }

bool BirdFile::ValidateModel(const char* model) const {
    // An empty name identifies no model, so it matches none.
    if (!model || !*model) return false;
    char field[INFO_FIELD_SIZE + 1] = {};
    if (!infoField(3, field)) return false;
    size_t n = INFO_FIELD_SIZE;
    while (n > 0 && field[n - 1] == ' ') field[--n] = '\0';
    // Only strlen(model) characters are compared, so a field of "ABC" matches a model of "AB".
    if (strncmp(field, model, strlen(model)) != 0) return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field, model);
    return true;
}

bool BirdFile::ReplaceSerialNumber(unsigned int serial) {
    char text[16];
    // %08X gives exactly 8 hex digits plus the NUL, within the 16-byte buffer.
    snprintf(text, sizeof text, "%08X", serial);
    bool serialWritten = false;
    bool descriptorWritten = false;
    for (BirdBlock& block : blocks) {
        if (block.type != BLOCK_FIRMWARE) continue;
        // 64-bit arithmetic: addresses near the top of the 32-bit range must
        // not wrap around into the block.
        const uint64_t start = block.address;
        const uint64_t end = start + block.imageLength();
        unsigned char* image = block.image();
        // The write happens only when the whole 4-byte word lies inside this block's image, and
        // offset 0 means there is no such place. For a block at 0x1000 with a 0x800-byte image,
        // offsets from 0x1000 to 0x17FC qualify.
        if (serialNumberOffset != 0 && start <= serialNumberOffset && serialNumberOffset + uint64_t(4) <= end) {
            unsigned char* word = image + (serialNumberOffset - start);
            Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n", readLE32(word), serial);
            writeLE32(word, serial);
            serialWritten = true;
        }
        if (descriptorOffset != 0 && start <= descriptorOffset && descriptorOffset + uint64_t(16) <= end) {
            unsigned char* units = image + (descriptorOffset - start);
            // The 8 hex digits go into the even bytes of the 16-byte descriptor area; the odd
            // bytes keep their values.
            for (int i = 0; i < 8; ++i) units[2 * i] = uint8_t(text[i]);
            descriptorWritten = true;
        }
    }
    // Success means every place the file names received the serial number; a
    // generic image whose serial word lies outside every firmware block would
    // otherwise reach the device without it.
    if (serialNumberOffset == 0 && descriptorOffset == 0) return false;
    return (serialNumberOffset == 0 || serialWritten) && (descriptorOffset == 0 || descriptorWritten);
}

bool BirdFile::DecodeFirmwareBlocks(const uint32_t key[4]) {
    uint8_t keyBytes[16];
    // The key words are split into 16 bytes, most significant byte first.
    for (int i = 0; i < 4; ++i) {
        keyBytes[4 * i] = uint8_t(key[i] >> 24);
        keyBytes[4 * i + 1] = uint8_t(key[i] >> 16);
        keyBytes[4 * i + 2] = uint8_t(key[i] >> 8);
        keyBytes[4 * i + 3] = uint8_t(key[i]);
    }
    for (BirdBlock& block : blocks) {
        if (block.type != BLOCK_FIRMWARE) continue;
        unsigned char* image = block.image();
        const uint32_t n = block.imageLength();
        uint8_t chain = 0;
        for (uint32_t i = 0; i < n; ++i) {
            // Each byte becomes the input byte XORed with the key byte for its position (cycling
            // every 16 bytes) and with the previous result byte. The chain starts again at 0 for
            // each block.
            chain = uint8_t(image[i] ^ keyBytes[i & 15] ^ chain);
            image[i] = chain;
        }
    }
    // Always succeeds, even when there are no firmware blocks.
    return true;
}

bool BirdFile::ReplaceVectorChecksum() {
    for (BirdBlock& block : blocks) {
        // Only a firmware block loaded at address 0 is treated as holding the vector table.
        if (block.type != BLOCK_FIRMWARE || block.address != 0) continue;
        if (block.imageLength() < 32) continue;  // no complete vector table to fix
        unsigned char* image = block.image();
        uint32_t sum = 0;
        for (int i = 0; i < 7; ++i) sum += readLE32(image + 4 * i);
        // Negating the sum of the first seven words makes all eight words sum to zero modulo 2^32;
        // a sum of 0x10 gives 0xFFFFFFF0.
        const uint32_t value = 0u - sum;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n", readLE32(image + 28), value);
        writeLE32(image + 28, value);
    }
    return true;
}

bool BirdFile::ValidateData(const unsigned char* pattern, unsigned int count) const {
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
    bool found = false;
    if (pattern && count > 0) {
        for (const BirdBlock& block : blocks) {
            // The search covers the whole block data, including the leading address bytes, not
            // just the image.
            if (block.type != BLOCK_FIRMWARE || block.length < count) continue;
            // Every start position, the last one (pattern ending at the block's
            // last byte) included.
            for (uint32_t pos = 0; pos <= block.length - count; ++pos) {
                // Scanning continues after a match, so every match position is logged.
                if (memcmp(block.data + pos, pattern, count) == 0) {
                    Log::log(DEBUG_BirdFile, "Found data at %d\n", int(pos));
                    found = true;
                }
            }
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return found;
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) const {
    printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
    for (const BirdBlock& block : blocks) {
        if (block.type != type) continue;
        char column[51];
        size_t used = 0;
        // Prints 50 bytes per row as hex, followed by their printable characters. At i 0 the
        // column is still empty, so only the row prefix appears.
        for (uint32_t i = 0; i < block.length; ++i) {
            if (i % 50 == 0) {
                column[used] = '\0';
                printf(" %s\r\n%06d: ", column, int(i));
                used = 0;
            }
            const unsigned char byte = block.data[i];
            printf("%02X ", byte);
            // Non-printable bytes show as spaces so the text column stays aligned.
            column[used++] = isprint(byte) ? char(byte) : ' ';
        }
        column[used] = '\0';
        printf(" %s\n", column);
    }
    printf("\n");
    return true;
}
