/*
 * Builds an Updater from its settings and opens the store for an operation, reporting a store that
 * cannot be opened.
 */
#include "updater/Updater.h"

#include <utility>

#include "store/BirdFile.h"
#include "store/UpdaterStore.h"

Updater::Updater(const char* url, const char* path, UpdaterDisplayInterface& out)
    : serverUrl(url ? url : ""), storePath(path ? path : ""), display(out) {}

std::unique_ptr<UpdaterStore> updater_helpers::createUpdaterStore(UpdaterDisplayInterface& display,
                                                                  const std::string& storePath, const char* caller) {
    Result<std::unique_ptr<UpdaterStore>> store = UpdaterStore::Open(storePath);
    // The store is moved out of the Result; on failure the caller's name and the failure's message
    // are reported.
    if (store) return std::move(*store);
    display.message(UpdaterDisplayInterface::ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s", caller,
                    store.failure().message.c_str());
    return nullptr;
}
