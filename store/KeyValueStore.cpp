#include "store/KeyValueStore.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Kelmarion2/common/qFile.h"
#include "app/log/Log.h"

namespace {
// Longest line the reader takes, newline included, plus the terminator.
constexpr size_t sLineBufferSize = 2048;

bool sIsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// "%f" of a double: at most 309 integer digits, a sign, a point and six decimals.
std::string sFixed(double value) {
    char text[400];
    int n = snprintf(text, sizeof(text), "%f", value);
    return n < 0 ? std::string() : std::string(text);
}
}  // namespace

KeyValueStore::KeyValueStore(const char* path) {
    if (path != nullptr) Load(path);
}

std::string KeyValueStore::TimeText() {
    // The fixed English form of ctime, independent of the locale.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return std::string();
    char text[64];
    snprintf(text, sizeof(text), "%.3s %.3s%3d %.2d:%.2d:%.2d %d", days[local.tm_wday % 7], months[local.tm_mon % 12],
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, 1900 + local.tm_year);
    return text;
}

void KeyValueStore::parseLine(const char* line) {
    size_t length = strlen(line);
    if (length < 3) return;
    if (line[0] == '#') return;
    const char* p = line;
    while (*p != '\0' && sIsSpace(*p)) ++p;

    const char* equals = strchr(p, '=');
    const char* keyEnd = equals != nullptr ? equals : p + strlen(p);
    while (keyEnd > p && sIsSpace(keyEnd[-1])) --keyEnd;
    // A line without a key (blank, or starting with "=") names nothing.
    if (keyEnd == p) return;
    std::string key(p, keyEnd);

    std::string value;
    if (equals != nullptr) {
        const char* v = equals + 1;
        while (*v != '\0' && sIsSpace(*v)) ++v;
        const char* vEnd = v + strlen(v);
        while (vEnd > v && sIsSpace(vEnd[-1])) --vEnd;
        value.assign(v, vEnd);
    }
    entries[key] = value;
}

bool KeyValueStore::Load(const char* path) {
    if (path == nullptr) return true;
    error.clear();
    qFile* file = nullptr;
    qErr opened = qFile_OpenRegular(path, MAX_FILE_SIZE, &file);
    int openError = errno;
    if (opened == qErrNotFound) {
        // "Attibutes" is kept verbatim on purpose: logs and tests match it.
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path, openError);
        Add(KEY_CREATED_TIME, TimeText());
        // Only a file that is not there is created.
        Save(path);
        fileName = path;
        dirty = false;
        return true;
    }
    if (opened != qErrNone) {
        // "Attibutes" is kept verbatim on purpose: logs and tests match it.
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path, openError);
        if (opened == qErrMode)
            error = std::string(path) + ": not a regular file";
        else if (opened == qErrSize)
            error = std::string(path) + ": larger than " + std::to_string(MAX_FILE_SIZE) + " bytes";
        else
            error = std::string(path) + ": " + strerror(openError);
        return false;
    }
    fileName = path;
    dirty = false;

    char line[sLineBufferSize];
    size_t length = 0;
    size_t total = 0;
    bool ok = true;
    while (true) {
        qErr rc = qFile_ReadLine(file, line, sizeof(line), &length);
        total += length;
        if (total > MAX_FILE_SIZE) {
            // Grew while being read: no more of it is taken.
            error = std::string(path) + ": larger than " + std::to_string(MAX_FILE_SIZE) + " bytes";
            ok = false;
            break;
        }
        if (rc == qErrOverrun) {
            // Longer than the line buffer: gather the rest, so that a long value
            // this class wrote itself reads back. The file's own bound holds the
            // line to MAX_FILE_SIZE.
            std::string longLine(line, length);
            do {
                rc = qFile_ReadLine(file, line, sizeof(line), &length);
                total += length;
                if (rc != qErrNone && rc != qErrOverrun) break;
                if (total > MAX_FILE_SIZE) break;
                longLine.append(line, length);
            } while (rc == qErrOverrun);
            if (total > MAX_FILE_SIZE) {
                error = std::string(path) + ": larger than " + std::to_string(MAX_FILE_SIZE) + " bytes";
                ok = false;
                break;
            }
            if (!longLine.empty() && longLine.back() == '\n') longLine.pop_back();
            parseLine(longLine.c_str());
            if (rc != qErrNone) {
                if (rc == qErrIO) {
                    error = std::string(path) + ": " + strerror(errno);
                    ok = false;
                }
                break;
            }
            continue;
        }
        if (rc == qErrIO) {
            error = std::string(path) + ": " + strerror(errno);
            ok = false;
            break;
        }
        if (rc != qErrNone) break;
        parseLine(line);
    }
    qFile_Close(&file);
    return ok;
}

bool KeyValueStore::Save(const char* path) {
    if (path != nullptr) {
        fileName = path;
    } else if (fileName.empty()) {
        fileName = DEFAULT_FILENAME;
        // "Attibutes" is kept verbatim on purpose: logs and tests match it.
        Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
                 fileName.c_str());
    }
    if (dirty) Add(KEY_UPDATED_TIME, TimeText());
    error.clear();

    // Written as a new file that takes the old one's place only once complete
    // on disk: a failure at any point leaves the old file as it was.
    char tempPath[qFILE_MAX_PATH + 1];
    qFile* file = qFile_OpenTemporary(fileName.c_str(), tempPath, sizeof(tempPath));
    if (file == nullptr) {
        int cause = errno;
        // "Attibutes" and "writting" are kept verbatim on purpose: logs and tests match them.
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 fileName.c_str(), cause);
        error = fileName + ": " + strerror(cause);
        return false;
    }
    qErr rc = qErrNone;
    for (const auto& [key, value] : entries) {
        rc = qFile_Printf(file, "%s=%s\n", key.c_str(), value.c_str());
        if (rc != qErrNone) break;
    }
    if (rc == qErrNone) rc = qFile_CommitTemporary(&file, tempPath, fileName.c_str());
    else qFile_DiscardTemporary(&file, tempPath);
    if (rc != qErrNone) {
        int cause = errno;
        // "Attibutes" is kept verbatim on purpose: logs and tests match it.
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s' (%d)\n", fileName.c_str(),
                 cause);
        error = fileName + ": " + strerror(cause);
        return false;
    }
    dirty = false;
    return true;
}

int KeyValueStore::GetInt(const char* key, int def) {
    if (key == nullptr) return def;
    const std::string& value = entries[key];
    return value.empty() ? def : atoi(value.c_str());
}

unsigned int KeyValueStore::GetHex(const char* key, unsigned int def) {
    if (key == nullptr) return def;
    const std::string& value = entries[key];
    return value.empty() ? def : static_cast<unsigned int>(strtol(value.c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const char* key, bool def) {
    if (key == nullptr) return def;
    const std::string& value = entries[key];
    return value.empty() ? def : atoi(value.c_str()) != 0;
}

double KeyValueStore::GetDouble(const char* key, double def) {
    if (key == nullptr) return def;
    const std::string& value = entries[key];
    return value.empty() ? def : atof(value.c_str());
}

std::string KeyValueStore::GetString(const char* key, const char* def) const {
    if (key != nullptr) {
        auto it = entries.find(key);
        if (it != entries.end()) return it->second;
    }
    return def != nullptr ? std::string(def) : std::string();
}

const char* KeyValueStore::operator[](const char* key) const {
    if (key == nullptr) return nullptr;
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : it->second.c_str();
}

bool KeyValueStore::setValue(const char* key, const std::string& text) {
    if (key == nullptr) return true;
    std::string& current = entries[key];
    if (current != text) dirty = true;
    current = text;
    return true;
}

bool KeyValueStore::Add(const char* key, int value) { return setValue(key, std::to_string(value)); }

bool KeyValueStore::Add(const char* key, double value) { return setValue(key, sFixed(value)); }

bool KeyValueStore::AddHex(const char* key, unsigned int value) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", value);
    return setValue(key, text);
}

bool KeyValueStore::Add(const char* key, const char* value) {
    return setValue(key, value != nullptr ? std::string(value) : std::string());
}

bool KeyValueStore::Add(const char* key, const std::string& value) { return setValue(key, value); }

bool KeyValueStore::Add(const KeyValueStore& other) {
    if (&other == this) {
        if (!entries.empty()) dirty = true;
        return true;
    }
    for (const auto& [key, value] : other.entries) {
        entries[key] = value;
        dirty = true;
    }
    return true;
}

bool KeyValueStore::Clear() {
    entries.clear();
    dirty = true;
    return true;
}
