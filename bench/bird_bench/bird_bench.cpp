// bird_bench: time to verify and load a 4 MiB firmware BIRD file with
// BirdFile, divided by the time of a bare zlib uncompress of the same stream
// into a buffer that is already allocated and touched. Both are measured in
// the same run, interleaved, and the medians are compared.
//
// Usage: bird_bench [runs] [firmware|random]   (defaults: 21, firmware)
//   firmware: firmware-like image data, compressing about 2:1 (the usual case)
//   random:   incompressible data, where zlib only copies and the file read
//             weighs most
// Prints: bird_load_ms=..., zlib_uncompress_ms=..., bird_load_ratio=R
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "store/BirdFile.h"
#include "tools/birdtool/BirdWriter.h"

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 21;
    const std::string kind = argc > 2 ? argv[2] : "firmware";
    if (kind != "firmware" && kind != "random") {
        fprintf(stderr, "usage: bird_bench [runs] [firmware|random]\n");
        return 2;
    }

    // A 4 MiB firmware image in 64 KiB blocks, a loader and an info block.
    constexpr size_t kImageSize = 4u << 20;
    constexpr size_t kBlockSize = 64u << 10;
    const birdwriter::Bytes image =
        kind == "random" ? birdwriter::RandomBytes(kImageSize, 42) : birdwriter::FirmwareLikeBytes(kImageSize, 42);
    birdwriter::Spec spec;
    spec.blocks.push_back(birdwriter::InfoBlock("4242", "3.1.4", "40F5849A", "KM-HUB4"));
    spec.blocks.push_back(birdwriter::LoaderBlock(0x20000000, birdwriter::FirmwareLikeBytes(16u << 10, 7)));
    for (size_t at = 0; at < kImageSize; at += kBlockSize)
        spec.blocks.push_back(birdwriter::FirmwareBlock(uint32_t(at),
                                                        birdwriter::Bytes(image.begin() + at, image.begin() + at + kBlockSize)));
    const birdwriter::Bytes file = birdwriter::BuildFile(spec);

    char path[] = "/tmp/bird_bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        perror("mkstemp");
        return 1;
    }
    close(fd);
    std::string error;
    if (!birdwriter::WriteFile(path, file, &error)) {
        fprintf(stderr, "bird_bench: %s\n", error.c_str());
        return 1;
    }

    const unsigned char* stream = file.data() + BirdFile::HEADER_SIZE;
    const size_t streamSize = file.size() - BirdFile::HEADER_SIZE;
    const size_t contentSize = birdwriter::BuildContent(spec).size();
    std::unique_ptr<unsigned char[]> out(new unsigned char[contentSize]);
    memset(out.get(), 0xA5, contentSize);  // touched, and not all-zero pages a host could reclaim

    std::vector<double> birdTimes, zlibTimes;
    bool ok = true;
    for (int i = -2; i < runs; ++i) {  // two warm-up rounds
        double t0 = nowMs();
        uLongf produced = contentSize;
        const int rc = uncompress(out.get(), &produced, stream, streamSize);
        double t1 = nowMs();
        if (rc != Z_OK || produced != contentSize) ok = false;

        double t2 = nowMs();
        bool verified = BirdFile::VerifyFile(path);
        BirdFile bird(path);
        double t3 = nowMs();
        if (!verified || bird.blockCount != spec.blocks.size() || bird.GetVersion() != "3.1.4") ok = false;

        if (i >= 0) {
            zlibTimes.push_back(t1 - t0);
            birdTimes.push_back(t3 - t2);
        }
    }
    unlink(path);
    if (!ok) {
        fprintf(stderr, "bird_bench: the file did not load as written\n");
        return 1;
    }

    const double birdMs = median(birdTimes), zlibMs = median(zlibTimes);
    printf("data=%s bird_file_bytes=%zu content_bytes=%zu runs=%d\n", kind.c_str(), file.size(), contentSize, runs);
    printf("bird_load_ms=%.3f\n", birdMs);
    printf("zlib_uncompress_ms=%.3f\n", zlibMs);
    printf("bird_load_ratio=%.3f\n", birdMs / zlibMs);
    return 0;
}
