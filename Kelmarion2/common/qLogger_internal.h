#pragma once
// Packet traffic record of a link (a ring of type/length/content records) and
// the logger that drains such a record into a text file on a thread of its own.
#include <cstddef>
#include <cstdint>

#include "Kelmarion2/common/qError.h"
#include "Kelmarion2/common/qFile.h"

// Record types.
enum : uint8_t {
    qPACKETLOG_SENT = 1,      // packet sent to the module
    qPACKETLOG_RECEIVED = 2,  // packet received from the module
    qPACKETLOG_TEXT = 3,      // text (e.g. the 6 bytes "START" and its 0)
};
// Ring size used when none is given.
#define qPACKETLOG_DEFAULT_SIZE 65536u

// ---------------------------------------------------------------- ring
// No lock of its own: users hold the link's log mutex for every access.
typedef struct qPacketLog {
    bool enabled;
    uint8_t* buffer;
    uint32_t size;
    uint32_t readPosition;
    uint32_t writePosition;
} qPacketLog;

// A new empty, disabled ring of size bytes; null when size is below 3 or
// memory runs out.
qPacketLog* qPacketLog_Create(uint32_t size);
// Appends a record, dropping the oldest records to make room. qErrOverrun when
// the record can never fit (length + 2 >= size); qErrParam for a null ring or
// null bytes with a length above 0.
qErr qPacketLog_Put(qPacketLog* ring, uint8_t type, uint8_t length, const uint8_t* bytes);
// Takes the oldest record out. *length holds the buffer's capacity on entry and
// the record's length on return. qErrNotFound when empty; qErrOverrun when the
// record is longer than the capacity (the record stays); qErrParam for null
// arguments.
qErr qPacketLog_Get(qPacketLog* ring, uint8_t* type, uint32_t* length, uint8_t* buffer);
// Clears enabled, frees buffer and ring, clears *ring; a null ring is accepted.
void qPacketLog_Destroy(qPacketLog** ring);

// ---------------------------------------------------------------- log file lines
// Formats one record as a line of the packet log file: "%d %s " with the
// length and ">" (type 1) or "<" (anything else), each content byte as "%c"
// for a text record and as "0x%X " otherwise, then "\r\n". Returns the number
// of bytes the line has (written only when it fits in size, with a 0 after it);
// 0 for bad arguments.
size_t qLogger_FormatRecord(uint8_t type, uint32_t length, const uint8_t* bytes, char* line, size_t size);
// Appends that line to an open file.
qErr qLogger_WriteRecord(qFile* file, uint8_t type, uint32_t length, const uint8_t* bytes);

// ---------------------------------------------------------------- logger
typedef struct qLogger qLogger;
// Called over and over on the logger's worker while it is enabled; the
// procedure decides how long each call takes (it should block or sleep
// briefly when it has nothing to write).
typedef void (*qLogger_Procedure)(qFile* file, int32_t linkId);

// Opens path for appending (created when missing) and unbuffered; returns a
// disabled logger, or null when the file cannot be opened, procedure is null
// or memory runs out.
qLogger* qLogger_Create(int32_t linkId, qLogger_Procedure procedure, const char* path);
// Starts the worker. Already enabled: qErrNone; invalid logger qErrParam;
// thread not started qErrResource.
qErr qLogger_Enable(qLogger* logger);
// Clears enabled and joins the worker. Not enabled: qErrNone. Called from the
// worker itself: qErrNone and nothing changes. Invalid: qErrParam; failed join
// qErrUnknown.
qErr qLogger_Disable(qLogger* logger);
// True while the worker runs.
bool qLogger_IsEnabled(const qLogger* logger);
// The logger's output file (null for an invalid logger). Meant for writing
// out what is left to log while the worker is stopped.
qFile* qLogger_GetFile(const qLogger* logger);
// Disables, closes the file and, when disabling succeeded, frees the logger
// and clears *logger. Returns the disable's result; invalid loggers: qErrNone.
qErr qLogger_Destroy(qLogger** logger);
