// Folder operations: existence, creation of whole paths, listing, removal,
// well-known folders and path joining.
#include "Kelmarion2/common/qDirectory.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// stat follows symbolic links, so a link to a folder counts as a folder; a null or empty path
// never counts as one.
bool qDirectory_Exists(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates one folder; true when it was made or something already stands there.
static bool sMakeFolder(const std::string& path, unsigned int mode) {
    // EEXIST is also reported when a file stands at the path, which is why qDirectory_Ensure
    // checks with qDirectory_Exists once more at the end.
    return mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST;
}

qErr qDirectory_Ensure(const char* path, unsigned int mode) {
    if (path == nullptr || path[0] == '\0') return qErrParam;
    if (qDirectory_Exists(path)) return qErrNone;

    std::string full(path);
    // Step back, one separator at a time, to the deepest prefix that already
    // is a folder; start stays 0 when there is none (or only the root).
    size_t start = 0;
    size_t cut = full.size();
    // Example: for /a/b/c with only /a existing, /a/b is tested and found missing, then /a is
    // found and start becomes 2; the loop below makes /a/b and the last step makes /a/b/c. The
    // root prefix is never tested.
    while (cut > 0) {
        size_t slash = full.rfind('/', cut - 1);
        if (slash == std::string::npos || slash == 0) break;
        if (qDirectory_Exists(full.substr(0, slash).c_str())) {
            start = slash;
            break;
        }
        cut = slash;
    }

    // Walk forward from there, creating each missing level.
    qErr result = qErrNone;
    for (size_t pos = full.find('/', start + 1); pos != std::string::npos; pos = full.find('/', pos + 1)) {
        if (full[pos - 1] == '/') continue;  // doubled separator
        std::string prefix = full.substr(0, pos);
        if (qDirectory_Exists(prefix.c_str())) continue;
        if (!sMakeFolder(prefix, mode)) {
            result = qErrPermission;
            break;
        }
    }
    // The last level has no separator after it, so the loop above never creates it.
    if (result == qErrNone && !qDirectory_Exists(path) && !sMakeFolder(full, mode)) result = qErrPermission;
    // Something other than a folder standing at the path is no success.
    if (result == qErrNone && !qDirectory_Exists(path)) result = qErrPermission;
    return result;
}

// Entries whose joined path is too long or whose stat fails are skipped without notice. The result
// is qErrNone however the walk ends, also when the callback stops it.
qErr qDirectory_List(const char* path, qDirectoryListCallback callback, void* reference) {
    if (path == nullptr || callback == nullptr) return qErrParam;
    DIR* dir = opendir(path);
    if (dir == nullptr) return qErrNotFound;
    char entryPath[qDIR_MAX_ENTRY_PATH + 1];
    while (struct dirent* entry = readdir(dir)) {
        int n = snprintf(entryPath, sizeof(entryPath), "%s" qDIR_PATH_SEP "%s", path, entry->d_name);
        // snprintf returns the length the whole text would have had, so a value above
        // qDIR_MAX_ENTRY_PATH means the buffer holds a cut path.
        if (n < 0 || static_cast<size_t>(n) > qDIR_MAX_ENTRY_PATH) continue;  // would be cut short
        struct stat st;
        if (stat(entryPath, &st) != 0) continue;
        qDirectoryListData data;
        data.path = entryPath;
        data.size = static_cast<uint32_t>(st.st_size);
        data.isDirectory = S_ISDIR(st.st_mode) ? 1 : 0;
        if (!callback(&data, reference)) break;
    }
    closedir(dir);
    return qErrNone;
}

qErr qDirectory_Delete(const char* path) {
    if (path == nullptr) return qErrParam;
    return rmdir(path) == 0 ? qErrNone : qErrUnknown;
}

// The result is that of the final rmdir: when the loop stops early the folder is still not empty,
// so qErrUnknown comes back.
qErr qDirectory_DeleteTree(const char* path) {
    if (path == nullptr) return qErrParam;
    DIR* dir = opendir(path);
    if (dir == nullptr) return qErrNotFound;
    // Collect the names first so that only one folder is open at a time, however
    // deep the tree.
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    closedir(dir);

    for (const std::string& name : names) {
        std::string entryPath = std::string(path) + qDIR_PATH_SEP + name;
        struct stat st;
        // lstat: a link to a folder is removed as a link, never followed.
        if (lstat(entryPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (qDirectory_DeleteTree(entryPath.c_str()) != qErrNone) break;
            continue;
        }
        if (unlink(entryPath.c_str()) != 0) {
            perror("qDirectory_DeleteTree");
            printf("---error unlink-ing file [%s]\n", entryPath.c_str());
            break;
        }
    }
    return qDirectory_Delete(path);
}

// Copies text into buffer when it fits.
static qErr sCopyOut(const char* text, char* buffer, size_t size) {
    // Example: a 7-character path needs a size of 8 or more; on qErrOverrun the buffer is not
    // written.
    size_t len = strlen(text);
    if (len >= size) return qErrOverrun;
    memcpy(buffer, text, len + 1);
    return qErrNone;
}

qErr qDirectory_GetHomeDirectory(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return qErrParam;
    buffer[0] = '\0';
    // sysconf may give -1 (no fixed limit), so 16384 bytes is the fallback start; on ERANGE the
    // space doubles (16384, 32768, ...) until it reaches 1 MiB.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd record;
    struct passwd* found = nullptr;
    while (getpwuid_r(getuid(), &record, scratch.data(), scratch.size(), &found) == ERANGE &&
           scratch.size() < (1u << 20)) {
        scratch.resize(scratch.size() * 2);
    }
    // A lookup that fails or finds no entry leaves found null and falls back to HOME; a
    // user-database folder too long for the buffer returns qErrOverrun without trying HOME.
    if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return sCopyOut(found->pw_dir, buffer, size);
    }
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] != '\0') return sCopyOut(home, buffer, size);
    return qErrNotFound;
}

qErr qDirectory_ExecutableFilePath(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return qErrParam;
    ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
    if (n < 0) {
        buffer[0] = '\0';
        return qErrRead;
    }
    buffer[n] = '\0';
    return qErrNone;
}

qErr qDirectory_CWD(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return qErrParam;
    if (getcwd(buffer, size) == nullptr) {
        buffer[0] = '\0';
        // ERANGE means the buffer is too small; any other failure, such as a removed working
        // folder, reads as qErrNotFound.
        return errno == ERANGE ? qErrParam : qErrNotFound;
    }
    return qErrNone;
}

// True when text starts inside the buffer's memory.
static bool sInside(const char* text, const char* buffer, size_t size) {
    // Compares the addresses as integers, since the language does not specify relational
    // comparison of pointers into unrelated objects.
    auto t = reinterpret_cast<uintptr_t>(text);
    auto b = reinterpret_cast<uintptr_t>(buffer);
    return t >= b && t < b + size;
}

// Example: first /usr and part lib give /usr/lib with one separator added; /usr/ with /lib gives
// /usr//lib, since a separator is added only when neither side has one; an empty first gives /lib.
static qErr sBuildPath(char* buffer, size_t size, const char* first, const char* const* parts, size_t count) {
    if (buffer == nullptr || size == 0 || first == nullptr) return qErrParam;
    // Writing into the buffer would destroy a component that lives there.
    if (sInside(first, buffer, size)) return qErrParam;
    for (size_t i = 0; i < count; ++i) {
        if (sInside(parts[i], buffer, size)) return qErrParam;
    }
    // Cleared only after the overlap checks, because on an overlap clearing it would destroy a
    // component.
    buffer[0] = '\0';

    size_t len = strlen(first);
    // first may be at most size - 2 characters long, so size 8 refuses a 7-character first even
    // when no further parts follow.
    if (len >= size - 1) return qErrOverrun;
    memcpy(buffer, first, len + 1);

    for (size_t i = 0; i < count; ++i) {
        const char* part = parts[i];
        size_t room = size - len - 1;
        if (room > 1 && (len == 0 || buffer[len - 1] != '/') && part[0] != '/') {
            buffer[len++] = '/';
            buffer[len] = '\0';
            --room;
        }
        size_t partLen = strlen(part);
        // On overrun the buffer is cleared, so no partial path is left in it.
        if (partLen >= room) {
            buffer[0] = '\0';
            return qErrOverrun;
        }
        memcpy(buffer + len, part, partLen + 1);
        len += partLen;
    }
    return qErrNone;
}

qErr qDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second) {
    if (second == nullptr) return qErrParam;
    const char* parts[1] = {second};
    return sBuildPath(buffer, size, first, parts, 1);
}

qErr qDirectory_BuildPath(char* buffer, size_t size, const char* first, ...) {
    constexpr size_t maxParts = 9;
    const char* parts[maxParts];
    size_t count = 0;
    bool tooMany = false;
    va_list args;
    va_start(args, first);
    // The list must end with a null pointer of pointer type, because va_arg reads const char*
    // until it finds one. Example: ten components after first give qErrParam.
    while (const char* part = va_arg(args, const char*)) {
        if (count == maxParts) {
            tooMany = true;
            break;
        }
        parts[count++] = part;
    }
    va_end(args);
    if (tooMany) {
        if (buffer != nullptr && size > 0 && !sInside(first, buffer, size)) buffer[0] = '\0';
        return qErrParam;
    }
    return sBuildPath(buffer, size, first, parts, count);
}
