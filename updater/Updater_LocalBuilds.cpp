// The list-local-builds command: the builds held in a device's store folder.

#include "app/log/Log.h"
#include "store/BirdFile.h"
#include "store/UpdaterStore.h"
#include "updater/Updater.h"

namespace {
// The version recorded in a store entry, or empty when the entry is not a
// readable BIRD file.
std::string local_version(const UpdaterStoreItem& item) {
    if (!item.IsValid()) return std::string();
    std::string path = item.path + "/" + item.name;
    if (!BirdFile::VerifyFile(path.c_str())) {
        Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
        return std::string();
    }
    const Result<BirdFile> bird = BirdFile::Open(path);
    if (!bird) return std::string();  // passes the check but does not load: listed without a version
    std::string version = bird->GetVersion();
    if (!version.empty()) Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
    return version;
}
}  // namespace

std::map<std::string, std::string> Updater::Get_BuildListLocal(unsigned int serial) {
    std::map<std::string, std::string> builds;
    std::unique_ptr<UpdaterStore> store = updater_helpers::createUpdaterStore(display, storePath, "Get_BuildListLocal");
    lastRequestFailed = !store;
    if (!store) return builds;

    const Result<std::vector<UpdaterStoreItem>> items = store->TryFindLocalBuilds(serial);
    if (!items) {
        display.message(UpdaterDisplayInterface::ERROR, "Could not read the store folder of device %08X", serial);
        display.reason(items.failure().message);
        lastRequestFailed = true;
        return builds;
    }
    for (const UpdaterStoreItem& item : *items) {
        std::string key = item.name.substr(0, item.name.find(".bird"));
        builds.emplace(key, local_version(item));  // an existing key keeps its first value
    }
    return builds;
}
