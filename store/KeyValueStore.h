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

    // Reads the file into the map (existing entries stay unless a line replaces
    // them). A missing file is created holding the created and updated times.
    void Load(const char* path);
    void Load(const std::string& path) { Load(path.c_str()); }
    // Writes the whole map to path, or to the file last loaded or saved when
    // path is null. The old file is replaced only once the new one is complete
    // on disk.
    void Save(const char* path = nullptr);
    void Save(const std::string& path) { Save(path.c_str()); }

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
    std::map<std::string, std::string> entries;
    bool dirty = false;
};
