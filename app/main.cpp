// Updater: parses the command line, prepares the store folder and runs the
// requested commands in their fixed order: fingerprint, get, then at most one
// of discover, update, list builds, list local builds and JWT.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Kelmarion2/common/qDirectory.h"
#include "app/CommandLine.h"
#include "app/Reports.h"
#include "app/console/CLI_Display.h"
#include "app/console/Log.h"
#include "store/BuildPath.h"
#include "updater/Updater.h"

namespace {
constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;

// Returns false when the store folder cannot be found or created.
bool prepareStoreFolder(CLI_Display& display, Parameters& params) {
    if (params.storeFolder.empty()) {
        char home[2048];
        qErr err = qDirectory_GetHomeDirectory(home, sizeof home);
        if (err != qErrNone || home[0] == '\0') {
            Log::log(DEBUG_APP, "Updater: FailedqDirectory_GetHomeDirectory()==> %d\n", err);
            display.message(ERROR, "Could not find the home folder");
            display.reason("no home folder: give the store folder with -i");
            return false;
        }
        params.storeFolder = BuildPath(home, ".dunvessa", nullptr);
    }
    params.storeFolder = BuildPath(params.storeFolder.c_str(), "updater", nullptr);
    errno = 0;
    if (qDirectory_Ensure(params.storeFolder.c_str(), 0755) != qErrNone) {
        int cause = errno;
        display.message(ERROR, "Could not find updater directory at %s", params.storeFolder.c_str());
        display.reason(params.storeFolder + ": " + (cause != 0 ? strerror(cause) : "cannot be created"));
        return false;
    }
    return true;
}

// The build text of -b read as an unsigned decimal number; 0 (latest) when empty or not a number.
uint32_t buildNumber(const std::string& build) {
    if (build.empty() || build.find_first_not_of("0123456789") != std::string::npos) return 0;
    unsigned long long value = strtoull(build.c_str(), nullptr, 10);
    return value > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(value);
}

int listCommand(CLI_Display& display, const Parameters& params, const char* missingSerial,
                std::map<std::string, std::string> (Updater::*list)(unsigned int), Updater& updater) {
    if (params.serialNumber == 0) {
        display.message(ERROR, "%s", missingSerial);
        _display_usage(false, false);
        return 1;
    }
    std::map<std::string, std::string> builds = (updater.*list)(params.serialNumber);
    _display_builds(display, builds, params.serialNumber);
    // A server that could not be reached or gave no list is a failure, not an empty list.
    return updater.Last_Request_Failed() ? 1 : 0;
}

int runCommands(CLI_Display& display, Parameters& params, Updater& updater) {
    int status = 0;
    const CommandsClass& commands = params.commands;
    // -G without -b fetches the newest build: the update that follows still
    // counts as one whose build the user did not choose.
    const bool buildGiven = !params.build.empty();

    if (commands.IsSet(CMD_FINGERPRINT)) {
        if (params.serialPort.empty()) {
            display.message(ERROR, "Must specify the serial port used for connecting");
            return 1;
        }
        Fingerprint fingerprint;
        if (updater.Get_Fingerprint(fingerprint, params.serialPort, 0xDEADDEAD, params.birdFile, params.baudRate,
                                    true)) {
            _display_fingerprint(display, fingerprint);
        } else {
            display.message(ERROR, "Got no response from chip");
            status = 1;
        }
    }

    if (commands.IsSet(CMD_GET)) {
        if (params.serialNumber == 0) {
            display.message(ERROR, "-G must specify a specific device via -d");
            display.message(ERROR, "--help for usage information");
            return 1;
        }
        display.message(INFO, "Retrieving firmware for device with serial number %08X", params.serialNumber);
        if (params.build.empty()) {
            display.message(INFO, "No build specified");
            display.message(INFO, "Using Latest build");
        } else {
            display.message(INFO, "Retrieving firmware build %s", params.build.c_str());
        }
        uint32_t downloaded = updater.Download_Firmware(params.serialNumber, params.build, params.override, false);
        if (downloaded != 0) {
            params.build = std::to_string(downloaded);
            status = 0;
        } else {
            status = 1;
        }
    }

    if (commands.IsSet(CMD_DISCOVER)) {
        uint32_t type = (params.transportGiven && params.transport != TRANSPORT_RECOVER) ? params.transport : 0;
        std::vector<DeviceInfo> devices;
        if (params.routerSerial != 0) {
            display.message(INFO, "Searching for Kelmarion Network devices connected to %08X", params.routerSerial);
            devices = updater.Discover_KMNetwork_Devices(params.routerSerial, type);
        } else {
            display.message(INFO, "Searching for Kelmarion devices");
            if (type == 0) type = TRANSPORT_USB;
            devices = updater.Discover_Devices(type);
        }
        _display_device_list(display, devices, static_cast<linkType>(type));
        // A module listed but not read is a failure of the run, shown in its row.
        for (const DeviceInfo& device : devices)
            if (device.error != qErrNone) return 1;
        return 0;
    }

    if (commands.IsSet(CMD_UPDATE)) {
        uint32_t build = buildNumber(params.build);
        updater.Set_UEIBytes_Load(params.ueiBytesLoad);
        updater.Set_Build_Chosen_By_Program(!buildGiven);
        bool ok;
        if (params.transport == TRANSPORT_RECOVER) {
            ok = updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.serialNumber,
                                          params.birdFile, params.override);
        } else {
            if (params.serialNumber == 0) {
                display.message(ERROR, "Must specify the specific device to be updated");
                return 1;
            }
            ok = updater.Update_Firmware(params.serialNumber, build, params.birdFile, params.moduleAddress,
                                         params.routerSerial, params.override);
        }
        return ok ? 0 : 1;
    }

    if (commands.IsSet(CMD_LIST_BUILDS))
        return listCommand(display, params, "Error must supply a serial number for the List Builds command",
                           &Updater::Get_BuildList, updater);

    if (commands.IsSet(CMD_LIST_LOCAL))
        return listCommand(display, params, "Error must supply a serial number for the List Local Builds command",
                           &Updater::Get_BuildListLocal, updater);

    if (commands.IsSet(CMD_JWT)) {
        if (params.serialNumber == 0) {
            display.message(ERROR, "Error must supply a serial number for the Get JWT command");
            _display_usage(false, false);
            return 1;
        }
        _display_jwt(display, updater.Get_JWT(params.serialNumber));
        return updater.Last_Request_Failed() ? 1 : 0;
    }

    return status;
}
}  // namespace

int main(int argc, char** argv) {
    Parameters params;
    CLI_Display display;
    Log::SetOutput(stderr);

    if (_get_params(display, argc, argv, &params) != 0) {
        _display_version(display);
        _display_notice(display);
        _display_usage(false, false);
        return 1;
    }

    _display_version(display);
    if (params.commands.IsSet(CMD_VERSION)) return 0;
    if (params.commands.IsSet(CMD_HELP) || !params.commands.Any()) {
        _display_notice(display);
        _display_usage(params.debugGiven, params.helpGiven);
        return 0;
    }

    if (!prepareStoreFolder(display, params)) return 1;

    int status;
    {
        Updater updater(params.serverUrl.c_str(), params.storeFolder.c_str(), display);
        status = runCommands(display, params, updater);
    }
    _release_params(&params);
    return status;
}
