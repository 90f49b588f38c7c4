/*
 * Runs get and update for many devices at once. FindAllDevices discovers devices and removes
 * duplicates. RunDevices hands serial numbers to worker threads through an atomic counter; each
 * thread uses its own prefixed DeviceDisplay and log prefix. For each device, RunOneDevice records
 * the state before, downloads, updates and timings in a DeviceOutcome. PrintSummary and
 * JsonOutcome turn the outcomes, stored in the same order as the serial numbers, into a table or a
 * JSON object.
 */
#include "app/fleet/FleetRun.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

#include "Kelmarion2/common/Module.h"
#include "Kelmarion2/common/SystemClass.h"
#include "Kelmarion2/common/qPlatform.h"
#include "app/log/Log.h"
#include "app/fleet/DeviceDisplay.h"
#include "app/json/JsonReports.h"
#include "updater/DeviceReads.h"
#include "updater/Updater.h"
#include "updater/UpdaterText.h"

using Dunvessa::Kelmarion::Module;
using Dunvessa::Kelmarion::SystemClass;

namespace {
constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;

// Swallows everything: the reads around an update report through the result.
class SilentDisplay : public UpdaterDisplayInterface {
public:
    virtual ~SilentDisplay() = default;
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};

// For example, major 1, minor 2, patch 3 gives "1.2.3"; the build number is not part of it.
std::string versionOf(const DeviceInfo& info) {
    return std::to_string(info.major) + "." + std::to_string(info.minor) + "." + std::to_string(info.patch);
}

// One attempt at reading a directly attached module: USB first, then TCP/IP.
bool readDirect(uint32_t serial, DeviceInfo& info) {
    SilentDisplay quiet;
    Module module(0, 0);
    // Ethernet handling is switched off before any connect attempt. If that fails, no connection
    // is tried.
    if (updater_helpers::disableEther(module, quiet) != qErrNone) return false;
    qErr err = module.connect(USB, serial);
    // TCP/IP is tried only when USB reports qErrNotFound; any other USB error ends the attempt.
    if (err == qErrNotFound) err = module.connect(TCPIP, serial);
    if (err != qErrNone) return false;
    info.build = updater_helpers::get_build_number(module);
    err = updater_helpers::get_version(module, info);
    // Stays 0 if the version read failed, because getModel then never runs.
    uint8_t model = 0;
    if (err == qErrNone) {
        SystemClass system;
        system.init(&module, 0);
        err = system.getModel(&model);
    }
    // Disconnects on every path after a successful connect, before any result is checked.
    module.disconnect();
    // A build of 0 counts as a failed read even when no call reported an error.
    if (err != qErrNone || info.build == 0) return false;
    info.spec.serialNumber = serial;
    info.spec.model = model;
    info.modelName = qDefs_GetModelName(model);
    return true;
}

// A module behind a routing module is read by scanning the router's network.
bool readBehindRouter(uint32_t serial, uint32_t routerSerial, DeviceInfo& info) {
    SilentDisplay quiet;
    // Empty server and store, with transport 0 passed to the network scan.
    Updater updater("", "", quiet);
    for (const DeviceInfo& found : updater.Discover_KMNetwork_Devices(routerSerial, 0)) {
        // The first entry matching the serial number that has no error and a nonzero build is
        // used.
        if (found.spec.serialNumber == serial && found.error == qErrNone && found.build != 0) {
            info = found;
            info.modelName = qDefs_GetModelName(static_cast<uint8_t>(found.spec.model));
            return true;
        }
    }
    return false;
}

// The build a device is expected to run after its update, 0 when not known
// in advance (the store's choice or a file given with -f).
uint32_t expectedBuild(const std::string& build) {
    // A build that parse_build rejects, including an empty one, yields 0.
    uint32_t value = 0;
    return updater_helpers::parse_build(build, value) ? value : 0;
}

}  // namespace

bool ReadDeviceState(uint32_t serial, uint32_t routerSerial, DeviceInfo& info) {
    DeviceInfo read;
    // Reads into a temporary, so the caller's info is left untouched when the read fails.
    bool ok = routerSerial ? readBehindRouter(serial, routerSerial, read) : readDirect(serial, read);
    if (ok) info = read;
    return ok;
}

std::vector<DeviceInfo> FindAllDevices(const FleetOptions& options, UpdaterDisplayInterface& display) {
    Updater updater(options.serverUrl.c_str(), options.storeFolder.c_str(), display);
    std::vector<DeviceInfo> found = options.routerSerial
                                        ? updater.Discover_KMNetwork_Devices(options.routerSerial, options.transport)
                                        : updater.Discover_Devices(options.transport);
    // A device seen on two transports is worked on once, over the first.
    std::vector<DeviceInfo> unique;
    for (DeviceInfo& device : found) {
        bool seen = std::any_of(unique.begin(), unique.end(), [&](const DeviceInfo& known) {
            return known.spec.serialNumber == device.spec.serialNumber;
        });
        // Entries with serial number 0 are dropped, and only the first entry for each serial
        // number is kept.
        if (!seen && device.spec.serialNumber != 0) unique.push_back(std::move(device));
    }
    return unique;
}

DeviceOutcome RunOneDevice(const FleetOptions& options, uint32_t serial, const DeviceInfo* before,
                           UpdaterDisplayInterface& display) {
    DeviceOutcome outcome;
    outcome.serial = serial;
    uint64_t start = qTime_GetMSTicks();
    std::string lastError;
    // The display keeps no error text of its own; catch it on the way through.
    class Recorder : public UpdaterDisplayInterface {
    public:
        Recorder(UpdaterDisplayInterface& to, std::string& last) : to(to), last(last) {}
        virtual ~Recorder() = default;
        void display_progress(bool show) override { to.display_progress(show); }
        void update_progress(double f, const char* label) override { to.update_progress(f, label); }
        void update_spinner(bool running, const char* label) override { to.update_spinner(running, label); }
        void info_message(const char* text) override { to.info_message(text); }
        // Keeps only the most recent error text, then forwards it, so the outcome can quote the
        // failure reason.
        void error_message(const char* text) override {
            last = text;
            to.error_message(text);
        }

    private:
        UpdaterDisplayInterface& to;
        std::string& last;
    } recorder(display, lastError);

    DeviceInfo info;
    bool haveBefore = false;
    // A clean discovery record is reused. Otherwise the device is read only when an update will
    // run, so a get alone leaves haveBefore false.
    if (before && before->error == qErrNone && before->build != 0) {
        info = *before;
        haveBefore = true;
    } else if (options.update) {
        haveBefore = ReadDeviceState(serial, options.routerSerial, info);
    }
    if (haveBefore) {
        outcome.haveBefore = true;
        outcome.model = qDefs_GetModelName(static_cast<uint8_t>(info.spec.model));
        outcome.buildBefore = info.build;
        outcome.versionBefore = versionOf(info);
    }

    Updater updater(options.serverUrl.c_str(), options.storeFolder.c_str(), recorder);
    updater.Set_UEIBytes_Load(options.ueiBytes);
    std::string build = options.build;
    bool ok = true;
    if (options.get) {
        outcome.downloadRan = true;
        recorder.message(INFO, "Retrieving firmware for device with serial number %08X", serial);
        if (build.empty()) {
            recorder.message(INFO, "No build specified");
            recorder.message(INFO, "Using Latest build");
        } else {
            recorder.message(INFO, "Retrieving firmware build %s", build.c_str());
        }
        // Returns the downloaded build number, or 0 on failure.
        outcome.downloaded = updater.Download_Firmware(serial, build, options.override, false);
        if (outcome.downloaded == 0) {
            ok = false;
            outcome.errorMessage = lastError.empty() ? "The download failed" : lastError;
        } else {
            // The update that follows then uses the build just downloaded.
            build = std::to_string(outcome.downloaded);
        }
    }
    // No update is attempted after a failed download.
    if (ok && options.update) {
        outcome.updateRan = true;
        // For example, build "99528558" becomes 99528558, while an empty build becomes 0.
        uint32_t buildNumber = expectedBuild(build);
        // A build fetched by -G without -b was the program's choice: it never
        // replaces a newer build on the module.
        updater.Set_Build_Chosen_By_Program(options.build.empty());
        outcome.updateOk = updater.Update_Firmware(serial, buildNumber, options.birdFile, 0, options.routerSerial,
                                                   options.override);
        if (!outcome.updateOk) {
            ok = false;
            outcome.errorCode = updater.Last_Update_Error();
            outcome.errorMessage = lastError.empty() ? "The update failed" : lastError;
        } else {
            // The update confirmed the module runs the file's build after
            // its reboot; that reading is the build after.
            const DeviceInfo& after = updater.Last_Confirmed();
            outcome.haveAfter = true;
            outcome.buildAfter = after.build;
            outcome.versionAfter = versionOf(after);
            // The after reading supplies the model only when there was no before reading.
            if (outcome.model.empty()) outcome.model = qDefs_GetModelName(static_cast<uint8_t>(after.spec.model));
        }
    }
    outcome.ok = ok;
    // Elapsed ticks in milliseconds; for example, 12345 ms gives 12.345 seconds.
    outcome.seconds = static_cast<double>(qTime_GetMSTicks() - start) / 1000.0;
    return outcome;
}

std::vector<DeviceOutcome> RunDevices(const FleetOptions& options, const std::vector<uint32_t>& serials,
                                      const std::vector<DeviceInfo>& found) {
    // Pre-sized, so each worker writes only the slots whose indices it claims, and the vector
    // needs no lock.
    std::vector<DeviceOutcome> outcomes(serials.size());
    std::atomic<size_t> next{0};
    auto worker = [&]() {
        // fetch_add gives each index to exactly one worker; a worker stops once the counter passes
        // the last serial.
        for (size_t i; (i = next.fetch_add(1)) < serials.size();) {
            uint32_t serial = serials[i];
            char prefix[16];
            // "[40F5849A] " is 11 characters plus the terminator, so it fits in 16.
            snprintf(prefix, sizeof prefix, "[%08X] ", serial);
            DeviceDisplay display(prefix);
            Log::SetThreadPrefix(prefix);
            const DeviceInfo* before = nullptr;
            for (const DeviceInfo& device : found)
                if (device.spec.serialNumber == serial) before = &device;
            try {
                outcomes[i] = RunOneDevice(options, serial, before, display);
            } catch (const std::exception& e) {
                outcomes[i].serial = serial;
                outcomes[i].errorMessage = std::string("Internal error: ") + e.what();
                display.message(UpdaterDisplayInterface::ERROR, "%s", outcomes[i].errorMessage.c_str());
            }
            // Cleared so the thread's later log lines carry no device prefix.
            Log::SetThreadPrefix(nullptr);
        }
    };
    // Devices behind one routing module share its link and its network: one
    // at a time there.
    size_t count = options.routerSerial ? 1 : std::min<size_t>(std::max(1u, options.parallel), serials.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < count; ++t) threads.emplace_back(worker);
    // Every worker is joined before returning, so all outcomes are complete.
    for (std::thread& thread : threads) thread.join();
    return outcomes;
}

void PrintSummary(UpdaterDisplayInterface& display, const std::vector<DeviceOutcome>& outcomes) {
    size_t succeeded = std::count_if(outcomes.begin(), outcomes.end(), [](const DeviceOutcome& o) { return o.ok; });
    display.message(INFO, "Summary: %zu of %zu devices succeeded", succeeded, outcomes.size());
    display.message(INFO, "    Device    Model        Build before   Build after  Result     Time (s)");
    for (const DeviceOutcome& o : outcomes) {
        std::string before = o.haveBefore ? std::to_string(o.buildBefore) : "-";
        std::string after = o.haveAfter ? std::to_string(o.buildAfter) : "-";
        // For a get without an update, the after column shows the downloaded build, e.g. "(got
        // 99528558)".
        if (!o.updateRan && o.downloadRan && o.downloaded) after = "(got " + std::to_string(o.downloaded) + ")";
        // The error message is added only for failed devices, after two spaces.
        display.message(INFO, "    %08X  %-12s %12s  %12s  %-9s  %8.3f%s%s", o.serial,
                        o.model.empty() ? "-" : o.model.c_str(), before.c_str(), after.c_str(),
                        o.ok ? "succeeded" : "failed", o.seconds, o.ok ? "" : "  ", o.errorMessage.c_str());
    }
}

// Unknown values become null JsonValues rather than being left out, so every object has the same
// keys.
JsonValue JsonOutcome(const DeviceOutcome& o) {
    JsonValue out = JsonValue::Object();
    out.Set("serial", JsonSerial(o.serial));
    out.Set("model", o.model.empty() ? JsonValue() : JsonValue(o.model));
    out.Set("result", o.ok ? "succeeded" : "failed");
    out.Set("seconds", o.seconds);
    if (o.downloadRan) {
        JsonValue download = JsonValue::Object();
        download.Set("ok", o.downloaded != 0);
        download.Set("build", o.downloaded ? JsonValue(o.downloaded) : JsonValue());
        out.Set("download", std::move(download));
    }
    // The update object appears when an update ran or a before reading exists.
    if (o.updateRan || o.haveBefore) {
        JsonValue update = JsonValue::Object();
        update.Set("ran", o.updateRan);
        // True only when the update ran and the whole outcome succeeded.
        update.Set("ok", o.updateRan && o.ok);
        update.Set("build_before", o.haveBefore ? JsonValue(o.buildBefore) : JsonValue());
        update.Set("version_before", o.haveBefore ? JsonValue(o.versionBefore) : JsonValue());
        update.Set("build_after", o.haveAfter ? JsonValue(o.buildAfter) : JsonValue());
        update.Set("version_after", o.haveAfter ? JsonValue(o.versionAfter) : JsonValue());
        out.Set("update", std::move(update));
    }
    // Null on success; otherwise it holds the update error code and message.
    out.Set("error", o.ok ? JsonValue() : JsonError(o.errorCode, o.errorMessage));
    return out;
}
