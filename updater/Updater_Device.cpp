// Operations that talk to a chip's boot loader. The device
// library's links are not part of this build yet, so each operation reports
// that clearly and returns its failure result.
#include "updater/Updater.h"

namespace {
void reportUnavailable(UpdaterDisplayInterface& display, const char* what) {
    display.message(UpdaterDisplayInterface::ERROR, "%s is not available in this version of Updater", what);
}
}  // namespace

bool Updater::Recover_Firmware(std::string, uint32_t, uint32_t, uint32_t, std::string, bool) {
    reportUnavailable(display, "Firmware recovery");
    return false;
}

bool Updater::Get_Fingerprint(Fingerprint&, std::string, uint32_t, std::string, uint32_t, bool) {
    reportUnavailable(display, "Reading a chip fingerprint");
    return false;
}
