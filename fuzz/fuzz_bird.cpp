// Fuzz target for the BIRD reader. An input that starts with 'b' is a whole
// BIRD file; any other input is a first byte followed by decompressed content,
// which is compressed here so that mutations reach the block scanner instead
// of breaking the zlib stream. The file is loaded from memory, then every
// query and in-memory edit runs on what was indexed. Every few inputs the
// file also goes through a temporary file, so VerifyFile and Load are covered.
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <algorithm>
#include <string>
#include <vector>

#include "app/log/Log.h"
#include "store/BirdFile.h"

namespace {

std::string tempPath;

void exercise(BirdFile& bird, const uint8_t* data, size_t size) {
    (void)bird.GetBuild();
    (void)bird.GetVersion();
    (void)bird.GetSerialNumber();
    (void)bird.ValidateSerialNumber(0x40F5849A);
    (void)bird.ValidateModel("KM-HUB");
    (void)bird.ValidateModel("A-VERY-LONG-MODEL-NAME");
    for (uint8_t type = 0; type < 8; ++type) (void)bird.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(type));
    bird.FindSerialNumberOffsets();
    (void)bird.ReplaceSerialNumber(0x12345678);
    const uint32_t key[4] = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
    bird.DecodeFirmwareBlocks(key);
    bird.ReplaceVectorChecksum();
    if (size >= 3) (void)bird.ValidateData(data + size - 3, 3);
    bird.DumpBlocks(BirdFile::BLOCK_INFO);
    // Moving must keep the block records usable.
    BirdFile moved(std::move(bird));
    (void)moved.GetVersion();
    (void)moved.ReplaceSerialNumber(0x87654321);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // DumpBlocks prints to standard output; the log is on so that every
    // logging path runs, and both go nowhere.
    if (!freopen("/dev/null", "w", stdout)) return 0;
    static FILE* sink = fopen("/dev/null", "w");
    Log::SetOutput(sink);
    Log::ActivatePackage(DEBUG_BirdFile);
    tempPath = "/tmp/fuzz_bird." + std::to_string(getpid()) + ".bird";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file;
    if (size > 0 && data[0] != 'b') {
        uLongf streamSize = compressBound(size - 1);
        file.assign(BirdFile::HEADER_SIZE + streamSize, 0);
        const uint8_t header[] = {'b', 'i', 'r', 'd', 1, 1};
        std::copy(header, header + sizeof header, file.begin());
        if (compress2(file.data() + BirdFile::HEADER_SIZE, &streamSize, data + 1, size - 1, 1) != Z_OK) return 0;
        file.resize(BirdFile::HEADER_SIZE + streamSize);
    } else {
        file.assign(data, data + size);
    }

    BirdFile bird;
    if (bird.LoadFromMemory(file.data(), file.size())) exercise(bird, data, size);

    static unsigned counter = 0;
    if (++counter % 16 == 0) {
        FILE* f = fopen(tempPath.c_str(), "wb");
        if (f) {
            fwrite(file.data(), 1, file.size(), f);
            fclose(f);
            (void)BirdFile::VerifyFile(tempPath.c_str());
            try {
                BirdFile fromFile(tempPath.c_str());
                exercise(fromFile, data, size);
            } catch (const std::runtime_error&) {
            }
            unlink(tempPath.c_str());
        }
    }
    return 0;
}
