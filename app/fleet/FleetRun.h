#pragma once
// Getting and updating firmware on several devices in one run. Each device is
// worked on by its own Updater with its own display and its own link; up to
// `parallel` devices at once. One device's failure never stops the others.
#include <cstdint>
#include <string>
#include <vector>

#include "app/log/UpdaterDisplayInterface.h"
#include "app/json/JsonValue.h"
#include "updater/DeviceInfo.h"

struct FleetOptions {
    bool get = false;       // -G: download the build into the store
    bool update = false;    // -U: update the device
    std::string build;      // -b text, empty for the newest
    std::string birdFile;   // -f
    bool override = false;
    bool ueiBytes = true;
    uint32_t routerSerial = 0;  // -r: devices behind this routing module
    uint32_t transport = 0;     // 1 USB, 2 TCP/IP, 0 USB then TCP/IP (for "all")
    unsigned parallel = 4;
    std::string serverUrl;
    std::string storeFolder;
};

// What happened to one device.
struct DeviceOutcome {
    uint32_t serial = 0;
    std::string model;           // empty when the device was never read
    bool haveBefore = false;     // buildBefore/versionBefore were read from the device
    uint32_t buildBefore = 0;
    std::string versionBefore;
    bool downloadRan = false;
    uint32_t downloaded = 0;     // the build downloaded, 0 when the download failed
    bool updateRan = false;
    bool updateOk = false;       // the update operation reported success
    bool haveAfter = false;      // buildAfter/versionAfter were read after the update
    uint32_t buildAfter = 0;
    std::string versionAfter;
    bool ok = false;
    uint32_t errorCode = 0;      // device-library error code of a failure, 0 when none is known
    std::string errorMessage;    // why it failed
    double seconds = 0.0;
};

// What the device reports now: model, build and version, read over a link of
// its own (directly, or through the routing module). The state after an
// update comes from the update's own confirmation instead.
bool ReadDeviceState(uint32_t serial, uint32_t routerSerial, DeviceInfo& info);

// The devices to work on for -d all: every device discovery finds (behind
// the router when one is given). Reports nothing itself.
std::vector<DeviceInfo> FindAllDevices(const FleetOptions& options, UpdaterDisplayInterface& display);

// Gets and/or updates one device, reporting through `display`. `before` is
// what discovery read from the device, or nullptr to read it here.
DeviceOutcome RunOneDevice(const FleetOptions& options, uint32_t serial, const DeviceInfo* before,
                           UpdaterDisplayInterface& display);

// Runs every device, `options.parallel` at once (one at a time behind a
// routing module, whose link and network all of them share), each device's
// lines prefixed with its serial number. Results are in the order given.
std::vector<DeviceOutcome> RunDevices(const FleetOptions& options, const std::vector<uint32_t>& serials,
                                      const std::vector<DeviceInfo>& found);

// The summary table written after the devices' own lines.
void PrintSummary(UpdaterDisplayInterface& display, const std::vector<DeviceOutcome>& outcomes);

// The JSON form of one device's result.
JsonValue JsonOutcome(const DeviceOutcome& outcome);
