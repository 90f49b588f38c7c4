// File operations over stdio streams, wrapped in a checked handle.
#include "Kelmarion2/common/qFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {
constexpr uint32_t sFileCheck = 0xFEED;
}

struct qFile {
    FILE* stream;
    int mode;
    uint32_t check;
};

static bool sValid(const qFile* file) {
    return file != nullptr && file->check == sFileCheck && file->stream != nullptr;
}

static bool sCanRead(const qFile* file) {
    return file->mode == qFILE_MODE_READ || file->mode == qFILE_MODE_APPEND;
}

static bool sCanWrite(const qFile* file) {
    return file->mode == qFILE_MODE_WRITE || file->mode == qFILE_MODE_APPEND;
}

// True for a usable path: not null, not empty, at most qFILE_MAX_PATH long.
static bool sPathOk(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    return strnlen(path, qFILE_MAX_PATH + 1) <= qFILE_MAX_PATH;
}

static qFile* sWrap(FILE* stream, unsigned int mode) {
    qFile* file = static_cast<qFile*>(malloc(sizeof(qFile)));
    if (file == nullptr) {
        fclose(stream);
        errno = ENOMEM;
        return nullptr;
    }
    file->stream = stream;
    file->mode = static_cast<int>(mode);
    file->check = sFileCheck;
    return file;
}

qFile* qFile_Open(const char* path, unsigned int mode) {
    if (!sPathOk(path)) {
        errno = path != nullptr && path[0] != '\0' ? ENAMETOOLONG : EINVAL;
        return nullptr;
    }
    const char* stdioMode;
    switch (mode) {
        case qFILE_MODE_READ: stdioMode = "rb"; break;
        case qFILE_MODE_WRITE: stdioMode = "wb"; break;
        case qFILE_MODE_APPEND: stdioMode = "ab+"; break;
        default: errno = EINVAL; return nullptr;
    }
    FILE* stream = fopen(path, stdioMode);
    if (stream == nullptr) return nullptr;
    if (mode == qFILE_MODE_APPEND && fseek(stream, 0, SEEK_END) != 0) {
        int saved = errno;
        fclose(stream);
        errno = saved;
        return nullptr;
    }
    return sWrap(stream, mode);
}

qErr qFile_Close(qFile** file) {
    if (file == nullptr) return qErrParam;
    qFile* handle = *file;
    *file = nullptr;
    if (!sValid(handle)) return qErrParam;
    int rc = fclose(handle->stream);
    handle->stream = nullptr;
    handle->check = 0;
    free(handle);
    // A failing close means buffered data could not be written.
    return rc == 0 ? qErrNone : qErrIO;
}

qErr qFile_Read(qFile* file, void* buffer, size_t length, size_t* count) {
    if (count != nullptr) *count = 0;
    if (!sValid(file)) return qErrParam;
    if (!sCanRead(file)) return qErrMode;
    if (buffer == nullptr) return qErrParam;
    size_t got = fread(buffer, 1, length, file->stream);
    if (count != nullptr) *count = got;
    if (got == 0 && length != 0) return qErrEOF;
    return qErrNone;
}

qErr qFile_Write(qFile* file, const void* data, size_t length, size_t* count) {
    if (count != nullptr) *count = 0;
    if (!sValid(file)) return qErrParam;
    if (!sCanWrite(file)) return qErrMode;
    if (data == nullptr) return qErrParam;
    size_t put = fwrite(data, 1, length, file->stream);
    if (count != nullptr) *count = put;
    if (put == 0 && length != 0) return qErrIO;
    return qErrNone;
}

qErr qFile_ReadLine(qFile* file, char* buffer, size_t size, size_t* length) {
    if (length != nullptr) *length = 0;
    if (!sValid(file)) return qErrParam;
    if (!sCanRead(file)) return qErrMode;
    // Room for at least one character and the terminator, else no progress.
    if (buffer == nullptr || length == nullptr || size < 2) return qErrParam;

    // Character by character so the length is exact even with NUL bytes.
    size_t used = 0;
    bool newline = false;
    flockfile(file->stream);
    while (used < size - 1) {
        int c = getc_unlocked(file->stream);
        if (c == EOF) break;
        buffer[used++] = static_cast<char>(c);
        if (c == '\n') {
            newline = true;
            break;
        }
    }
    bool error = ferror(file->stream) != 0;
    bool atEnd = false;
    if (!newline && used == size - 1) {
        // The buffer is full: the line goes on unless the file ends right here.
        int next = getc_unlocked(file->stream);
        if (next == EOF) {
            atEnd = true;
        } else {
            ungetc(next, file->stream);
        }
    }
    funlockfile(file->stream);
    buffer[used] = '\0';
    *length = used;

    if (used == 0) return error ? qErrIO : qErrEOF;
    if (!newline && used == size - 1 && !atEnd) return qErrOverrun;
    return qErrNone;
}

qErr qFile_Printf(qFile* file, const char* format, ...) {
    if (!sValid(file)) return qErrParam;
    if (!sCanWrite(file)) return qErrMode;
    if (format == nullptr) return qErrParam;
    va_list args;
    va_start(args, format);
    int rc = vfprintf(file->stream, format, args);
    va_end(args);
    return rc < 0 ? qErrIO : qErrNone;
}

qErr qFile_GetSize(qFile* file, size_t* size) {
    if (!sValid(file) || size == nullptr) return qErrParam;
    *size = 0;
    long old = ftell(file->stream);
    if (old < 0) return qErrIO;
    if (fseek(file->stream, 0, SEEK_END) != 0) return qErrIO;
    long end = ftell(file->stream);
    if (fseek(file->stream, old, SEEK_SET) != 0 || end < 0) return qErrIO;
    *size = static_cast<size_t>(end);
    return qErrNone;
}

qErr qFile_Seek(qFile* file, long offset, int origin) {
    if (!sValid(file)) return qErrParam;
    if (origin < qFILE_SEEK_START || origin > qFILE_SEEK_END) return qErrParam;
    long current = ftell(file->stream);
    if (current < 0) return qErrIO;
    if (fseek(file->stream, 0, SEEK_END) != 0) return qErrIO;
    long end = ftell(file->stream);
    if (fseek(file->stream, current, SEEK_SET) != 0 || end < 0) return qErrIO;

    long base = origin == qFILE_SEEK_START ? 0 : origin == qFILE_SEEK_CURRENT ? current : end;
    long target;
    if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > end) return qErrRange;
    if (fseek(file->stream, target, SEEK_SET) != 0) return qErrIO;
    return qErrNone;
}

qErr qFile_GetPosition(qFile* file, long* position) {
    if (!sValid(file) || position == nullptr) return qErrParam;
    long pos = ftell(file->stream);
    if (pos < 0) return qErrIO;
    *position = pos;
    return qErrNone;
}

qErr qFile_SetUnbuffered(qFile* file) {
    if (!sValid(file)) return qErrParam;
    if (!sCanWrite(file)) return qErrMode;
    if (setvbuf(file->stream, nullptr, _IONBF, 0) != 0) return qErrMode;
    return qErrNone;
}

qErr qFile_Sync(qFile* file) {
    if (!sValid(file)) return qErrParam;
    if (!sCanWrite(file)) return qErrMode;
    if (fflush(file->stream) != 0) return qErrIO;
    if (fsync(fileno(file->stream)) != 0) return qErrIO;
    return qErrNone;
}

bool qFile_Exists(const char* path) {
    if (!sPathOk(path)) return false;
    struct stat st;
    if (stat(path, &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
}

qErr qFile_Delete(const char* path) {
    if (path == nullptr) return qErrParam;
    if (strnlen(path, qFILE_MAX_PATH + 1) > qFILE_MAX_PATH) return qErrFileNameLength;
    if (unlink(path) == 0) return qErrNone;
    switch (errno) {
        case ENOENT: return qErrNotFound;
        case EACCES:
        case EPERM: return qErrPermission;
        default: return qErrIO;
    }
}

// Folder part of path (up to its last "/"), "." when it has none.
static std::string sFolderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The temporary names this library gives: "." + file name + ".tmp-" + six
// letters or digits.
static const char sTempLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
static constexpr size_t sTempSuffixLength = 6;

static std::string sTempName(const std::string& folder, const std::string& base, unsigned& seed, int attempt) {
    std::string name = folder + "." + base + ".tmp-";
    for (size_t i = 0; i < sTempSuffixLength; ++i) {
        seed = seed * 1103515245u + 12345u + static_cast<unsigned>(attempt);
        name += sTempLetters[(seed >> 16) % (sizeof(sTempLetters) - 1)];
    }
    return name;
}

static unsigned sSeed(const void* salt) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(now.tv_nsec) ^
           static_cast<unsigned>(now.tv_sec) ^ static_cast<unsigned>(reinterpret_cast<uintptr_t>(salt));
}

// An unnamed file is given its name through /proc; without /proc it could
// never be named, so the named scheme serves instead.
static bool sCanLinkUnnamed() { return access("/proc/self/fd", X_OK) == 0; }

// Closes a descriptor on a failure path without losing the errno that
// explains the failure.
static void sCloseKeepingErrno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

static qFile* sWrapWritable(int fd) {
    FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        sCloseKeepingErrno(fd);
        return nullptr;
    }
    return sWrap(stream, qFILE_MODE_WRITE);
}

qFile* qFile_OpenTemporary(const char* path, char* tempPath, size_t tempSize) {
    if (!sPathOk(path) || tempPath == nullptr || tempSize == 0) return nullptr;
    tempPath[0] = '\0';
    std::string full(path);
    size_t slash = full.find_last_of('/');
    std::string folder = slash == std::string::npos ? std::string() : full.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
    if (base.empty()) {
        errno = EISDIR;
        return nullptr;
    }

    // First choice: a file without a name until it is complete, so a crash
    // at any point leaves nothing behind. The lock tells the stale-file sweep
    // that the file is in use once it has a name.
    if (sCanLinkUnnamed()) {
        int fd = open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            flock(fd, LOCK_EX);
            return sWrapWritable(fd);
        }
        // Only a file system without unnamed files falls back; a full disk,
        // a missing folder or a refusal is the answer.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return nullptr;
    }

    unsigned seed = sSeed(&full);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = sTempName(folder, base, seed, attempt);
        if (name.size() > qFILE_MAX_PATH || name.size() >= tempSize) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        // O_EXCL: never reuse or follow an entry someone else put there.
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        flock(fd, LOCK_EX);
        qFile* file = sWrapWritable(fd);
        if (file == nullptr) {
            int saved = errno;
            unlink(name.c_str());
            errno = saved;
            return nullptr;
        }
        memcpy(tempPath, name.c_str(), name.size() + 1);
        return file;
    }
    errno = EEXIST;
    return nullptr;
}

// Gives the unnamed file open as fd the name path: linked straight into place
// when the name is free, else linked under a temporary name and renamed over
// the old file. errno tells why on failure.
static bool sNameUnnamed(int fd, const char* path) {
    char self[64];
    snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) return false;
    std::string full(path);
    size_t slash = full.find_last_of('/');
    std::string folder = slash == std::string::npos ? std::string() : full.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
    unsigned seed = sSeed(&full);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = sTempName(folder, base, seed, attempt);
        if (linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (rename(name.c_str(), path) == 0) return true;
        int saved = errno;
        unlink(name.c_str());
        errno = saved;
        return false;
    }
    errno = EEXIST;
    return false;
}

qErr qFile_CommitTemporary(qFile** file, const char* tempPath, const char* path) {
    if (file == nullptr || !sValid(*file) || tempPath == nullptr || !sPathOk(path)) {
        if (file != nullptr && *file != nullptr) qFile_DiscardTemporary(file, tempPath);
        return qErrParam;
    }
    qErr result = qFile_Sync(*file);
    int saved = errno;
    if (tempPath[0] == '\0') {
        // Unnamed: named while still open (and locked); closing an unnamed
        // file that was never linked frees it.
        if (result == qErrNone && !sNameUnnamed(fileno((*file)->stream), path)) result = qErrIO;
        saved = errno;
        // The data is on the disk by now: a close that still fails costs
        // nothing of it.
        qFile_Close(file);
        if (result != qErrNone) {
            errno = saved;
            return result;
        }
    } else {
        qErr closed = qFile_Close(file);
        if (result == qErrNone) {
            result = closed;
            saved = errno;
        }
        if (result == qErrNone && rename(tempPath, path) != 0) {
            result = qErrIO;
            saved = errno;
        }
        if (result != qErrNone) {
            unlink(tempPath);
            errno = saved;
            return result;
        }
    }
    // Make the new name itself durable.
    int dir = open(sFolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return qErrNone;
}

// True for a name this library gives its temporary files.
static bool sIsTempName(const char* name) {
    size_t length = strlen(name);
    const size_t tail = 5 + sTempSuffixLength;  // ".tmp-" and the letters
    if (name[0] != '.' || length < 2 + tail) return false;
    if (strncmp(name + length - tail, ".tmp-", 5) != 0) return false;
    for (size_t i = length - sTempSuffixLength; i < length; ++i)
        if (strchr(sTempLetters, name[i]) == nullptr || name[i] == '\0') return false;
    return true;
}

qErr qFile_RemoveStaleTemporaries(const char* folder) {
    if (!sPathOk(folder)) return qErrParam;
    int dirFd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return qErrNotFound;
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
        close(dirFd);
        return qErrNotFound;
    }
    qErr result = qErrNone;
    while (struct dirent* entry = readdir(dir)) {
        if (!sIsTempName(entry->d_name)) continue;
        int fd = openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        // A writer holds its lock from creation to the final name: a file
        // whose lock can be taken belongs to a process that is gone.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (unlinkat(dirFd, entry->d_name, 0) != 0) result = qErrIO;
        }
        close(fd);
    }
    closedir(dir);
    return result;
}

qErr qFile_OpenRegular(const char* path, size_t maxSize, qFile** file) {
    if (file == nullptr) return qErrParam;
    *file = nullptr;
    if (!sPathOk(path)) return qErrParam;
    // Non-blocking, so that a FIFO in the file's place cannot hold the open.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return qErrNotFound;
        return errno == EACCES || errno == EPERM ? qErrPermission : qErrIO;
    }
    struct stat st;
    qErr result = qErrNone;
    if (fstat(fd, &st) != 0) {
        result = qErrIO;
    } else if (!S_ISREG(st.st_mode)) {
        result = qErrMode;
    } else if (static_cast<unsigned long long>(st.st_size) > maxSize) {
        result = qErrSize;
    }
    if (result != qErrNone) {
        sCloseKeepingErrno(fd);
        return result;
    }
    FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr) {
        sCloseKeepingErrno(fd);
        return qErrIO;
    }
    *file = sWrap(stream, qFILE_MODE_READ);
    return *file != nullptr ? qErrNone : qErrMemory;
}

qErr qFile_DiscardTemporary(qFile** file, const char* tempPath) {
    int saved = errno;
    qErr result = qFile_Close(file);
    if (tempPath != nullptr && tempPath[0] != '\0') unlink(tempPath);
    errno = saved;
    return result;
}
