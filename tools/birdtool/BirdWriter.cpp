/*
 * Builds BIRD firmware files in memory. The block makers encode typed payloads. BuildContent lays
 * the blocks out with a count word, a kind byte and length word per block, and a trailing CRC-32.
 * BuildFile then puts a 6-byte signature and version header in front of the zlib-compressed
 * content. Each damage field of Spec is applied at the step that produces the bytes it affects:
 * content lies go in before the checksum is computed, and stream damage comes after compression.
 * Seeded generators, Scramble and FixVectorChecksum prepare image bytes before they are wrapped in
 * blocks, and WriteFile stores the finished bytes.
 */
#include "tools/birdtool/BirdWriter.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace birdwriter {

namespace {

// Most significant byte first: 0x01020304 appends 01 02 03 04.
void putBE32(Bytes& out, uint32_t value) {
    out.push_back(uint8_t(value >> 24));
    out.push_back(uint8_t(value >> 16));
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

// Shared body of LoaderBlock and FirmwareBlock: the block data is the 4-byte big-endian address
// followed by the image.
Block addressed(uint8_t type, uint32_t address, const Bytes& image) {
    Block block;
    block.type = type;
    block.data.reserve(4 + image.size());
    putBE32(block.data, address);
    block.data.insert(block.data.end(), image.begin(), image.end());
    return block;
}

// Always appends exactly INFO_FIELD_SIZE bytes, so the four info fields sit at fixed offsets.
// "1.0.0" gives its 5 characters and 11 blanks, and longer text is cut after 16 characters.
void putField(Bytes& out, const std::string& text) {
    for (size_t i = 0; i < INFO_FIELD_SIZE; ++i) out.push_back(i < text.size() ? uint8_t(text[i]) : uint8_t(' '));
}

// Small fast generator (xorshift32); a seed of 0 is moved off the fixed point.
struct Rng {
    uint32_t state;
    explicit Rng(uint32_t seed) : state(seed ? seed : 0x9E3779B9u) {}
    // Three shift-xor steps advance the state and return it, so one seed always yields the same
    // sequence.
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

}  // namespace

// The two makers differ only in the type byte.
Block LoaderBlock(uint32_t address, const Bytes& image) { return addressed(TYPE_LOADER, address, image); }
Block FirmwareBlock(uint32_t address, const Bytes& image) { return addressed(TYPE_FIRMWARE, address, image); }

// Eight data bytes: the serial offset, then the descriptor offset, both big-endian.
Block SerialOffsetsBlock(uint32_t serialOffset, uint32_t descriptorOffset) {
    Block block;
    block.type = TYPE_SERIAL_OFFSETS;
    putBE32(block.data, serialOffset);
    putBE32(block.data, descriptorOffset);
    return block;
}

Block LoaderStartBlock(uint32_t address) {
    Block block;
    block.type = TYPE_LOADER_START;
    putBE32(block.data, address);
    return block;
}

// The data is always 4 * 16 = 64 bytes, with the fields in build, version, serial, model order.
Block InfoBlock(const std::string& build, const std::string& version, const std::string& serial,
                const std::string& model) {
    Block block;
    block.type = TYPE_INFO;
    putField(block.data, build);
    putField(block.data, version);
    putField(block.data, serial);
    putField(block.data, model);
    return block;
}

// Type and flags are masked to 5 and 3 bits so they fit the kind byte; type 33 becomes 1, and
// flags 9 become 1.
Block RawBlock(uint8_t type, const Bytes& data, uint8_t flags) {
    Block block;
    block.type = type & 0x1F;
    block.flags = flags & 0x07;
    block.data = data;
    return block;
}

// zlib's crc32 takes a uInt length, so larger buffers are fed in pieces of at most 2^30 bytes
// while the running value carries over; a 3 GiB buffer takes three calls.
uint32_t Checksum(const uint8_t* data, size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        const uInt chunk = size > 0x40000000u ? 0x40000000u : uInt(size);
        crc = crc32(crc, data, chunk);
        data += chunk;
        size -= chunk;
    }
    return uint32_t(crc);
}

Bytes BuildContent(const Spec& spec) {
    // Raw content bypasses every other content field, the checksum options included.
    if (spec.rawContent) return *spec.rawContent;
    // The 8 covers the count word and the checksum word, and the 5 per block covers the kind byte
    // and length word; this estimate only sizes the reservation.
    size_t total = 8 + spec.trailing.size();
    for (const Block& block : spec.blocks) total += 5 + block.data.size();
    Bytes out;
    out.reserve(total);
    putBE32(out, spec.declaredBlockCount.value_or(uint32_t(spec.blocks.size())));
    for (const Block& block : spec.blocks) {
        // The kind byte packs the type into bits 0-4 and the flags into bits 5-7; type 1 with
        // flags 2 gives 0x41.
        out.push_back(uint8_t((block.type & 0x1F) | ((block.flags & 0x07) << 5)));
        putBE32(out, block.declaredLength.value_or(uint32_t(block.data.size())));
        out.insert(out.end(), block.data.begin(), block.data.end());
    }
    if (!spec.omitChecksum) {
        // The CRC covers everything appended so far (count and blocks) and never the trailing
        // bytes added below. With an explicit checksum, invertChecksum flips that given value
        // instead.
        uint32_t checksum = spec.checksum.value_or(Checksum(out.data(), out.size()));
        putBE32(out, spec.invertChecksum ? ~checksum : checksum);
    }
    out.insert(out.end(), spec.trailing.begin(), spec.trailing.end());
    return out;
}

Bytes BuildFile(const Spec& spec) {
    const Bytes content = BuildContent(spec);
    // The header is four signature bytes, NUL padded or cut, followed by the format version
    // big-endian.
    Bytes file(6);
    for (size_t i = 0; i < 4; ++i) file[i] = i < spec.signature.size() ? uint8_t(spec.signature[i]) : 0;
    file[4] = uint8_t(spec.formatVersion >> 8);
    file[5] = uint8_t(spec.formatVersion);

    // compressBound is zlib's worst case for this input, so compress2 has room; streamSize then
    // shrinks to the bytes actually written.
    uLongf streamSize = compressBound(content.size());
    file.resize(6 + streamSize);
    // Clamps the level into 0..9, so 12 becomes 9 and -1 becomes 0.
    int level = spec.level < 0 ? 0 : spec.level > 9 ? 9 : spec.level;
    // An empty result signals compression failure to the caller.
    if (compress2(file.data() + 6, &streamSize, content.data(), content.size(), level) != Z_OK) return Bytes();
    file.resize(6 + streamSize);
    // The last byte of a zlib stream belongs to its Adler-32 trailer, so flipping its low bit
    // makes the stream's integrity check fail on decompression.
    if (spec.corruptStream && streamSize >= 4) file[file.size() - 1] ^= 0x01;
    file.insert(file.end(), spec.appendAfterStream.begin(), spec.appendAfterStream.end());
    // Truncation runs after the appended bytes, so it can cut those too; a limit at or above the
    // size leaves the file whole.
    if (spec.truncateTo && *spec.truncateTo < file.size()) file.resize(*spec.truncateTo);
    return file;
}

bool WriteFile(const std::string& path, const Bytes& bytes, std::string* error) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        if (error) *error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    // An empty buffer counts as written, with no fwrite call.
    const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose is checked too, because buffered data reaches the file only when it is flushed there.
    const bool closed = fclose(f) == 0;
    if (!ok || !closed) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    return true;
}

// Whole generator words are copied in host byte order, and the last size % 4 bytes each take the
// low byte of a fresh draw.
Bytes RandomBytes(size_t size, uint32_t seed) {
    Rng rng(seed);
    Bytes out(size);
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        const uint32_t v = rng.next();
        memcpy(&out[i], &v, 4);
    }
    for (; i < size; ++i) out[i] = uint8_t(rng.next());
    return out;
}

Bytes FirmwareLikeBytes(size_t size, uint32_t seed) {
    // Code is drawn from a small set of 16-bit "instructions", with now and
    // then a run of erased flash (0xFF) or a copy of an earlier stretch, and
    // random literal words; that mix compresses about 2:1.
    Rng rng(seed);
    // 64 random 16-bit opcodes form the instruction set that most of the output is drawn from.
    uint16_t opcodes[64];
    for (uint16_t& op : opcodes) op = uint16_t(rng.next());
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        const uint32_t r = rng.next();
        // The low three bits of r pick the step. 0 writes a 4-byte literal. 1 repeats earlier
        // bytes once more than 64 exist. 2 writes a rare erased run. When the condition of 1 or 2
        // fails, it falls through to an instruction. 3 to 7 are instructions directly.
        switch (r & 7) {
            case 0:  // literal word
            {
                const uint32_t v = rng.next();
                for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
                break;
            }
            case 1:  // repeat of an earlier stretch
                if (out.size() > 64) {
                    // The repeat is 8..39 bytes long and starts up to 4096 bytes back. The copy
                    // may overlap the bytes it appends, since each byte is read only after the
                    // earlier ones are pushed; from = size - 1 repeats the last byte len times.
                    // Copying into b before push_back keeps the read valid if the vector grows.
                    const size_t len = 8 + ((r >> 3) & 31);
                    const size_t from = out.size() - 1 - ((r >> 8) % (out.size() - len > 4096 ? 4096 : out.size() - len));
                    for (size_t k = 0; k < len; ++k) {
                        const uint8_t b = out[from + k];
                        out.push_back(b);
                    }
                    break;
                }
                [[fallthrough]];
            case 2:
                // One draw in 64 of those reaching here writes 16..79 bytes of 0xFF.
                if ((r >> 16) % 64 == 0) {  // erased stretch
                    out.insert(out.end(), 16 + ((r >> 3) & 63), 0xFF);
                    break;
                }
                [[fallthrough]];
            default: {  // instructions
                // Bits 3..8 choose the opcode, and bits 12..14 vary its high byte, so opcodes
                // recur with small changes.
                const uint16_t op = opcodes[(r >> 3) & 63];
                out.push_back(uint8_t(op));
                out.push_back(uint8_t((op >> 8) ^ ((r >> 12) & 0x07)));
                break;
            }
        }
    }
    // Steps append 2 to 79 bytes, so the loop can overshoot; resize trims the result to exactly
    // size.
    out.resize(size);
    return out;
}

Bytes Scramble(const Bytes& plain, const uint32_t key[4]) {
    uint8_t keyBytes[16];
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) keyBytes[4 * i + k] = uint8_t(key[i] >> (24 - 8 * k));
    Bytes out(plain.size());
    uint8_t chain = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        out[i] = uint8_t(plain[i] ^ keyBytes[i & 15] ^ chain);
        // The chain is the previous plaintext byte, not the output byte, so descrambling must feed
        // back what it has already recovered.
        chain = plain[i];
    }
    return out;
}

void FixVectorChecksum(Bytes& image) {
    if (image.size() < 32) return;
    uint32_t sum = 0;
    // Words 0..6 are read little-endian from bytes 0..27.
    for (int i = 0; i < 7; ++i)
        sum += uint32_t(image[4 * i]) | (uint32_t(image[4 * i + 1]) << 8) | (uint32_t(image[4 * i + 2]) << 16) |
               (uint32_t(image[4 * i + 3]) << 24);
    // Word 7 takes the negated sum, so all eight words add to 0 modulo 2^32; a sum of 0x10 gives
    // 0xFFFFFFF0.
    const uint32_t value = 0u - sum;
    for (int k = 0; k < 4; ++k) image[28 + k] = uint8_t(value >> (8 * k));
}

}  // namespace birdwriter
