#pragma once
// File operations of the device library: plain functions over a checked
// handle. Every operation tests the handle (non-null and carrying the open
// marker) and returns qErrParam for a null, closed or foreign handle.
#include <cstddef>
#include <cstdint>

#include "Kelmarion2/common/qError.h"

// Longest path the file operations accept.
#define qFILE_MAX_PATH 4096

// Open modes.
enum : unsigned int {
    qFILE_MODE_READ = 0,    // "rb"
    qFILE_MODE_WRITE = 1,   // "wb": created or truncated
    qFILE_MODE_APPEND = 2,  // "ab+": positioned at the end
};

// Seek origins.
enum : int {
    qFILE_SEEK_START = 0,
    qFILE_SEEK_CURRENT = 1,
    qFILE_SEEK_END = 2,
};

typedef struct qFile qFile;

// Opens a file; returns null for a null or empty path, a path longer than
// qFILE_MAX_PATH, an unknown mode, or when the open itself fails (errno is
// left as the system set it).
qFile* qFile_Open(const char* path, unsigned int mode);
// Closes the file, frees the handle and sets *file to null (also on qErrParam).
qErr qFile_Close(qFile** file);

// Reads up to length bytes (read and append handles). qErrEOF when nothing was
// read although length was not 0.
qErr qFile_Read(qFile* file, void* buffer, size_t length, size_t* count);
// Writes length bytes (write and append handles). qErrIO when nothing was
// written although length was not 0.
qErr qFile_Write(qFile* file, const void* data, size_t length, size_t* count);
// Reads one line with its newline into buffer (size bytes including the
// terminator). *length is the length of the text read. qErrEOF at the end,
// qErrIO on a read error, qErrOverrun when the line did not fit: the buffer
// then holds size-1 characters and the next call continues the line.
qErr qFile_ReadLine(qFile* file, char* buffer, size_t size, size_t* length);
// Formatted write (write and append handles).
qErr qFile_Printf(qFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Size of the file in bytes; the position is kept.
qErr qFile_GetSize(qFile* file, size_t* size);
// Moves to offset from origin (qFILE_SEEK_*). The target must lie within
// 0..size, else qErrRange and the position stays.
qErr qFile_Seek(qFile* file, long offset, int origin);
// Current position; *position is only stored when it is above 0.
qErr qFile_GetPosition(qFile* file, long* position);
// Switches a write or append stream to unbuffered output.
qErr qFile_SetUnbuffered(qFile* file);
// Flushes buffered output and forces the file's data to the disk
// (write and append handles); qErrIO when either fails.
qErr qFile_Sync(qFile* file);

// Safe replacement of a file: qFile_OpenTemporary opens a new, empty file for
// writing in the folder of path that has no name yet (tempPath receives an
// empty text); where the file system has no unnamed files it is created as
// "." + file name + ".tmp-" + six random characters (tempPath receives that
// name; tempSize of qFILE_MAX_PATH + 1 always suffices). Either way the file is
// locked (flock) until it is committed or discarded. Null on any error, with
// errno set. The file gets the permissions a plain open for writing would give.
qFile* qFile_OpenTemporary(const char* path, char* tempPath, size_t tempSize);
// Finishes a temporary file: flushes it to the disk, gives it the name path
// (replacing an old file there in one step) and closes it (*file becomes
// null), then syncs the folder. On any failure the temporary file is removed,
// path keeps its old contents and qErrIO is returned with errno telling why
// (qErrParam for bad arguments).
qErr qFile_CommitTemporary(qFile** file, const char* tempPath, const char* path);
// Closes a temporary file without keeping it: *file becomes null and the
// temporary file is removed.
qErr qFile_DiscardTemporary(qFile** file, const char* tempPath);
// Removes the temporary files that writers which ended without committing
// (a crash, a kill) left in folder: names of the temporary form whose lock
// nobody holds. qErrNotFound when the folder cannot be opened.
qErr qFile_RemoveStaleTemporaries(const char* folder);

// Opens an existing regular file for reading without ever blocking (a FIFO or
// a device in its place is refused, not opened for reading): qErrNotFound when
// there is no such file, qErrMode when it is not a regular file, qErrSize when
// it is larger than maxSize bytes, qErrPermission or qErrIO when it cannot be
// opened (errno tells why).
qErr qFile_OpenRegular(const char* path, size_t maxSize, qFile** file);

// True for an existing entry that is not a folder.
bool qFile_Exists(const char* path);
// Removes a file.
qErr qFile_Delete(const char* path);
