#pragma once
// Reads of a connected module shared by the Updater operations (discovery,
// update, recovery), and the switch that turns link sharing off before a
// module connects. Defined in updater/Updater_Discovery.cpp.
#include <cstdint>

#include "Kelmarion2/common/Module.h"
#include "app/log/UpdaterDisplayInterface.h"
#include "updater/DeviceInfo.h"

namespace updater_helpers {

// Turns link sharing off for the module (no server, no fallback); reports
// "Failed to SET network configuration" and returns the code on failure.
qErr disableEther(Dunvessa::Kelmarion::Module& module, UpdaterDisplayInterface& display);
// The firmware build number, or 0 on any failure.
uint32_t get_build_number(Dunvessa::Kelmarion::Module& module);
// Fills major, minor, patch, spec.moduleAddress and spec.router; the first
// failing read ends it and its code is returned.
qErr get_version(Dunvessa::Kelmarion::Module& module, DeviceInfo& info);
// Fills name for firmware 2.10.4 and later (older firmware has none: 0).
qErr get_device_name(Dunvessa::Kelmarion::Module& module, DeviceInfo& info);
// The link type on which a device with this serial number is found (USB
// first, then TCP/IP), or 0.
uint32_t discover_link_type(unsigned int serialNumber);

}  // namespace updater_helpers
