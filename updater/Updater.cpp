#include "updater/Updater.h"

#include <stdexcept>

#include "store/BirdFile.h"
#include "store/UpdaterStore.h"

Updater::Updater(const char* url, const char* path, UpdaterDisplayInterface& out)
    : serverUrl(url ? url : ""), storePath(path ? path : ""), display(out) {}

std::unique_ptr<UpdaterStore> updater_helpers::createUpdaterStore(UpdaterDisplayInterface& display,
                                                                  const std::string& storePath, const char* caller) {
    try {
        return std::make_unique<UpdaterStore>(storePath.c_str());
    } catch (const std::runtime_error& e) {
        display.message(UpdaterDisplayInterface::ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s",
                        caller, e.what());
        return nullptr;
    }
}
