/*
 * Waits for a restarted module and confirms its build. await_module retries discoverAndConnect
 * under each candidate serial, pausing between rounds. confirm_build reads the running build and
 * version through the shared device reads and reports the outcome through the display.
 */
#include "updater/ModuleReturn.h"

#include "Kelmarion2/common/qLink.h"
#include "Kelmarion2/common/qPlatform.h"
#include "app/log/Log.h"
#include "updater/DeviceInfo.h"
#include "updater/DeviceReads.h"

using Dunvessa::Kelmarion::Module;

namespace {
constexpr uint32_t ATTEMPT_PAUSE_MS = 1000;
}

bool updater_helpers::await_module(Module& module, linkType transport, const std::vector<uint32_t>& serials,
                                   int attempts) {
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // Attempts 3, 6, 9 and so on renew the context before they search; attempts 1 and 2 use
        // the current one.
        if (transport == USB && attempt % 3 == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            qLink_RefreshUSB();
        }
        // The first serial under which the module connects ends the wait; an empty list never
        // connects.
        for (uint32_t serial : serials) {
            module.discoverAndConnect(transport, serial);
            if (module.isConnected()) return true;
        }
        // There is no pause after the last attempt, so a failure returns at once.
        if (attempt < attempts) qTime_MSSleep(ATTEMPT_PAUSE_MS);
    }
    return false;
}

bool updater_helpers::confirm_build(UpdaterDisplayInterface& display, Module& module, uint32_t serial,
                                    uint32_t expectedBuild, DeviceInfo* confirmed) {
    const uint32_t running = updater_helpers::get_build_number(module);
    DeviceInfo info;
    const qErr versionRead = updater_helpers::get_version(module, info);
    // Either read failing leaves the update unconfirmed; get_build_number signals its failure with
    // a build of 0.
    if (running == 0 || versionRead != qErrNone) {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Device %08X came back but its build could not be read; the update is not confirmed", serial);
        return false;
    }
    // An expected build of 0 accepts whatever build runs.
    if (expectedBuild != 0 && running != expectedBuild) {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Device %08X runs build %u after the update, not build %u from the BIRD file", serial,
                        running, expectedBuild);
        return false;
    }
    display.message(UpdaterDisplayInterface::INFO, "Device %08X now runs build %u (%u.%u.%u)", serial, running,
                    static_cast<unsigned>(info.major), static_cast<unsigned>(info.minor),
                    static_cast<unsigned>(info.patch));
    if (confirmed != nullptr) {
        *confirmed = info;
        // The build comes from get_build_number, because get_version does not fill it.
        confirmed->build = running;
    }
    return true;
}
