// Firmware update of a running module, in named steps: choose the BIRD file,
// check it (and stamp the serial number into a generic image), connect
// (directly or through a routing module) and check the file and the chosen
// build against the device, transfer and start the loader, wait for the module
// to come back, transfer the firmware blocks with retries, reboot, confirm the
// module runs the new build, and record the transfer in the store.
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "Kelmarion2/common/Module.h"
#include "Kelmarion2/common/SystemClass.h"
#include "Kelmarion2/common/qDefs.h"
#include "Kelmarion2/common/qError.h"
#include "Kelmarion2/common/qPlatform.h"
#include "app/log/Log.h"
#include "server/UpdateServerRequest.h"
#include "store/BirdFile.h"
#include "store/UpdaterStore.h"
#include "updater/DeviceReads.h"
#include "updater/Updater.h"
#include "updater/UpdaterText.h"
#include "updater/UpdaterEntity.h"
#include "updater/RecoverySteps.h"
#include "updater/FirmwareCheck.h"
#include "updater/ModuleReturn.h"

using Dunvessa::Kelmarion::Module;
using Dunvessa::Kelmarion::SystemClass;

namespace {
constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;

// Attempts per firmware block.
constexpr int BLOCK_RETRIES = 5;
// After LOAD a directly attached module leaves its link and comes back; this
// long (checked every 10 ms) is given for the drop to show before the module
// is taken to have stayed on its link.
constexpr uint32_t LOADER_DROP_WAIT_MS = 1000;

// An attribute read as an integer, without leaving an empty entry behind in
// the attributes that may be saved later.
uint32_t attribute_int(const KeyValueStore& attributes, const char* key) {
    KeyValueStore copy = attributes;
    int value = copy.GetInt(key, 0);
    return value > 0 ? static_cast<uint32_t>(value) : 0;
}

bool validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Module& module, unsigned int serial) {
    if (file.blockCount == 0) return false;
    if (!file.hasSerialOffsets && !file.ValidateSerialNumber(serial)) return false;
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t deviceSerial = 0;
    qErr err = system.getSerialNumber(&deviceSerial);
    if (err != qErrNone) deviceSerial = 0;
    if (deviceSerial != serial) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n",
                 static_cast<int>(err));
        return false;
    }
    uint8_t model = 0;
    err = system.getModel(&model);
    const char* name = qDefs_GetModelName(model);
    if (!file.ValidateModel(name)) {
        display.message(ERROR, "Connected device model and Bird file model do not match [%s] (%d)", name,
                        static_cast<int>(err));
        return false;
    }
    return true;
}

qErr transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& file) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    qErr err = entity.LoaderInit();
    if (err != qErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", static_cast<int>(err), qError_GetErrorText(err));
        return err;
    }
    display.message(INFO, "Transferring loader to device");
    std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
    display.display_progress(true);
    int done = 0;
    int bytes = 0;
    // Every block must arrive: one failed block fails the loader transfer,
    // whatever happens to the blocks after it.
    qErr failed = qErrNone;
    int number = 0;
    for (const BirdBlock& block : blocks) {
        ++number;
        display.message(INFO, "Transferring loader block %d of %d, %d bytes", number, static_cast<int>(blocks.size()),
                        static_cast<int>(block.length));
        uint16_t blockSize = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        if (err != qErrNone && err != qErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", static_cast<int>(err),
                     qError_GetErrorText(err));
            failed = err;
            break;
        }
        err = entity.LoaderTransfer(block.data, block.length);
        if (err != qErrNone) {
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", static_cast<int>(err),
                     qError_GetErrorText(err));
            if (failed == qErrNone) failed = err;
            continue;
        }
        ++done;
        bytes += static_cast<int>(block.length);
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", done, bytes);
    display.display_progress(false);
    if (failed != qErrNone) return failed;

    display.message(INFO, "Starting Load on Device");
    err = entity.LoaderStart();
    if (err == qErrTimeout) {
        Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        err = qErrNone;
    } else if (err != qErrNone) {
        display.message(ERROR, "Error starting loader [%d, %s]", static_cast<int>(err), qError_GetErrorText(err));
    }
    return err;
}

}  // namespace

// Also used by the i.MX recovery, through the running recovery loader.
qErr updater_helpers::transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& file,
                                        bool viaRouter, bool ueiBytes) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, viaRouter);
    if (ueiBytes && entity.CheckUEIDataSupport() == qErrNone) entity.CheckPooledPacketsSupport();
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.path.c_str());
    std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    qErr err = qErrNone;
    int done = 0;
    int bytes = 0;
    unsigned number = 0;
    for (const BirdBlock& block : blocks) {
        ++number;
        for (int attempt = 0; attempt < BLOCK_RETRIES; ++attempt) {
            display.message(INFO, "Transferring firmware block %u of %u, %d bytes", number,
                            static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
            if (attempt > 0) display.message(INFO, "  Retry %d", attempt);
            uint16_t blockSize = 0;
            err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
            if (err != qErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", static_cast<int>(err),
                         qError_GetErrorText(err));
                break;
            }
            err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
            if (err == qErrNone) break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", static_cast<int>(err),
                     qError_GetErrorText(err));
        }
        if (err != qErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        ++done;
        bytes += static_cast<int>(block.length);
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", done, bytes);
    if (err != qErrNone) return err;
    return entity.LoaderReboot(display);
}

namespace {

// Step "choose the file" when no BIRD file was given: the build asked for, else
// the server's newest build when its file is in the device's folder, else the
// last download, else the last transfer. 0 (after its message) when none.
uint32_t choose_build(UpdaterDisplayInterface& display, const std::string& serverUrl, uint32_t serial, bool known,
                      UpdaterStoreItem& device, uint32_t build) {
    if (build == 0) {
        std::string buildText;
        std::string firmwareText;
        UpdateServerRequest::QueryBuild(serial, buildText, firmwareText, serverUrl.c_str());
        if (!updater_helpers::parse_build(buildText, build)) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", buildText.c_str());
            build = 0;
        }
        if (build != 0) {
            // The server's newest build counts only when its file is in
            // the device's folder; a device not in the store has none.
            const bool present = known && device.TryReadBirdFile((std::to_string(build) + ".bird").c_str()).ok();
            if (!present) {
                build = 0;
                display.message(INFO,
                                "New firmware is available.  Updater will proceed if valid firmware is found "
                                "locally.");
            }
        }
    }
    if (build == 0) {
        build = attribute_int(device.attributes, "LATEST_DOWNLOAD");
        if (build != 0) display.message(INFO, "Updating with the Latest Download");
    }
    if (build == 0) {
        build = attribute_int(device.attributes, "LATEST_TRANSFER");
        if (build != 0) display.message(INFO, "Updating with the Latest Transfer");
    }
    if (build == 0) display.message(ERROR, "Could not find valid build for this device.");
    return build;
}

// Step "connect": directly (USB, falling back to TCP/IP) or through a routing
// module. `connectedOver` tells on which transport a direct module was found.
qErr connect_target(UpdaterDisplayInterface& display, Updater& updater, Module& target, uint32_t serial,
                    uint8_t moduleAddress, uint32_t routerSerial, linkType& connectedOver) {
    qErr err = updater_helpers::disableEther(target, display);
    if (err != qErrNone) return err;
    if (routerSerial == 0) {
        connectedOver = USB;
        err = target.connect(USB, serial);
        if (err == qErrNotFound) {
            connectedOver = TCPIP;
            err = target.connect(TCPIP, serial);
        }
        if (err != qErrNone) display.message(ERROR, "Failed to connect to module [%08X]", serial);
        return err;
    }
    if (moduleAddress == 0) {
        std::vector<DeviceInfo> found = updater.Discover_KMNetwork_Devices(routerSerial, 0);
        if (found.empty()) {
            display.message(ERROR, "Unable to find modules on Network");
            return qErrNotFound;
        }
        uint8_t address = 0;
        for (const DeviceInfo& info : found) {
            if (info.spec.serialNumber == serial) address = static_cast<uint8_t>(info.foundAddress);
        }
        if (address == 0) {
            display.message(ERROR,
                            "Module address required for indirect firmware update, could not find serial "
                            "number [0x%08X] on network",
                            serial);
            return qErrNotFound;
        }
        target.setModuleAddress(address);
    }
    auto router = std::make_unique<Module>(0, 0);
    err = updater_helpers::disableEther(*router, display);
    if (err == qErrNone) {
        err = router->connect(USB, routerSerial);
        if (err == qErrNotFound) err = router->connect(TCPIP, routerSerial);
    }
    if (err != qErrNone) {
        display.message(ERROR, "Failed to connect to link module [%08X]", routerSerial);
        return err;
    }
    err = target.connectThroughLinkModule(router.get());
    if (err != qErrNone) display.message(ERROR, "Failed to connect to module [%08X]", serial);
    return err;
}

// Step "check the device" for a build the update chose itself: a module that
// already runs a newer build is not taken back to an older one unasked.
bool refuse_downgrade(UpdaterDisplayInterface& display, Module& target, uint32_t serial, uint32_t build) {
    const uint32_t running = updater_helpers::get_build_number(target);
    if (running <= build) return false;
    display.message(ERROR, "Device %08X runs build %u, newer than build %u chosen for the update; nothing was written",
                    serial, running, build);
    display.message(ERROR, "To install build %u anyway, give it with -b %u", build, build);
    return true;
}

// Step "wait for the module to come back" after LOAD: a directly attached
// module leaves its link and comes back on the same transport.
qErr await_loader(UpdaterDisplayInterface& display, Module& target, uint32_t serial, linkType connectedOver,
                  bool viaRouter) {
    if (!viaRouter) {
        // The module answers LOAD and then leaves its link; give the drop
        // time to show so that the search below is not skipped by a race.
        for (uint32_t waited = 0; waited < LOADER_DROP_WAIT_MS && target.isConnected(); waited += 10)
            qTime_MSSleep(10);
    }
    if (target.isConnected()) return qErrNone;
    target.disconnect();
    if (updater_helpers::await_module(target, connectedOver, {serial}, CONNECT_ATTEMPTS)) return qErrNone;
    display.message(ERROR, "Failed to reconnect to module [%08X] after starting the loader", serial);
    return qErrConnection;
}

// Step "confirm": after REBOOT the module must come back (bounded) and run the
// build the file names.
bool confirm_update(UpdaterDisplayInterface& display, Module& target, uint32_t serial, linkType connectedOver,
                    bool viaRouter, uint32_t expectedBuild, DeviceInfo* confirmed) {
    bool back = false;
    if (viaRouter) {
        // A module behind a router restarts on the router's network; the
        // router's link stays, so the module is asked until it answers.
        for (int attempt = 1; attempt <= CONNECT_ATTEMPTS && !back; ++attempt) {
            qTime_MSSleep(1000);
            back = updater_helpers::get_build_number(target) != 0;
        }
    } else {
        target.disconnect();
        back = updater_helpers::await_module(target, connectedOver, {serial}, CONNECT_ATTEMPTS);
    }
    if (!back) {
        display.message(ERROR, "Device %08X did not come back after the reboot; its new firmware is not confirmed",
                        serial);
        display.message(ERROR, "If it stays away, recover it through its boot loader: Updater -U -t RECOVER -s "
                               "<serial port>");
        return false;
    }
    return updater_helpers::confirm_build(display, target, serial, expectedBuild, confirmed);
}

// Step "record": the transfer in the device's attribute file.
bool record_transfer(UpdaterDisplayInterface& display, UpdaterStore& store, bool known, UpdaterStoreItem& device,
                     uint32_t serial, const std::string& birdFile) {
    // A device not yet in the store gets its own folder for the record.
    Result<UpdaterStoreItem> record = known ? Result<UpdaterStoreItem>(device) : store.TryAddDevice(serial);
    std::string failure;
    if (!record) {
        failure = record.failure().message;
    } else {
        record->attributes.Add("LATEST_TRANSFER", birdFile);
        record->attributes.Add("LAST_TRANSFER_DATE", updater_helpers::now_text());
        if (record->attributes.Save()) return true;
        failure = record->attributes.Error();
    }
    // The module runs the new firmware; the store does not know it.
    display.message(ERROR, "Could not record the transfer in the store");
    display.reason(failure);
    return false;
}

}  // namespace

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, std::string birdFile, uint8_t moduleAddress,
                              uint32_t routerSerial, bool override) {
    lastUpdateError = qErrNone;
    lastConfirmed = DeviceInfo();
    if (serial == 0) {
        display.message(ERROR, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<UpdaterStore> store = updater_helpers::createUpdaterStore(display, storePath, "Update_Firmware");
    if (!store) return false;
    UpdaterStoreItem device;
    const Result<bool> found = store->TryFindDevice(serial, &device);
    if (!found) {
        display.message(ERROR, "Could not read the store folder of device %08X", serial);
        display.reason(found.failure().message);
        return false;
    }
    const bool known = *found;
    uint64_t start = qTime_GetMSTicks();

    // Choose the file.
    const bool chosenByUpdater = birdFile.empty() && (build == 0 || buildChosenByProgram);
    if (birdFile.empty()) {
        build = choose_build(display, serverUrl, serial, known, device, build);
        if (build == 0) return false;
    }
    if (birdFile.empty() && !known) {
        // Loading from the store would create the device's folder only to
        // find no file in it; a failed update leaves the store as it was.
        display.message(INFO, "%s firmware with build: %u", "Updating", build);
        display.message(ERROR, "Failed to load bird file");
        return false;
    }
    Result<BirdFile> loaded = load_bird("Updating", birdFile, serial, build, false);
    if (!loaded) {
        display.message(ERROR, "Failed to load bird file");
        return false;
    }
    BirdFile& file = *loaded;

    // Check it, before anything reaches the device.
    if (!updater_helpers::check_birdfile(display, file)) return false;
    if (file.hasSerialOffsets) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!file.ReplaceSerialNumber(serial)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    // Connect, and check the file and the chosen build against the device.
    Module target(moduleAddress, 0);
    linkType connectedOver = USB;
    const bool viaRouter = routerSerial != 0;
    qErr err = connect_target(display, *this, target, serial, moduleAddress, routerSerial, connectedOver);
    if (err == qErrNone && !override) {
        if (!validate_birdfile(display, file, target, serial)) {
            display.message(ERROR, "Birdfile failed validation");
            return false;
        }
    }
    if (err == qErrNone && chosenByUpdater && refuse_downgrade(display, target, serial, build)) return false;

    // Transfer the loader, wait for the module to come back, transfer the
    // firmware and reboot.
    if (err == qErrNone) err = transfer_loader(display, target, file);
    if (err == qErrNone) err = await_loader(display, target, serial, connectedOver, viaRouter);
    if (err == qErrNone) err = updater_helpers::transfer_firmware(display, target, file, viaRouter, ueiBytesLoad);
    if (err != qErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(err));
        lastUpdateError = err;
        return false;
    }

    // Confirm the module runs the file's build, then record the transfer.
    if (!confirm_update(display, target, serial, connectedOver, viaRouter, file.GetBuild(), &lastConfirmed))
        return false;
    if (birdFile.empty()) birdFile = std::to_string(build) + ".bird";
    if (!record_transfer(display, *store, known, device, serial, birdFile)) return false;
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    display.message(INFO, "Update time: %.4f sec", static_cast<double>(qTime_GetMSTicks() - start) / 1000.0);
    return true;
}
