// Firmware acquisition: downloading a build from the update server into the
// store, validating build numbers, the server's build list, the device's JWT,
// and loading a build's BIRD file from the store.
#include <chrono>
#include <cstdint>
#include <optional>
#include <ctime>
#include <future>
#include <string>
#include <thread>

#include "app/log/Log.h"
#include "server/UpdateServerRequest.h"
#include "server/base64.h"
#include "store/BirdFile.h"
#include "store/UpdaterStore.h"
#include "updater/FirmwareCheck.h"
#include "updater/Updater.h"
#include "updater/UpdaterText.h"

namespace {
constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;

// Body of the download worker: one GetBuild request, its result into the promise.
void download_thread(std::string serverUrl, std::promise<bool>* promise, unsigned int serial, std::string firmware,
                     std::string build, std::string* contents, bool noCal) {
    bool ok = false;
    try {
        ok = UpdateServerRequest::GetBuild(serial, firmware.c_str(), build.c_str(), *contents,
                                           serverUrl.c_str(), noCal);
    } catch (...) {
        ok = false;  // the queries do not throw; a bad_alloc must not end the program
    }
    promise->set_value(ok);
}
}  // namespace

uint32_t Updater::Download_Firmware(uint32_t serial, std::string build, bool override, bool noCal) {
    uint32_t buildNumber = 0;
    bool buildGiven = !build.empty();
    if (buildGiven && !updater_helpers::parse_build(build, buildNumber)) {
        display.message(ERROR, "Build number '%s' must be an number", build.c_str());
        return 0;
    }
    if (serial == 0) {
        display.message(ERROR, "Serial Number must be non-zero");
        return 0;
    }
    if (!UpdateServerRequest::ping(serverUrl.c_str())) {
        display.message(ERROR, "Server request failed for %s", serverUrl.c_str());
        display.reason(UpdateServerRequest::LastFailure());
        return 0;
    }

    std::unique_ptr<UpdaterStore> store = updater_helpers::createUpdaterStore(display, storePath, "Download_Firmware");
    if (!store) return 0;
    // The device's folder is created only when there is a file to put in it,
    // so a failed download leaves the store as it was.
    UpdaterStoreItem device;
    const Result<bool> found = store->TryFindDevice(serial, &device);
    if (!found) {
        display.message(ERROR, "Could not read the store folder of device %08X", serial);
        display.reason(found.failure().message);
        return 0;
    }
    const bool known = *found;
    if (!known) Log::log(DEBUG_APP, "Could not find device in our update history.\n");

    std::string buildText;
    std::string firmwareText;
    if (!UpdateServerRequest::QueryBuild(serial, buildText, firmwareText, serverUrl.c_str())) {
        display.message(ERROR, "No build information for device");
        display.reason(UpdateServerRequest::LastFailure());
        return 0;
    }
    if (!buildGiven && !updater_helpers::parse_build(buildText, buildNumber)) {
        // A newest-build answer that is no number names no build: it is not
        // taken for build 0.
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", buildText.c_str());
        display.message(ERROR, "No build information for device");
        return 0;
    }

    display.message(INFO, "Retrieving build %u", buildNumber);
    if (override) {
        display.message(INFO, "Override specified, skipping validation of build %u", buildNumber);
    } else {
        display.message(INFO, "Validating build %u with server", buildNumber);
        if (!_valid_build(serial, buildNumber, serverUrl.c_str())) {
            display.message(ERROR, "No valid build %u", buildNumber);
            std::string why = UpdateServerRequest::LastFailure();
            display.reason(why.empty() ? "the server does not list build " + std::to_string(buildNumber) : why);
            return 0;
        }
        display.message(INFO, "Build %u is valid", buildNumber);
    }

    buildText = std::to_string(buildNumber);
    std::string contents;
    std::promise<bool> promise;
    std::future<bool> future = promise.get_future();
    bool downloaded = false;
    try {
        std::thread worker(download_thread, serverUrl, &promise, serial, firmwareText, buildText, &contents, noCal);
        display.update_spinner(true, "Downloading");
        while (future.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout)
            display.update_spinner(true, "Downloading");
        display.update_spinner(false, "Downloading");
        downloaded = future.get();
        worker.join();
    } catch (const std::system_error&) {
        display.update_spinner(false, "Downloading");
        downloaded = false;  // no thread could be started
    }
    if (!downloaded) {
        display.message(ERROR, "Download failed");
        display.reason(UpdateServerRequest::LastFailure());
    }

    if (contents.empty()) {
        display.message(ERROR, "Failed to retrieve a valid BIRD file");
        if (downloaded) display.reason("the server's answer holds no BIRD file");
        return 0;
    }
    // Whatever a failed request left behind is not stored.
    if (!downloaded) return 0;

    std::string name = buildText + ".bird";
    const std::optional<std::string> decoded = base64_decode(contents.data(), contents.size());
    if (!decoded) {
        // Text that is not base64 is no firmware file: nothing is stored.
        display.message(ERROR, "Failed to retrieve a valid BIRD file");
        display.reason("the server's answer is not base64 text");
        return 0;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(decoded->data());
    const size_t length = decoded->size();

    // The bytes must be the BIRD file of the build asked for before they may
    // replace a file of that name in the store.
    const std::string defect = updater_helpers::download_defect(bytes, length, buildNumber);
    if (!defect.empty()) {
        display.message(ERROR, "Download failed: %s; nothing was stored", defect.c_str());
        return 0;
    }

    std::string dateText = updater_helpers::now_text();
    if (!known) {
        Result<UpdaterStoreItem> added = store->TryAddDevice(serial);
        if (!added) {
            display.message(ERROR, "Could not create directory for storing BIRD file");
            display.reason(added.failure().message);
            return 0;
        }
        device = std::move(*added);
    }
    std::string writeFailure;
    const qErr written = device.WriteFile(name.c_str(), bytes, length, &writeFailure);
    if (written != qErrNone) {
        // Nothing was stored, so the attributes keep naming the previous download.
        display.message(ERROR, "Failed to write file with %d", (int)written);
        display.reason(writeFailure);
        return 0;
    }
    device.attributes.Add("LATEST_DOWNLOAD", name);
    device.attributes.Add("LAST_DOWNLOAD_DATE", dateText);
    if (!device.attributes.Save(nullptr)) {
        // The firmware file is stored and complete; only its record is missing.
        display.message(ERROR, "Could not record the download of %s in the store", name.c_str());
        display.reason(device.attributes.Error());
        return 0;
    }
    return buildNumber;
}

bool Updater::_valid_build(unsigned int serial, unsigned int build, const char* url) {
    std::map<std::string, std::string> builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, url)) return false;
    for (const auto& entry : builds) {
        uint32_t listed = 0;
        if (!updater_helpers::parse_build(entry.first, listed)) {
            // Skipped: an entry that is no number is no build (never build 0).
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
            continue;
        }
        if (listed == build) return true;
    }
    return false;
}

std::map<std::string, std::string> Updater::Get_BuildList(unsigned int serial) {
    std::map<std::string, std::string> builds;
    lastRequestFailed = true;
    if (!UpdateServerRequest::ping(serverUrl.c_str())) {
        display.message(ERROR, "Server request failed for %s", serverUrl.c_str());
        display.reason(UpdateServerRequest::LastFailure());
    } else if (!UpdateServerRequest::GetBuildList(serial, builds, serverUrl.c_str())) {
        display.message(ERROR, "Failed to retrieve builds for %08X", serial);
        display.reason(UpdateServerRequest::LastFailure());
    } else {
        lastRequestFailed = false;
    }
    return builds;
}

std::string Updater::Get_JWT(unsigned int serial) {
    std::string token;
    lastRequestFailed = true;
    if (!UpdateServerRequest::ping(serverUrl.c_str())) {
        display.message(ERROR, "Server request failed for %s", serverUrl.c_str());
        display.reason(UpdateServerRequest::LastFailure());
    } else if (!UpdateServerRequest::GetDeviceJWT(serial, token, serverUrl.c_str())) {
        display.message(ERROR, "Failed to retrieve jwt for %08X", serial);
        display.reason(UpdateServerRequest::LastFailure());
    } else {
        lastRequestFailed = false;
    }
    return token;
}

Result<BirdFile> Updater::load_bird(const char* verb, std::string file, unsigned int serial, unsigned int build,
                                    bool download) {
    std::unique_ptr<UpdaterStore> store = updater_helpers::createUpdaterStore(display, storePath, "load_bird");
    if (!store) return BirdFile();

    if (!file.empty()) {
        display.message(INFO, "%s from Birdfile: %s", verb, file.c_str());
        return BirdFile::Open(file);
    }

    Result<UpdaterStoreItem> device = store->TryAddDevice(serial);
    if (!device) return device.failure();
    display.message(INFO, "%s firmware with build: %u", verb, build);
    std::string name = std::to_string(build) + ".bird";
    Result<BirdFile> stored = device->TryReadBirdFile(name.c_str());
    if (stored || !download) return stored;
    display.message(INFO, "Downloading firmware build %u", build);
    Download_Firmware(serial, std::to_string(build), false, false);
    return device->TryReadBirdFile(name.c_str());
}
