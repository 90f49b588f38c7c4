#pragma once
// Finding a module again after it restarted (into its loader, into new
// firmware, or as a recovery loader), and confirming which build it runs once
// it is back. Shared by the update and the recoveries.
#include <cstdint>
#include <vector>

#include "Kelmarion2/common/Module.h"
#include "Kelmarion2/common/qDefs.h"
#include "app/log/UpdaterDisplayInterface.h"
#include "updater/DeviceInfo.h"

namespace updater_helpers {

// Looks for the module under each serial number in turn on `transport`,
// up to `attempts` times one second apart; over USB the libusb context is
// renewed before every third attempt, since libusb may hold on to a stale
// device list. True once the module is connected.
bool await_module(Dunvessa::Kelmarion::Module& module, linkType transport, const std::vector<uint32_t>& serials,
                  int attempts);

// Reads the build and version the module runs. When `expectedBuild` is not 0
// the module must run it: else an error names both builds and the result is
// false. On success the line "Device %08X now runs build %u (%u.%u.%u)", and
// the build and version read are left in *confirmed when it is given.
bool confirm_build(UpdaterDisplayInterface& display, Dunvessa::Kelmarion::Module& module, uint32_t serial,
                   uint32_t expectedBuild, DeviceInfo* confirmed = nullptr);

}  // namespace updater_helpers
