// i.MX RT1050 recovery: the chip's ROM boot loader takes a recovery loader
// image into RAM through the serial download protocol (over USB HID, or over
// a UART) and jumps to it. The recovery loader then enumerates over USB as an
// ordinary module, gives the chip identifier through its system entity and
// takes the firmware through its firmware-upgrade entity.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Kelmarion2/common/Module.h"
#include "Kelmarion2/common/SystemClass.h"
#include "Kelmarion2/common/qError.h"
#include "Kelmarion2/common/qPlatform.h"
#include "app/log/Log.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/IMX1050.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "store/BirdFile.h"
#include "store/UpdaterStore.h"
#include "updater/DeviceReads.h"
#include "updater/ModuleReturn.h"
#include "updater/RecoverySteps.h"
#include "updater/Updater.h"

using Dunvessa::Kelmarion::Module;
using Dunvessa::Kelmarion::SystemClass;

namespace {
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;

// The serial number of a device not yet known; the recovery loader's files
// live in its store folder, and the loader may enumerate under it.
constexpr unsigned int UNKNOWN_SERIAL = 0xDEADDEAD;
// System entity option holding the chip identifier words (subindex 0 to 3).
constexpr uint8_t OPTION_CHIP_ID = 39;
// The port name that selects the boot loader's USB HID transport.
const char* const HID_PORT = "USB";

uint32_t readBE32(const unsigned char* bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

// The address the chip jumps to once the loader is in RAM: the first loader
// start block that holds an address, else the default IVT address.
uint32_t loader_start_address(const BirdFile& file) {
    for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_LOADER_START)) {
        if (block.length >= 4 && block.data != nullptr) return readBE32(block.data);
        break;
    }
    return IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
}

// Why the recovery loader file cannot be had goes to the debug log.
Result<BirdFile> logFailure(Result<BirdFile> loader) {
    if (!loader) Log::log(DEBUG_APP, "%s\n", loader.failure().message.c_str());
    return loader;
}

// The recovery loader file: the one given, or the newest the store holds for
// `serial` (downloaded first when the store has no folder for it). A failure
// has been shown or logged already.
Result<BirdFile> choose_loader_file(UpdaterDisplayInterface& display, Updater& updater, UpdaterStore& store,
                                    unsigned int serial, const std::string& birdFile) {
    if (!birdFile.empty()) {
        if (serial == UNKNOWN_SERIAL) {
            display.message(ERROR, "Add serial number or remove the bird filename to use a default recovery image.");
            return Failure{qErrParam, "a recovery image given by name needs the device's serial number"};
        }
        return logFailure(BirdFile::Open(birdFile));
    }
    UpdaterStoreItem device;
    std::string name;
    Result<bool> found = store.TryFindDevice(serial, &device);
    if (!found) return logFailure(found.failure());
    if (*found) {
        name = device.attributes.GetString("LATEST_DOWNLOAD", "");
    } else {
        display.mute_messages(true);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        uint32_t build = updater.Download_Firmware(serial, "", false, false);
        if (build != 0) {
            name = std::to_string(build) + ".bird";
            found = store.TryFindDevice(serial, &device);
        }
        display.mute_messages(false);
        if (!found) return logFailure(found.failure());
    }
    // A failed download leaves no name and no folder: the read fails.
    return logFailure(device.TryReadBirdFile(name.c_str()));
}
}  // namespace

bool updater_helpers::get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, std::string port,
                                          unsigned int serial, std::string birdFile, Fingerprint& fingerprint,
                                          bool resetAfter) {
    std::unique_ptr<UpdaterStore> store =
        updater_helpers::createUpdaterStore(display, updater.Store_Path(), "_get_fingerprint_imx");
    if (!store) return false;
    if (serial == 0) serial = UNKNOWN_SERIAL;

    Result<BirdFile> loader = choose_loader_file(display, updater, *store, serial, birdFile);
    if (!loader) return false;

    if (updater_helpers::transfer_recovery_loader(display, *loader, port) != qErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(0, 0);
    if (updater_helpers::disableEther(module, display) != qErrNone) return false;
    // The loader takes a while to come up on USB.
    if (!updater_helpers::await_module(module, USB, {serial}, CONNECT_ATTEMPTS)) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }

    SystemClass system;
    system.init(&module, 0);
    for (uint8_t k = 0; k < 4; ++k) {
        uint32_t word = 0;
        if (system.getUEI32(OPTION_CHIP_ID, k, &word) != qErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", static_cast<int>(k));
            return false;
        }
        // Subindex 0 holds the last word of the identifier.
        fingerprint.words[3 - k] = word;
    }
    if (resetAfter) system.reset();
    return true;
}

qErr updater_helpers::transfer_recovery_loader(UpdaterDisplayInterface& /*display*/, BirdFile& file, std::string port) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader loader;
    std::unique_ptr<SDPLoader_Interface> transport;
    if (port == HID_PORT)
        transport = std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID);
    else
        transport = std::make_unique<Serial_SDPLoader>(port);
    if (!loader.setLoader(std::move(transport))) return qErrNotReady;
    if (loader.init() != SDPInitResult::Ready) return qErrNotReady;

    int number = 0;
    for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_LOADER)) {
        const int index = number++;
        // A block too short for its load address carries no image.
        if (block.length < 4 || block.data == nullptr) {
            Log::log(DEBUG_Updater, "Skipping loader block %d: %u bytes, no load address\n", index,
                     static_cast<unsigned>(block.length));
            continue;
        }
        const uint32_t address = readBE32(block.data);
        std::vector<uint8_t> image(block.data + 4, block.data + block.length);
        // Text kept verbatim on purpose (spelling and the closing backspace): logs are compared against it.
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", index, image.size(),
                 static_cast<int>(address));
        if (loader.writeLoader(image, address) != SDPWriteResult::Written) return qErrConnection;
    }
    loader.startLoader(loader_start_address(file));
    return qErrNone;
}

bool updater_helpers::recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, unsigned int serial,
                                           bool ueiBytes) {
    Module module(0, 0);
    bool failed = updater_helpers::disableEther(module, display) != qErrNone;
    // The running recovery loader enumerates under the unknown-device serial
    // number or under the device's own.
    if (!failed && !updater_helpers::await_module(module, USB, {UNKNOWN_SERIAL, serial}, CONNECT_ATTEMPTS)) {
        display.message(ERROR, "Could not connect to device");
        return false;
    }
    // Transfer the firmware; REBOOT makes the recovery loader start it.
    if (!failed) failed = updater_helpers::transfer_firmware(display, module, file, false, ueiBytes) != qErrNone;
    if (failed) {
        display.message(ERROR, "Failed to transfer firmware");
        return false;
    }
    // Confirm: the device comes back under its own serial number running the
    // file's build (the recovery loader would come back as the unknown device).
    module.disconnect();
    if (!updater_helpers::await_module(module, USB, {serial}, CONNECT_ATTEMPTS)) {
        display.message(ERROR, "Device %08X did not come back after the recovery; its firmware is not confirmed",
                        serial);
        display.message(ERROR, "Run the recovery again with the chip in its boot loader");
        return false;
    }
    return updater_helpers::confirm_build(display, module, serial, file.GetBuild());
}
