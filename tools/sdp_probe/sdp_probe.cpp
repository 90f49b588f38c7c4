// sdp_probe: runs the i.MX serial-download engine against one port.
//
//   sdp_probe [-X] [--settle MS] PORT ACTION...
//     PORT    a serial device, or USB for the HID transport (the ROM's VID/PID)
//     ACTION  fingerprint | load ADDRESS FILE | jump ADDRESS (numbers in C syntax)
//     -X      the engine's debug log on stderr
//     --settle MS  how long a serial port settles after opening (default 1000)
//
// One line per step on stdout: "init: R", "fingerprint: R 0xVALUE",
// "load 0xADDRESS SIZE: R", "jump 0xADDRESS". Exit status 0 when every
// result was 0, 1 otherwise, 2 for a usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/log/Log.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/IMX1050.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"

namespace {

int usage() {
    fprintf(stderr, "usage: sdp_probe [-X] [--settle MS] PORT {fingerprint | load ADDRESS FILE | jump ADDRESS}...\n");
    return 2;
}

bool number(const char* text, unsigned long& value) {
    char* end = nullptr;
    errno = 0;
    value = strtoul(text, &end, 0);
    return errno == 0 && end != text && *end == 0 && value <= 0xFFFFFFFFUL;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    unsigned long settle = 1000;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (strcmp(argv[i], "-X") == 0) {
            Log::SetOutput(stderr);
            Log::ActivatePackage(DEBUG_iMXSerial);
        } else if (strcmp(argv[i], "--settle") == 0 && i + 1 < argc && number(argv[i + 1], settle)) {
            ++i;
        } else {
            return usage();
        }
    }
    if (i + 1 >= argc) return usage();
    std::string port = argv[i++];

    SDPLoader engine;
    if (port == "USB")
        engine.setLoader(std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID));
    else
        engine.setLoader(std::make_unique<Serial_SDPLoader>(port, static_cast<unsigned>(settle)));
    // The numbers of the result enums are what the probe prints.
    int result = static_cast<int>(engine.init());
    printf("init: %d\n", result);
    fflush(stdout);
    bool ok = result == 0;

    for (; ok && i < argc; ++i) {
        std::string action = argv[i];
        unsigned long address = 0;
        if (action == "fingerprint") {
            uint64_t value = 0;
            result = static_cast<int>(engine.getFingerprint(value));
            printf("fingerprint: %d 0x%016llX\n", result, static_cast<unsigned long long>(value));
        } else if (action == "load" && i + 2 < argc && number(argv[i + 1], address)) {
            std::ifstream in(argv[i + 2], std::ios::binary);
            if (!in) {
                fprintf(stderr, "sdp_probe: cannot read %s\n", argv[i + 2]);
                return 2;
            }
            std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            result = static_cast<int>(engine.writeLoader(image, static_cast<unsigned>(address)));
            printf("load 0x%08lX %zu: %d\n", address, image.size(), result);
            i += 2;
        } else if (action == "jump" && i + 1 < argc && number(argv[i + 1], address)) {
            engine.startLoader(static_cast<unsigned>(address));
            printf("jump 0x%08lX\n", address);
            result = 0;
            ++i;
        } else {
            return usage();
        }
        fflush(stdout);
        ok = result == 0;
    }
    return ok ? 0 : 1;
}
