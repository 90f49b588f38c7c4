// Recovery of a module whose firmware is gone, and the chip fingerprint that
// identifies it. The chip is first tried as an LPC17xx behind its serial ISP
// boot loader, else it is taken for an i.MX RT1050, whose recovery loader is
// loaded into RAM through the serial download protocol. The steps of each
// family are in Updater_RecoverLPC.cpp and Updater_RecoverIMX.cpp.
#include <cstdint>
#include <string>

#include "Kelmarion2/common/qPlatform.h"
#include "app/log/Log.h"
#include "server/UpdateServerRequest.h"
#include "store/BirdFile.h"
#include "updater/FirmwareCheck.h"
#include "updater/RecoverySteps.h"
#include "updater/Updater.h"
#include "updater/UpdaterText.h"

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;

enum : uint8_t { CHIP_UNKNOWN = 0, CHIP_IMX1050 = 1, CHIP_LPC17XX = 2 };

// The LPC boot loader is always fingerprinted at this rate; the programming
// rate is the caller's.
constexpr unsigned int FINGERPRINT_BAUD = 115200;

}  // namespace

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, std::string port, uint32_t serial, std::string birdFile,
                              uint32_t baud, bool resetAfter) {
    if (updater_helpers::get_fingerprint_lpc(port, baud, fingerprint)) {
        chipFamily = CHIP_LPC17XX;
        return true;
    }
    chipFamily = CHIP_IMX1050;
    return updater_helpers::get_fingerprint_imx(display, *this, port, serial, birdFile, fingerprint, resetAfter);
}

bool Updater::Recover_Firmware(std::string port, uint32_t build, uint32_t baud, uint32_t serial,
                               std::string birdFile, bool /*override*/) {
    const uint64_t start = qTime_GetMSTicks();

    // A damaged file given by name is refused before the chip is even asked
    // for its fingerprint; one that cannot be loaded is reported below.
    if (!birdFile.empty()) {
        const Result<BirdFile> given = BirdFile::Open(birdFile);
        if (given && !updater_helpers::check_birdfile(display, *given)) return false;
    }

    // The i.MX recovery loader is left running so the firmware can go through it.
    Fingerprint fingerprint;
    if (!Get_Fingerprint(fingerprint, port, serial, birdFile, FINGERPRINT_BAUD, false)) {
        display.message(ERROR, "Could not get Device Identifier");
        return false;
    }

    unsigned int recoveryBuild = 0;
    if (birdFile.empty()) {
        unsigned int deviceSerial = 0;
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, &deviceSerial, &recoveryBuild,
                                                  serverUrl.c_str())) {
            display.message(ERROR, "Failed to retrieve recovery information from Dunvessa server");
            display.reason(UpdateServerRequest::LastFailure());
            return false;
        }
        serial = deviceSerial;
        if (build != 0) recoveryBuild = build;
    }

    Result<BirdFile> loaded = load_bird("Recovering", birdFile, serial, recoveryBuild, true);
    if (!loaded) {
        display.message(ERROR, "Failed to load bird file");
        return false;
    }
    BirdFile& file = *loaded;
    if (file.hasSerialOffsets) {
        display.message(ERROR, "Updater does not support offline recovery");
        return false;
    }
    if (!updater_helpers::check_birdfile(display, file)) return false;

    bool ok = false;
    switch (chipFamily) {
        case CHIP_IMX1050:
            ok = updater_helpers::recover_firmware_imx(display, file, serial, ueiBytesLoad);
            break;
        case CHIP_LPC17XX:
            // LPC recovery images are scrambled for the one chip they belong to.
            file.DecodeFirmwareBlocks(fingerprint.words);
            // An image scrambled for another chip (or not at all) turns into
            // garbage here: it must not replace what the chip holds.
            if (std::string defect = updater_helpers::lpc_vector_table_defect(file); !defect.empty()) {
                display.message(ERROR, "BIRD file %s cannot be used: %s", file.path.c_str(), defect.c_str());
                return false;
            }
            ok = updater_helpers::recover_firmware_lpc(display, file, port, baud, fingerprint);
            break;
        default:
            display.message(ERROR, "Unknown device");
            break;
    }
    display.message(INFO, "Update time: %.4f sec", static_cast<double>(qTime_GetMSTicks() - start) / 1000.0);
    return ok;
}

uint32_t Updater::Download_Firmware(Fingerprint fingerprint, std::string build, bool override) {
    uint32_t wanted = 0;
    if (!updater_helpers::parse_build(build, wanted)) {
        // Not a number: the server's choice (wanted stays 0).
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", build.c_str());
    }
    unsigned int serial = 0;
    unsigned int recoveryBuild = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, &serial, &recoveryBuild, serverUrl.c_str())) {
        display.message(ERROR, "Failed to retrieve recovery information from Dunvessa update server");
        display.reason(UpdateServerRequest::LastFailure());
        return 0;
    }
    if (wanted == 0) wanted = recoveryBuild;
    return Download_Firmware(serial, std::to_string(wanted), override, false);
}
