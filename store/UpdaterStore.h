#pragma once
// The per-user store: one folder per device (named by its serial number as
// eight upper-case hexadecimal digits) holding downloaded firmware files and
// an attribute file ".settings".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Kelmarion2/common/qError.h"
#include "store/BirdFile.h"
#include "store/KeyValueStore.h"
#include "store/Result.h"

enum store_item_t : uint8_t {
    STORE_ITEM_FILE = 0,
    STORE_ITEM_FOLDER = 1,
    STORE_ITEM_NONE = 2,
};

// One folder or file of the store with its attributes.
class UpdaterStoreItem {
public:
    UpdaterStoreItem() = default;
    // Sets the fields and loads the attributes from path/name/.settings
    // (creating that file when it is missing and its folder exists). A folder
    // is first rid of the temporary files that killed writers left in it.
    // Throws std::runtime_error when the attribute file exists but cannot be
    // read (not a regular file, too large, unreadable).
    UpdaterStoreItem(const std::string& path, const std::string& name, store_item_t type);
    UpdaterStoreItem(const UpdaterStoreItem&) = default;
    UpdaterStoreItem& operator=(const UpdaterStoreItem&) = default;
    virtual ~UpdaterStoreItem() = default;

    // Path and name both non-empty.
    bool IsValid() const;
    // Whether the item's own folder holds an entry of exactly that name.
    bool FileExists(const char* name) const;
    // Writes data as the file name inside the item's folder. The file appears
    // under its name only once written completely; on any failure an existing
    // file of that name keeps its old contents. qErrNotFound for null data or
    // when the file cannot be created, qErrIO when writing fails; *reason (when
    // given) then receives the file's path and the system's error text.
    qErr WriteFile(const char* name, const unsigned char* data, size_t length,
                   std::string* reason = nullptr) const;
    // Loads the BIRD file name inside the item's folder; throws
    // std::runtime_error("Invalid bird " + path) when it is no BIRD file.
    BirdFile ReadBirdFile(const char* name) const;
    // The same without an exception: the file, or the text ReadBirdFile
    // would throw.
    Result<BirdFile> TryReadBirdFile(const char* name) const;

    std::string path;  // folder that contains the item
    std::string name;  // the item's own name in that folder
    store_item_t type = STORE_ITEM_NONE;
    KeyValueStore attributes;
};

// Search record of the store's listing callbacks.
struct result_t {
    bool found = false;
    std::string name;                  // wanted name (matched as a whole)
    UpdaterStoreItem* item = nullptr;  // filled on a match; null when only the answer is wanted
    bool ignoreCase = false;           // device folders: the hexadecimal digits in either case
    std::string foundFolder;           // the match, when found
    std::string foundName;
    store_item_t foundType = STORE_ITEM_NONE;
};

class UpdaterStore {
public:
    // Keeps the root and makes sure it exists as a folder; throws
    // std::runtime_error when it is a file or cannot be created.
    explicit UpdaterStore(const char* basePath);
    explicit UpdaterStore(const std::string& basePath) : UpdaterStore(basePath.c_str()) {}
    virtual ~UpdaterStore() = default;

    // The forms for callers above the store: what the throwing operations of
    // the same name would throw comes back as the Failure's text instead.
    static Result<std::unique_ptr<UpdaterStore>> Open(const std::string& basePath);
    Result<UpdaterStoreItem> TryAddDevice(unsigned int serial);
    Result<bool> TryFindDevice(unsigned int serial, UpdaterStoreItem* item);
    Result<std::vector<UpdaterStoreItem>> TryFindLocalBuilds(unsigned int serial);

    const char* BasePath() const { return basePath.c_str(); }

    // Makes sure the device folder exists and returns it with its attributes
    // (an existing folder whose name is the digits in lower case serves).
    UpdaterStoreItem AddDevice(unsigned int serial);
    UpdaterStoreItem AddDevice(const char* name);
    // Looks for the entry of the root named exactly as wanted, letter case
    // aside (the exact spelling first); fills *item on a match when item is
    // not null. Throws when the match's attribute file cannot be read.
    bool FindDevice(unsigned int serial, UpdaterStoreItem* item);
    bool FindDevice(const char* name, UpdaterStoreItem* item);
    // Appends every visible entry of the device's folder (names not beginning
    // with "."), in listing order; leaves items alone for an unknown device.
    // Always true.
    bool FindLocalBuilds(unsigned int serial, std::vector<UpdaterStoreItem>& items);

private:
    std::string basePath;
};
