// birdtool: writes BIRD firmware files, well-formed or deliberately damaged,
// for tests, fixtures and the update-server stand-in.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/birdtool/BirdWriter.h"

using birdwriter::Bytes;

namespace {

// -h prints this text as it stands; the orders and limits it states are enforced in main and in
// the parse helpers below.
const char* const kUsage =
    "Usage: birdtool -o FILE [options]\n"
    "\n"
    "Writes a BIRD firmware file. Blocks are written in this order: the info\n"
    "block, the serial-offsets block (--generic), then every --loader,\n"
    "--firmware, --loader-start and --block in command-line order.\n"
    "\n"
    "Output:\n"
    "  -o, --output FILE             file to write (required)\n"
    "  -q, --quiet                   print nothing on success\n"
    "  -h, --help                    this text\n"
    "\n"
    "Info block (four 16-character fields padded with blanks):\n"
    "  --build TEXT                  build number field (default \"1\")\n"
    "  --version TEXT                version field (default \"1.0.0\"); readers take\n"
    "                                it up to the first blank, at most 15 characters\n"
    "  --serial TEXT                 serial number field, 8 hex digits (default \"00000000\")\n"
    "  --model TEXT                  model name field (default empty)\n"
    "  --no-info                     write no info block\n"
    "\n"
    "Blocks:\n"
    "  --generic SERIAL:DESCRIPTOR   generic image: a serial-offsets block with the\n"
    "                                device address of the 32-bit serial-number word\n"
    "                                and of the 8-character UTF-16LE serial text (0 = none)\n"
    "  --loader ADDR:SOURCE          loader block loaded at ADDR\n"
    "  --firmware ADDR:SOURCE        firmware block loaded at ADDR (repeat for more)\n"
    "  --loader-start ADDR           loader start address block\n"
    "  --block TYPE[/FLAGS]:SOURCE   block of any type 0-31 (flags 0-7) whose data is\n"
    "                                SOURCE exactly (no address word is added)\n"
    "\n"
    "SOURCE is one of:\n"
    "  file:PATH                     the bytes of a file\n"
    "  hex:HEXDIGITS                 bytes in hexadecimal, e.g. hex:DEADBEEF\n"
    "  text:STRING                   the bytes of STRING\n"
    "  zero:N                        N zero bytes\n"
    "  fill:N:BYTE                   N copies of BYTE\n"
    "  random:N[:SEED]               N pseudo-random bytes (incompressible)\n"
    "  firmware:N[:SEED]             N bytes of firmware-like data (compresses ~2:1)\n"
    "Numbers are decimal or 0x-prefixed hexadecimal; sizes N may end in K or M.\n"
    "\n"
    "Image edits:\n"
    "  --scramble W0,W1,W2,W3        scramble every firmware image with this key, as a\n"
    "                                chip-specific recovery image is scrambled\n"
    "  --vector-checksum             set the vector-table checksum (word 7) of every\n"
    "                                firmware image loaded at address 0 (before scrambling)\n"
    "\n"
    "Damage, for tests:\n"
    "  --signature TEXT              first four bytes instead of \"bird\"\n"
    "  --format-version N            format version instead of 0x0101 (0-65535)\n"
    "  --block-count N               declared block count instead of the real one\n"
    "  --block-length INDEX:N        declared length of block INDEX (0 = first block\n"
    "                                written, the info block when there is one)\n"
    "  --checksum HEX                file checksum written instead of the CRC-32\n"
    "  --bad-checksum                write the CRC-32 with every bit flipped\n"
    "  --no-checksum                 leave the file checksum out\n"
    "  --trailing SOURCE             bytes after the file checksum, inside the content\n"
    "  --content SOURCE              use SOURCE as the whole decompressed content\n"
    "  --level N                     zlib compression level 0-9 (default 6)\n"
    "  --corrupt-stream              flip a bit of the zlib stream's own checksum\n"
    "  --append SOURCE               bytes after the zlib stream\n"
    "  --truncate N                  cut the file to N bytes\n"
    "  --truncate-by N               cut N bytes off the end of the file\n"
    "\n"
    "The file checksum is the CRC-32 of the content bytes before it.\n"
    "On success prints \"wrote FILE: N bytes, B blocks, C content bytes\".\n"
    "Exit status: 0 written, 1 write failed, 2 bad command line.\n";

// Every command-line problem ends here with exit status 2. This keeps it apart from the status 1
// that main returns when compression or writing fails.
[[noreturn]] void fail(const std::string& text) {
    fprintf(stderr, "birdtool: %s\n", text.c_str());
    exit(2);
}

// Base 0 lets strtoull take decimal, 0x hex, or octal when there is a leading 0. A leading sign is
// rejected because strtoull would accept it and negate the value. With sizeSuffix, one K or M
// multiplies by 1024 or 1024*1024, so "4K" gives 4096 and "0x10M" gives 16777216. Anything after
// the number and suffix, or a value above max, exits through fail.
uint64_t parseNumber(const std::string& text, const char* what, uint64_t max, bool sizeSuffix = false) {
    if (text.empty()) fail(std::string("missing number for ") + what);
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || text[0] == '-' || text[0] == '+')
        fail("bad number '" + text + "' for " + what);
    if (sizeSuffix && (*end == 'K' || *end == 'k')) {
        value *= 1024ull, ++end;
    } else if (sizeSuffix && (*end == 'M' || *end == 'm')) {
        value *= 1024ull * 1024ull, ++end;
    }
    if (*end != '\0') fail("bad number '" + text + "' for " + what);
    if (value > max) fail("number '" + text + "' too large for " + what);
    return value;
}

// The 32-bit limit is checked before the cast, so "0x100000000" fails instead of being cut.
uint32_t parseU32(const std::string& text, const char* what) {
    return uint32_t(parseNumber(text, what, 0xFFFFFFFFull));
}

// Splits "a:b" at the first colon.
std::pair<std::string, std::string> splitFirst(const std::string& text, const char* what) {
    // Only the first colon splits, so later colons stay in the second part. "0x1000:file:a.bin"
    // gives "0x1000" and "file:a.bin", which lets a source hold colons of its own.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) fail(std::string("expected ") + what + ", got '" + text + "'");
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// This 1 GiB cap limits generated source sizes, and four times it limits truncation amounts.
constexpr uint64_t kMaxSourceSize = 1ull << 30;

// Turns a KIND:VALUE source into bytes; every malformed source exits through fail, so callers
// always get data back.
Bytes readSource(const std::string& source) {
    const auto [kind, rest] = splitFirst(source, "KIND:VALUE data source");
    if (kind == "file") {
        FILE* f = fopen(rest.c_str(), "rb");
        if (!f) fail("cannot open " + rest + ": " + strerror(errno));
        Bytes out;
        unsigned char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
        const bool bad = ferror(f);
        fclose(f);
        if (bad) fail("cannot read " + rest);
        return out;
    }
    if (kind == "hex") {
        // Each byte needs two digits, so "ABC" is rejected rather than padded.
        if (rest.size() % 2 != 0) fail("odd number of hex digits in '" + source + "'");
        Bytes out;
        for (size_t i = 0; i < rest.size(); i += 2) {
            const std::string pair = rest.substr(i, 2);
            // Both digits are checked first because strtoul would otherwise stop quietly at a bad
            // one; "DEADBEEF" gives DE AD BE EF.
            if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])))
                fail("bad hex digits in '" + source + "'");
            out.push_back(uint8_t(strtoul(pair.c_str(), nullptr, 16)));
        }
        return out;
    }
    // Everything after the first colon is taken literally, colons included.
    if (kind == "text") return Bytes(rest.begin(), rest.end());
    if (kind == "zero") return Bytes(parseNumber(rest, "zero:N", kMaxSourceSize, true), 0);
    if (kind == "fill") {
        const auto [count, byte] = splitFirst(rest, "fill:N:BYTE");
        // The fill byte may use any accepted number form but must be at most 255.
        return Bytes(parseNumber(count, "fill:N", kMaxSourceSize, true), uint8_t(parseNumber(byte, "fill BYTE", 255)));
    }
    if (kind == "random" || kind == "firmware") {
        // The seed defaults to 1, so "random:1K" and "random:1K:1" give the same bytes.
        std::string count = rest, seed = "1";
        const size_t colon = rest.find(':');
        if (colon != std::string::npos) count = rest.substr(0, colon), seed = rest.substr(colon + 1);
        const size_t n = parseNumber(count, "size", kMaxSourceSize, true);
        const uint32_t s = parseU32(seed, "seed");
        return kind == "random" ? birdwriter::RandomBytes(n, s) : birdwriter::FirmwareLikeBytes(n, s);
    }
    // fail never returns, so no return value follows.
    fail("unknown data source '" + kind + "' (file, hex, text, zero, fill, random, firmware)");
}

// Text longer than 16 characters is an error here, whereas putField would cut it silently.
std::string infoText(const char* value, const char* what) {
    const std::string text = value;
    if (text.size() > birdwriter::INFO_FIELD_SIZE)
        fail(std::string(what) + " '" + text + "' is longer than 16 characters");
    return text;
}

enum Option {
    // The values start at 1000 so they cannot collide with the short option characters o, q and h
    // that getopt_long also returns.
    OPT_BUILD = 1000,
    OPT_VERSION,
    OPT_SERIAL,
    OPT_MODEL,
    OPT_NO_INFO,
    OPT_GENERIC,
    OPT_LOADER,
    OPT_FIRMWARE,
    OPT_LOADER_START,
    OPT_BLOCK,
    OPT_SCRAMBLE,
    OPT_VECTOR_CHECKSUM,
    OPT_SIGNATURE,
    OPT_FORMAT_VERSION,
    OPT_BLOCK_COUNT,
    OPT_BLOCK_LENGTH,
    OPT_CHECKSUM,
    OPT_BAD_CHECKSUM,
    OPT_NO_CHECKSUM,
    OPT_TRAILING,
    OPT_CONTENT,
    OPT_LEVEL,
    OPT_CORRUPT_STREAM,
    OPT_APPEND,
    OPT_TRUNCATE,
    OPT_TRUNCATE_BY,
};

}  // namespace

int main(int argc, char** argv) {
    // The table ends with the all-null entry that getopt_long requires.
    static const option longOptions[] = {
        {"output", required_argument, nullptr, 'o'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"build", required_argument, nullptr, OPT_BUILD},
        {"version", required_argument, nullptr, OPT_VERSION},
        {"serial", required_argument, nullptr, OPT_SERIAL},
        {"model", required_argument, nullptr, OPT_MODEL},
        {"no-info", no_argument, nullptr, OPT_NO_INFO},
        {"generic", required_argument, nullptr, OPT_GENERIC},
        {"loader", required_argument, nullptr, OPT_LOADER},
        {"firmware", required_argument, nullptr, OPT_FIRMWARE},
        {"loader-start", required_argument, nullptr, OPT_LOADER_START},
        {"block", required_argument, nullptr, OPT_BLOCK},
        {"scramble", required_argument, nullptr, OPT_SCRAMBLE},
        {"vector-checksum", no_argument, nullptr, OPT_VECTOR_CHECKSUM},
        {"signature", required_argument, nullptr, OPT_SIGNATURE},
        {"format-version", required_argument, nullptr, OPT_FORMAT_VERSION},
        {"block-count", required_argument, nullptr, OPT_BLOCK_COUNT},
        {"block-length", required_argument, nullptr, OPT_BLOCK_LENGTH},
        {"checksum", required_argument, nullptr, OPT_CHECKSUM},
        {"bad-checksum", no_argument, nullptr, OPT_BAD_CHECKSUM},
        {"no-checksum", no_argument, nullptr, OPT_NO_CHECKSUM},
        {"trailing", required_argument, nullptr, OPT_TRAILING},
        {"content", required_argument, nullptr, OPT_CONTENT},
        {"level", required_argument, nullptr, OPT_LEVEL},
        {"corrupt-stream", no_argument, nullptr, OPT_CORRUPT_STREAM},
        {"append", required_argument, nullptr, OPT_APPEND},
        {"truncate", required_argument, nullptr, OPT_TRUNCATE},
        {"truncate-by", required_argument, nullptr, OPT_TRUNCATE_BY},
        {nullptr, 0, nullptr, 0},
    };

    std::string output;
    bool quiet = false;
    std::string build = "1", version = "1.0.0", serial = "00000000", model;
    bool info = true;
    bool generic = false;
    uint32_t serialOffset = 0, descriptorOffset = 0;
    // Command-line blocks are held apart from spec.blocks so that the info and serial-offsets
    // blocks can be placed first afterwards, whatever the option order.
    std::vector<birdwriter::Block> blocks;
    bool scramble = false;
    uint32_t key[4] = {};
    bool vectorChecksum = false, badChecksum = false;
    // Length lies wait until the final block list exists, because their indices also count the
    // info and serial-offsets blocks.
    std::vector<std::pair<size_t, uint32_t>> lengthLies;
    // Applied to the compressed file after BuildFile, because the amount is subtracted from the
    // final size.
    std::optional<size_t> truncateBy;
    birdwriter::Spec spec;

    // opterr = 0 and the leading ':' in the option string stop getopt_long from printing its own
    // messages. It then returns ':' for a missing value and '?' for an unknown option, and both
    // are reported below.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":o:qh", longOptions, nullptr)) != -1) {
        // optarg is null for options that take no value.
        const std::string arg = optarg ? optarg : "";
        switch (c) {
            case 'o': output = arg; break;
            case 'q': quiet = true; break;
            // Help wins at once: later options are not parsed and nothing is written.
            case 'h': fputs(kUsage, stdout); return 0;
            // The info fields are length-checked here, but the info block is built only after
            // parsing, so --no-info drops it wherever it appears.
            case OPT_BUILD: build = infoText(optarg, "build"); break;
            case OPT_VERSION: version = infoText(optarg, "version"); break;
            case OPT_SERIAL: serial = infoText(optarg, "serial"); break;
            case OPT_MODEL: model = infoText(optarg, "model"); break;
            case OPT_NO_INFO: info = false; break;
            case OPT_GENERIC: {
                const auto [s, d] = splitFirst(arg, "SERIAL:DESCRIPTOR");
                serialOffset = parseU32(s, "serial offset");
                descriptorOffset = parseU32(d, "descriptor offset");
                generic = true;
                break;
            }
            case OPT_LOADER:
            case OPT_FIRMWARE: {
                const auto [address, source] = splitFirst(arg, "ADDR:SOURCE");
                const uint32_t a = parseU32(address, "load address");
                // The image is read right away, so a bad source fails before later options are
                // looked at.
                const Bytes image = readSource(source);
                blocks.push_back(c == OPT_LOADER ? birdwriter::LoaderBlock(a, image) : birdwriter::FirmwareBlock(a, image));
                break;
            }
            case OPT_LOADER_START: blocks.push_back(birdwriter::LoaderStartBlock(parseU32(arg, "start address"))); break;
            case OPT_BLOCK: {
                const auto [kind, source] = splitFirst(arg, "TYPE[/FLAGS]:SOURCE");
                const size_t slash = kind.find('/');
                // substr with npos takes the whole kind when there is no slash; "3/2:hex:00" gives
                // type 3, flags 2 and the data byte 00.
                const uint8_t type = uint8_t(parseNumber(kind.substr(0, slash), "block type", 31));
                const uint8_t flags =
                    slash == std::string::npos ? 0 : uint8_t(parseNumber(kind.substr(slash + 1), "block flags", 7));
                blocks.push_back(birdwriter::RawBlock(type, readSource(source), flags));
                break;
            }
            case OPT_SCRAMBLE: {
                std::string rest = arg;
                for (int i = 0; i < 4; ++i) {
                    const size_t comma = rest.find(',');
                    // Words 0..2 must be followed by a comma and word 3 must not. "1,2,3" fails at
                    // the third word for lacking one, and "1,2,3,4,5" fails at the fourth for
                    // having one.
                    if ((i < 3) != (comma != std::string::npos)) fail("--scramble needs four words W0,W1,W2,W3");
                    key[i] = parseU32(rest.substr(0, comma), "key word");
                    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
                }
                scramble = true;
                break;
            }
            case OPT_VECTOR_CHECKSUM: vectorChecksum = true; break;
            case OPT_SIGNATURE: spec.signature = arg; break;
            case OPT_FORMAT_VERSION: spec.formatVersion = uint16_t(parseNumber(arg, "format version", 0xFFFF)); break;
            case OPT_BLOCK_COUNT: spec.declaredBlockCount = parseU32(arg, "block count"); break;
            case OPT_BLOCK_LENGTH: {
                const auto [index, length] = splitFirst(arg, "INDEX:N");
                // The index is range-checked only after all blocks are known.
                lengthLies.emplace_back(parseNumber(index, "block index", 0xFFFFFFFFull), parseU32(length, "block length"));
                break;
            }
            // The value is always read as hex, with "0x" added when absent, so "10" gives 16.
            case OPT_CHECKSUM: spec.checksum = uint32_t(parseNumber(arg.rfind("0x", 0) == 0 ? arg : "0x" + arg, "checksum", 0xFFFFFFFFull)); break;
            case OPT_BAD_CHECKSUM: badChecksum = true; break;
            case OPT_NO_CHECKSUM: spec.omitChecksum = true; break;
            case OPT_TRAILING: spec.trailing = readSource(arg); break;
            case OPT_CONTENT: spec.rawContent = readSource(arg); break;
            case OPT_LEVEL: spec.level = int(parseNumber(arg, "level", 9)); break;
            case OPT_CORRUPT_STREAM: spec.corruptStream = true; break;
            case OPT_APPEND: spec.appendAfterStream = readSource(arg); break;
            case OPT_TRUNCATE: spec.truncateTo = parseNumber(arg, "truncate", kMaxSourceSize * 4, true); break;
            case OPT_TRUNCATE_BY: truncateBy = parseNumber(arg, "truncate-by", kMaxSourceSize * 4, true); break;
            case ':': fail(std::string("option ") + argv[optind - 1] + " needs a value (see --help)");
            default: fail(std::string("unknown option ") + argv[optind - 1] + " (see --help)");
        }
    }
    // Leftover non-option arguments are rejected instead of ignored.
    if (optind < argc) fail(std::string("unexpected argument '") + argv[optind] + "' (see --help)");
    if (output.empty()) fail("no output file given (-o FILE; see --help)");

    for (birdwriter::Block& block : blocks) {
        // Every block of type 1 is edited, whether it came from --firmware or from --block with
        // type 1. Blocks shorter than 4 bytes have no address word and are left alone.
        if (block.type != birdwriter::TYPE_FIRMWARE || block.data.size() < 4) continue;
        Bytes image(block.data.begin() + 4, block.data.end());
        // The address is read back big-endian, as LoaderBlock and FirmwareBlock wrote it.
        const uint32_t address = (uint32_t(block.data[0]) << 24) | (uint32_t(block.data[1]) << 16) |
                                 (uint32_t(block.data[2]) << 8) | block.data[3];
        // The vector checksum is set before scrambling, so it covers the plain words, and only
        // images loaded at address 0 get it.
        if (vectorChecksum && address == 0) birdwriter::FixVectorChecksum(image);
        if (scramble) image = birdwriter::Scramble(image, key);
        // Keeps the address word and puts the edited image back behind it; Scramble keeps the
        // image length unchanged.
        block.data.resize(4);
        block.data.insert(block.data.end(), image.begin(), image.end());
    }

    // The final order is info, serial offsets, then the command-line blocks, which is what
    // --block-length indices count. With both info and --generic, index 2 is the first
    // command-line block.
    if (info) spec.blocks.push_back(birdwriter::InfoBlock(build, version, serial, model));
    if (generic) spec.blocks.push_back(birdwriter::SerialOffsetsBlock(serialOffset, descriptorOffset));
    for (birdwriter::Block& block : blocks) spec.blocks.push_back(std::move(block));
    for (const auto& [index, length] : lengthLies) {
        if (index >= spec.blocks.size())
            fail("--block-length index " + std::to_string(index) + " but only " + std::to_string(spec.blocks.size()) +
                 " blocks");
        spec.blocks[index].declaredLength = length;
    }
    // When --checksum is also given, the given value is the one that gets inverted.
    spec.invertChecksum = badChecksum;

    Bytes file = birdwriter::BuildFile(spec);
    // BuildFile returns no bytes both when compression fails and when --truncate 0 cuts
    // everything, and only the first case is an error.
    if (file.empty() && !(spec.truncateTo && *spec.truncateTo == 0)) {
        fprintf(stderr, "birdtool: compression failed\n");
        return 1;
    }
    // Cutting more than the file holds leaves an empty file: 100 bytes less 30 leaves 70, and 100
    // less 150 leaves 0.
    if (truncateBy) file.resize(*truncateBy < file.size() ? file.size() - *truncateBy : 0);
    std::string error;
    // A failed write exits with status 1, the usage text's "write failed".
    if (!birdwriter::WriteFile(output, file, &error)) {
        fprintf(stderr, "birdtool: %s\n", error.c_str());
        return 1;
    }
    if (!quiet) {
        // The content is built again only for this report. Its size is taken before compression
        // and truncation, and the block count printed is the real one, not the --block-count
        // value.
        const size_t contentSize = birdwriter::BuildContent(spec).size();
        printf("wrote %s: %zu bytes, %zu blocks, %zu content bytes\n", output.c_str(), file.size(), spec.blocks.size(),
               contentSize);
    }
    return 0;
}
