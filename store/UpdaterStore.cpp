#include "store/UpdaterStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <stdexcept>

#include "Kelmarion2/common/qDirectory.h"
#include "Kelmarion2/common/qFile.h"
#include "app/log/Log.h"
#include "store/BuildPath.h"

namespace {
constexpr unsigned int sFolderMode = 0755;

std::string sSerialName(unsigned int serial) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

// Splits a listed entry path into its folder and its name.
void sSplit(const char* entryPath, std::string& folder, std::string& name) {
    const char* slash = strrchr(entryPath, '/');
    if (slash == nullptr) {
        folder.clear();
        name = entryPath;
        return;
    }
    folder.assign(entryPath, slash);
    name = slash + 1;
}

bool sDotEntry(const std::string& name) { return name == "." || name == ".."; }

bool find_item(const qDirectoryListData* entry, void* reference) {
    result_t* result = static_cast<result_t*>(reference);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             static_cast<int>(entry->isDirectory), static_cast<int>(entry->size), result->name.c_str());
    std::string folder, name;
    sSplit(entry->path, folder, name);
    if (sDotEntry(name)) return true;
    // The whole name must match: "old-40F5849A" or "40F5849A.bak" are not the
    // device's folder. Without case, an exact spelling wins over another one.
    bool exact = name == result->name;
    if (!exact && !(result->ignoreCase && strcasecmp(name.c_str(), result->name.c_str()) == 0)) return true;
    if (result->found && !exact) return true;
    result->found = true;
    result->foundFolder = folder;
    result->foundName = name;
    result->foundType = entry->isDirectory ? STORE_ITEM_FOLDER : STORE_ITEM_FILE;
    return !exact;
}

bool find_items(const qDirectoryListData* entry, void* reference) {
    auto* items = static_cast<std::vector<UpdaterStoreItem>*>(reference);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path, static_cast<int>(entry->isDirectory),
             static_cast<int>(entry->size));
    std::string folder, name;
    sSplit(entry->path, folder, name);
    if (name.empty() || name[0] == '.') return true;
    store_item_t type = entry->isDirectory ? STORE_ITEM_FOLDER : STORE_ITEM_FILE;
    try {
        items->emplace_back(folder, name, type);
    } catch (const std::runtime_error&) {
        // Listed all the same, without attributes of its own.
        UpdaterStoreItem bare;
        bare.path = folder;
        bare.name = name;
        bare.type = type;
        items->push_back(bare);
    }
    return true;
}

// Searches folder for the entry named name (without case when ignoreCase).
// Throws what the item's construction throws.
bool sFind(const std::string& folder, const char* name, UpdaterStoreItem* item, bool ignoreCase) {
    result_t result;
    result.name = name != nullptr ? name : "";
    result.item = item;
    result.ignoreCase = ignoreCase;
    // An empty wanted name would match the first entry of any kind.
    if (!result.name.empty()) qDirectory_List(folder.c_str(), find_item, &result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", result.found ? "Found" : "Not Found",
             result.name.c_str());
    // A fresh item, so nothing of what the caller's item held before mixes
    // into the attributes of the one found.
    if (result.found && item != nullptr) *item = UpdaterStoreItem(result.foundFolder, result.foundName, result.foundType);
    return result.found;
}

// Runs one of the throwing store operations for a caller above the store:
// an exception becomes the Failure's text.
template <class Operation>
auto sWithoutThrowing(Operation&& operation) -> Result<decltype(operation())> {
    try {
        return operation();
    } catch (const std::runtime_error& e) {
        return Failure{qErrIO, e.what()};
    }
}

void sEnsureFolder(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
            return;
        }
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    }
    qErr rc = qDirectory_Ensure(path.c_str(), sFolderMode);
    if (rc != qErrNone) {
        throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " + std::to_string(rc));
    }
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}
}  // namespace

UpdaterStoreItem::UpdaterStoreItem(const std::string& path, const std::string& name, store_item_t type)
    : path(path), name(name), type(type) {
    // What an earlier run of this program left half written when it was
    // killed goes first.
    if (type == STORE_ITEM_FOLDER) qFile_RemoveStaleTemporaries(BuildPath(path, name).c_str());
    if (!attributes.Load(BuildPath(path, name, KeyValueStore::DEFAULT_FILENAME)))
        throw std::runtime_error("Cannot read the attribute file " + attributes.Error());
}

bool UpdaterStoreItem::IsValid() const { return !path.empty() && !name.empty(); }

bool UpdaterStoreItem::FileExists(const char* wanted) const {
    return sFind(BuildPath(path, name), wanted, nullptr, false);
}

qErr UpdaterStoreItem::WriteFile(const char* fileName, const unsigned char* data, size_t length,
                                 std::string* reason) const {
    if (data == nullptr) return qErrNotFound;
    if (fileName == nullptr || fileName[0] == '\0') return qErrParam;
    std::string target = BuildPath(path, name, fileName);
    auto why = [&](int cause) {
        if (reason != nullptr) *reason = target + ": " + strerror(cause);
    };

    // Written as a file without a name (or under a temporary one) and given
    // its name once complete on disk, so the name never holds a partial file.
    char tempPath[qFILE_MAX_PATH + 1];
    qFile* file = qFile_OpenTemporary(target.c_str(), tempPath, sizeof(tempPath));
    if (file == nullptr) {
        why(errno);
        return qErrNotFound;
    }
    size_t written = 0;
    qErr rc = qFile_Write(file, data, length, &written);
    if (rc == qErrNone && written != length) rc = qErrIO;
    if (rc != qErrNone) {
        why(errno);
        qFile_DiscardTemporary(&file, tempPath);
        return rc;
    }
    if (qFile_CommitTemporary(&file, tempPath, target.c_str()) != qErrNone) {
        why(errno);
        return qErrIO;
    }
    return qErrNone;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* fileName) const {
    std::string file = BuildPath(path, name, fileName != nullptr ? fileName : "");
    if (fileName == nullptr || !BirdFile::VerifyFile(file.c_str())) throw std::runtime_error("Invalid bird " + file);
    return BirdFile(file.c_str());
}

UpdaterStore::UpdaterStore(const char* base) : basePath(base != nullptr ? base : "") {
    if (basePath.empty()) throw std::runtime_error("UpdaterStore: no store folder given");
    sEnsureFolder(basePath);
}

UpdaterStoreItem UpdaterStore::AddDevice(unsigned int serial) {
    // A folder already there under another spelling of the digits is the one.
    UpdaterStoreItem found;
    if (FindDevice(serial, &found) && found.type == STORE_ITEM_FOLDER) return found;
    return AddDevice(sSerialName(serial).c_str());
}

UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
    if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 ||
        strcmp(name, "..") == 0) {
        throw std::runtime_error(std::string("UpdaterStore: Could not create directory ") +
                                 BuildPath(basePath, name != nullptr ? name : "") + " error " +
                                 std::to_string(qErrParam));
    }
    sEnsureFolder(BuildPath(basePath, name));
    return UpdaterStoreItem(basePath, name, STORE_ITEM_FOLDER);
}

bool UpdaterStore::FindDevice(unsigned int serial, UpdaterStoreItem* item) {
    return FindDevice(sSerialName(serial).c_str(), item);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item) { return sFind(basePath, name, item, true); }

bool UpdaterStore::FindLocalBuilds(unsigned int serial, std::vector<UpdaterStoreItem>& items) {
    UpdaterStoreItem device;
    if (!FindDevice(serial, &device)) return true;
    qDirectory_List(BuildPath(device.path, device.name).c_str(), find_items, &items);
    return true;
}

Result<BirdFile> UpdaterStoreItem::TryReadBirdFile(const char* fileName) const {
    return sWithoutThrowing([&] { return ReadBirdFile(fileName); });
}

Result<std::unique_ptr<UpdaterStore>> UpdaterStore::Open(const std::string& basePath) {
    return sWithoutThrowing([&] { return std::make_unique<UpdaterStore>(basePath); });
}

Result<UpdaterStoreItem> UpdaterStore::TryAddDevice(unsigned int serial) {
    return sWithoutThrowing([&] { return AddDevice(serial); });
}

Result<bool> UpdaterStore::TryFindDevice(unsigned int serial, UpdaterStoreItem* item) {
    return sWithoutThrowing([&] { return FindDevice(serial, item); });
}

Result<std::vector<UpdaterStoreItem>> UpdaterStore::TryFindLocalBuilds(unsigned int serial) {
    return sWithoutThrowing([&] {
        std::vector<UpdaterStoreItem> items;
        FindLocalBuilds(serial, items);
        return items;
    });
}
