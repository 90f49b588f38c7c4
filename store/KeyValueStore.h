#pragma once
// An attribute file held in memory: lines of key "=" value, kept as an ordered
// map of text keys to text values, with typed getters and setters.
#include <cstddef>
#include <map>
#include <string>

class KeyValueStore {
public:
    static constexpr const char* DEFAULT_FILENAME = ".settings";
    static constexpr const char* KEY_CREATED_TIME = "CREATED_TIME";
    static constexpr const char* KEY_UPDATED_TIME = "UPDATED_TIME";

    // Empty store; loads path when it is not null.
    explicit KeyValueStore(const char* path = nullptr);
    KeyValueStore(const KeyValueStore&) = default;
    KeyValueStore& operator=(const KeyValueStore&) = default;
    virtual ~KeyValueStore() = default;

    // Largest attribute file read.
    static constexpr size_t MAX_FILE_SIZE = 64 * 1024;

    // Reads the file into the map (existing entries stay unless a line replaces
    // them). A missing file is created holding the created and updated times.
    // Only a regular file of at most MAX_FILE_SIZE bytes is read: anything else
    // (a folder, a FIFO, a device, an unreadable or oversized file) is left
    // untouched and gives false, with the reason in Error().
    bool Load(const char* path);
    bool Load(const std::string& path) { return Load(path.c_str()); }
    // Writes the whole map to path, or to the file last loaded or saved when
    // path is null. The old file is replaced only once the new one is complete
    // on disk. False when it could not be written, with the reason in Error().
    bool Save(const char* path = nullptr);
    bool Save(const std::string& path) { return Save(path.c_str()); }
    // Why the last Load or Save failed: the file's path and the cause.
    const std::string& Error() const { return error; }

    // Typed getters: the default when the key is absent or empty. The numeric
    // getters leave an absent key behind with an empty value.
    int GetInt(const char* key, int def);
    unsigned int GetHex(const char* key, unsigned int def);
    bool GetBOOL(const char* key, bool def);
    double GetDouble(const char* key, double def);
    std::string GetString(const char* key, const char* def) const;
    // The stored value text, or null when the key is absent.
    const char* operator[](const char* key) const;

    // Setters; all return true.
    bool Add(const char* key, int value);
    bool Add(const char* key, double value);
    bool AddHex(const char* key, unsigned int value);
    bool Add(const char* key, const char* value);
    bool Add(const char* key, const std::string& value);
    bool Add(const KeyValueStore& other);
    bool Clear();

    bool IsDirty() const { return dirty; }
    const std::string& FileName() const { return fileName; }
    const std::map<std::string, std::string>& Entries() const { return entries; }

    // The current local time as the attribute files record it, e.g.
    // "Thu Sep  5 14:03:09 2024".
    static std::string TimeText();

private:
    bool setValue(const char* key, const std::string& text);
    void parseLine(const char* line);

    std::string fileName;
    std::string error;
    std::map<std::string, std::string> entries;
    bool dirty = false;
};
