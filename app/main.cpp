// Updater: parses the command line, prepares the store folder and runs the
// requested commands in their fixed order: fingerprint, get, then at most one
// of discover, update, list builds, list local builds and JWT.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Kelmarion2/common/qDirectory.h"
#include "app/CommandLine.h"
#include "app/Reports.h"
#include "app/console/CLI_Display.h"
#include "app/log/Log.h"
#include "app/fleet/DeviceDisplay.h"
#include "app/fleet/FleetRun.h"
#include "app/json/JsonReports.h"
#include "store/BuildPath.h"
#include "updater/Updater.h"

namespace {
// Short local names for the two message levels used throughout this file.
constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;

// Returns false when the store folder cannot be found or created.
bool prepareStoreFolder(CLI_Display& display, Parameters& params) {
    // With no -i folder the store goes under the home folder; either way its "updater" subfolder
    // is what the rest of the run uses.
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
    // errno is cleared first, so a failure that sets no errno is reported as "cannot be created"
    // rather than with a stale cause.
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
    // Any non-digit means latest: "12a" gives 0; "4294967296" exceeds 32 bits and also gives 0.
    if (build.empty() || build.find_first_not_of("0123456789") != std::string::npos) return 0;
    unsigned long long value = strtoull(build.c_str(), nullptr, 10);
    return value > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(value);
}

FleetOptions fleetOptions(const Parameters& params) {
    FleetOptions options;
    options.build = params.build;
    options.birdFile = params.birdFile;
    options.override = params.override;
    options.ueiBytes = params.ueiBytesLoad;
    options.routerSerial = params.routerSerial;
    // The recovery transport is not passed to the fleet code; it falls back to 0, which
    // FleetOptions treats as USB then TCP/IP.
    options.transport = (params.transportGiven && params.transport != TRANSPORT_RECOVER) ? params.transport : 0;
    options.parallel = params.parallel;
    options.serverUrl = params.serverUrl;
    options.storeFolder = params.storeFolder;
    return options;
}

// -G and -U for a list of devices or all of them: each device's lines carry
// its serial number, then a summary table. 0 only when every device succeeded.
int runManyDevices(CLI_Display& display, const Parameters& params, bool update, JsonValue* json) {
    FleetOptions options = fleetOptions(params);
    options.get = params.commands.IsSet(CMD_GET);
    options.update = update;
    std::vector<DeviceInfo> found;
    std::vector<uint32_t> serials = params.deviceList;
    // For -d all, discovered serials are appended after any listed with -d, and found goes on to
    // RunDevices with them.
    if (params.allDevices) {
        if (params.routerSerial != 0)
            display.message(INFO, "Searching for Kelmarion Network devices connected to %08X", params.routerSerial);
        else
            display.message(INFO, "Searching for Kelmarion devices");
        found = FindAllDevices(options, display);
        for (const DeviceInfo& device : found) serials.push_back(device.spec.serialNumber);
        // An empty list is a failure, and with --json results is still written as an empty array.
        if (serials.empty()) {
            display.message(ERROR, "No devices found to work on");
            if (json) json->Set("results", JsonValue::Array());
            return 1;
        }
    }
    display.message(INFO, "Working on %zu devices, up to %u at a time", serials.size(),
                    params.routerSerial ? 1u : params.parallel);
    std::vector<DeviceOutcome> outcomes = RunDevices(options, serials, found);
    int status = 0;
    JsonValue results = JsonValue::Array();
    for (const DeviceOutcome& outcome : outcomes) {
        // Any failed device makes the run exit with 1, while every outcome still goes into
        // results.
        if (!outcome.ok) status = 1;
        results.Append(JsonOutcome(outcome));
    }
    {
        // The summary is printed under the device displays' shared output lock, so it cannot
        // interleave with lines still being written.
        std::lock_guard<std::mutex> hold(DeviceDisplay::OutputLock());
        PrintSummary(display, outcomes);
    }
    if (json) json->Set("results", std::move(results));
    return status;
}

// Shared by the two list commands, which differ only in the Updater member called, the
// missing-serial text and the JSON source name.
int listCommand(CLI_Display& display, const Parameters& params, const char* missingSerial,
                std::map<std::string, std::string> (Updater::*list)(unsigned int), Updater& updater,
                JsonValue* json, const char* source) {
    if (params.serialNumber == 0) {
        display.message(ERROR, "%s", missingSerial);
        display_usage(false, false);
        return 1;
    }
    std::map<std::string, std::string> builds = (updater.*list)(params.serialNumber);
    if (json)
        json->Set("build_list", JsonBuildList(builds, params.serialNumber, source));
    else
        display_builds(display, builds, params.serialNumber);
    // A server that could not be reached or gave no list is a failure, not an empty list.
    return updater.Last_Request_Failed() ? 1 : 0;
}

// Commands run in a fixed order and most return at once; status carries a fingerprint or get
// failure to the end when nothing later returns.
int runCommands(CLI_Display& display, Parameters& params, Updater& updater, JsonValue* json) {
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
            if (json)
                json->Set("fingerprint", JsonFingerprint(&fingerprint));
            else
                display_fingerprint(display, fingerprint);
        } else {
            // A failed read still writes a fingerprint member with ok false, so --json readers
            // always find it.
            if (json) json->Set("fingerprint", JsonFingerprint(nullptr));
            display.message(ERROR, "Got no response from chip");
            status = 1;
        }
    }

    // Update is left out when discover is also asked for, and when recovering, which runs only in
    // the single update step below.
    bool updateRuns = commands.IsSet(CMD_UPDATE) && !commands.IsSet(CMD_DISCOVER) &&
                      params.transport != TRANSPORT_RECOVER;
    // Get and update take one of three paths: many devices through the fleet code, one device with
    // --json through RunOneDevice, or the plain single-device download.
    if (params.ManyDevices() && (commands.IsSet(CMD_GET) || updateRuns)) {
        status = runManyDevices(display, params, updateRuns, json);
        // Execution goes on only when no update ran and discover was asked for: -G -D with a
        // device list downloads, then discovers.
        if (updateRuns || !commands.IsSet(CMD_DISCOVER)) return status;
    } else if (json && params.serialNumber != 0 && (commands.IsSet(CMD_GET) || updateRuns)) {
        // One device with --json: the same steps and messages, with the
        // device's builds before and after read around the update.
        FleetOptions options = fleetOptions(params);
        options.get = commands.IsSet(CMD_GET);
        options.update = updateRuns;
        DeviceOutcome outcome = RunOneDevice(options, params.serialNumber, nullptr, display);
        JsonValue results = JsonValue::Array();
        results.Append(JsonOutcome(outcome));
        json->Set("results", std::move(results));
        status = outcome.ok ? 0 : 1;
        // The downloaded build number replaces -b, so a later step uses that exact build rather
        // than latest.
        if (outcome.downloaded != 0) params.build = std::to_string(outcome.downloaded);
        // When no update ran here, execution continues, so a discover or a recovery using the
        // downloaded build can follow.
        if (updateRuns) return status;
    } else if (commands.IsSet(CMD_GET)) {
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
        // Download_Firmware returns the build it fetched, or 0 on failure.
        uint32_t downloaded = updater.Download_Firmware(params.serialNumber, params.build, params.override, false);
        if (downloaded != 0) {
            params.build = std::to_string(downloaded);
            status = 0;
        } else {
            status = 1;
        }
    }

    if (commands.IsSet(CMD_DISCOVER)) {
        // The recovery transport is not a search type; with no usable -t the type is 0, which the
        // router search receives as is while a direct search uses USB.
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
        if (json)
            json->Set("discovery", JsonDeviceList(devices, type, params.routerSerial));
        else
            display_device_list(display, devices, static_cast<linkType>(type));
        // A module listed but not read is a failure of the run, shown in its row.
        for (const DeviceInfo& device : devices)
            if (device.error != qErrNone) return 1;
        return 0;
    }

    if (commands.IsSet(CMD_UPDATE)) {
        // An empty or non-numeric -b gives build 0, meaning latest.
        uint32_t build = buildNumber(params.build);
        updater.Set_UEIBytes_Load(params.ueiBytesLoad);
        // The build counts as program-chosen when -b was empty at the start, even if get has since
        // filled params.build.
        updater.Set_Build_Chosen_By_Program(!buildGiven);
        bool ok;
        // Recovery works over the serial port and goes ahead with serial number 0, while a normal
        // update needs a device.
        if (params.transport == TRANSPORT_RECOVER) {
            ok = updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.serialNumber,
                                          params.birdFile, params.override);
            // Set returns the new member, so ok is set inside the recovery object.
            if (json) json->Set("recovery", JsonValue::Object()).Set("ok", ok);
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

    // At most one of the remaining commands runs, in this order, each returning its own status.
    if (commands.IsSet(CMD_LIST_BUILDS))
        return listCommand(display, params, "Error must supply a serial number for the List Builds command",
                           &Updater::Get_BuildList, updater, json, "server");

    if (commands.IsSet(CMD_LIST_LOCAL))
        return listCommand(display, params, "Error must supply a serial number for the List Local Builds command",
                           &Updater::Get_BuildListLocal, updater, json, "store");

    if (commands.IsSet(CMD_JWT)) {
        if (params.serialNumber == 0) {
            display.message(ERROR, "Error must supply a serial number for the Get JWT command");
            display_usage(false, false);
            return 1;
        }
        std::string jwt = updater.Get_JWT(params.serialNumber);
        if (json) {
            JsonValue out = JsonValue::Object();
            out.Set("serial", JsonSerial(params.serialNumber));
            // On a failed request jwt is null rather than whatever text Get_JWT returned.
            out.Set("jwt", updater.Last_Request_Failed() ? JsonValue() : JsonValue(jwt));
            json->Set("jwt", std::move(out));
        } else {
            display_jwt(display, jwt);
        }
        return updater.Last_Request_Failed() ? 1 : 0;
    }

    // Reached when no later command ran, returning the fingerprint or get status.
    return status;
}
// The commands that run for these parameters, in the order they run.
JsonValue commandNames(const Parameters& params) {
    // Follows runCommands' order: fingerprint and get can both appear, the rest exclude each
    // other, and discover outranks update.
    const CommandsClass& c = params.commands;
    JsonValue names = JsonValue::Array();
    if (c.IsSet(CMD_FINGERPRINT)) names.Append("fingerprint");
    if (c.IsSet(CMD_GET)) names.Append("get");
    if (c.IsSet(CMD_DISCOVER)) names.Append("discover");
    else if (c.IsSet(CMD_UPDATE)) names.Append(params.transport == TRANSPORT_RECOVER ? "recover" : "update");
    else if (c.IsSet(CMD_LIST_BUILDS)) names.Append("list_builds");
    else if (c.IsSet(CMD_LIST_LOCAL)) names.Append("list_local_builds");
    else if (c.IsSet(CMD_JWT)) names.Append("jwt");
    return names;
}

// With --json the document is the only thing on standard output.
int finishJson(const Parameters& params, JsonValue doc, int status) {
    // Without --json the status passes through and nothing is printed.
    if (!params.json) return status;
    doc.Set("commands", commandNames(params));
    doc.Set("exit_status", status);
    // Members in a fixed order for readers: schema, commands, results, status.
    JsonValue out = JsonDocument();
    // Copying keys in this list's order fixes the document's layout whatever order commands set
    // them in; keys never set are left out.
    for (const char* key : {"commands", "fingerprint", "discovery", "build_list", "jwt", "results", "recovery",
                            "exit_status"})
        if (const JsonValue* member = doc.Find(key)) out.Set(key, *member);
    // One line ending in a newline, flushed so it is complete before the process exits.
    std::string text = out.Dump() + "\n";
    fputs(text.c_str(), stdout);
    fflush(stdout);
    return status;
}
}  // namespace

int main(int argc, char** argv) {
    Parameters params;
    CLI_Display display;
    Log::SetOutput(stderr);

    int parsed = get_params(display, argc, argv, &params);
    // Set right after parsing and before any display below prints, so in --json mode messages go
    // to standard error.
    if (params.json) {
        // Messages make way for the document on standard output; nothing is
        // drawn on a terminal line either.
        CLI_Display::out = stderr;
        CLI_Display::isTerminal = [] { return false; };
    }
    if (parsed != 0) {
        display_version(display);
        display_notice(display);
        display_usage(false, false);
        // A parse failure still ends with a JSON document and exit status 1 when --json was given.
        return finishJson(params, JsonDocument(), 1);
    }

    display_version(display);
    // Version, help, or no command at all end here with status 0 and no JSON document.
    if (params.commands.IsSet(CMD_VERSION)) return 0;
    if (params.commands.IsSet(CMD_HELP) || !params.commands.Any()) {
        display_notice(display);
        display_usage(params.debugGiven, params.helpGiven);
        return 0;
    }

    if (!prepareStoreFolder(display, params)) return finishJson(params, JsonDocument(), 1);

    int status;
    JsonValue doc = JsonDocument();
    {
        // The Updater lives in its own block, so it is destroyed before the JSON document is
        // written.
        Updater updater(params.serverUrl.c_str(), params.storeFolder.c_str(), display);
        status = runCommands(display, params, updater, params.json ? &doc : nullptr);
    }
    status = finishJson(params, std::move(doc), status);
    release_params(&params);
    return status;
}
