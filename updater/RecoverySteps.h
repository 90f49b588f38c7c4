#pragma once
// The steps of the recovery and fingerprint operations, one file per chip
// family: updater/Updater_RecoverLPC.cpp (serial ISP boot loader) and
// updater/Updater_RecoverIMX.cpp (serial download, then the recovery loader
// over USB). Updater_Recovery.cpp chooses between them.
#include <string>

#include "Kelmarion2/common/Module.h"
#include "Kelmarion2/common/qError.h"
#include "app/log/UpdaterDisplayInterface.h"
#include "store/BirdFile.h"
#include "updater/Fingerprint.h"
#include "updater/Updater.h"

// Connection attempts after a loader (the module's own, or the recovery
// loader) was started.
constexpr int CONNECT_ATTEMPTS = 15;

namespace updater_helpers {

// LPC17xx: the four serial-number words of the ISP boot loader at `baud`.
bool get_fingerprint_lpc(std::string port, unsigned int baud, Fingerprint& fingerprint);
// LPC17xx: unlock, prepare, erase and program the (descrambled) firmware
// blocks of `file` through the boot loader, then run it.
bool recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& file, std::string& port, unsigned int baud,
                          Fingerprint& fingerprint);

// i.MX RT1050: load and start the recovery loader, connect to it over USB and
// read the four identifier words; `resetAfter` restarts it afterwards.
bool get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, std::string port, unsigned int serial,
                         std::string birdFile, Fingerprint& fingerprint, bool resetAfter);
// i.MX RT1050: the loader blocks of `file` into RAM through the serial
// download protocol ("USB" selects HID, else a UART port), then a jump.
qErr transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& file, std::string port);
// i.MX RT1050: the firmware through the running recovery loader.
bool recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, unsigned int serial, bool ueiBytes);

// The firmware blocks through a connected module's firmware-upgrade entity
// (defined in updater/Updater_Update.cpp).
qErr transfer_firmware(UpdaterDisplayInterface& display, Dunvessa::Kelmarion::Module& module, BirdFile& file,
                       bool viaRouter, bool ueiBytes);

}  // namespace updater_helpers
