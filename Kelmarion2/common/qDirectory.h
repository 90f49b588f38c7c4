#pragma once
// Folder operations of the device library: plain functions, no state.
#include <cstddef>
#include <cstdint>

#include "Kelmarion2/common/qError.h"

#define qDIR_PATH_SEP "/"
// Longest entry path handed to a listing callback, without the terminator.
#define qDIR_MAX_ENTRY_PATH 2047

// One folder entry, handed to the qDirectory_List callback.
typedef struct qDirectoryListData {
    const char* path;      // folder "/" entry name; valid during the callback only
    uint32_t size;         // low 32 bits of the entry's size
    uint32_t isDirectory;  // 1 for a folder, 0 otherwise
} qDirectoryListData;

// Listing callback: return true to go on, false to stop.
typedef bool (*qDirectoryListCallback)(const qDirectoryListData* entry, void* reference);

// True for an existing folder.
bool qDirectory_Exists(const char* path);
// Creates the folder and every missing folder above it with mode.
// qErrNone when the folder exists at the end, qErrPermission otherwise.
qErr qDirectory_Ensure(const char* path, unsigned int mode);
// Calls callback for every entry ("." and ".." included) in the order the
// system lists them. qErrNotFound when the folder cannot be opened.
qErr qDirectory_List(const char* path, qDirectoryListCallback callback, void* reference);
// Removes an empty folder; qErrUnknown on failure.
qErr qDirectory_Delete(const char* path);
// Removes a folder with everything in it, depth first.
qErr qDirectory_DeleteTree(const char* path);
// The current user's home folder: the user database first, then HOME.
// qErrNotFound when neither gives one, qErrOverrun when it does not fit.
qErr qDirectory_GetHomeDirectory(char* buffer, size_t size);
// Path of the running program (from /proc/self/exe).
qErr qDirectory_ExecutableFilePath(char* buffer, size_t size);
// Current working folder; qErrParam when it does not fit.
qErr qDirectory_CWD(char* buffer, size_t size);
// qDirectory_BuildPath with two components.
qErr qDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second);
// Joins first and up to 9 further components (ended by a null pointer) with
// "/" between them, adding no separator where one is already present.
qErr qDirectory_BuildPath(char* buffer, size_t size, const char* first, ...);
