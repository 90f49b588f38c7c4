/*
 * Turns an error code into its name or its description by indexing two parallel tables with the
 * code. Entry i of each table belongs to code i, so both tables must follow the enum's order. The
 * static_asserts stop the build when a table's length differs from qErrUnknown + 1. Codes above
 * qErrUnknown are clamped first, so every lookup stays inside the tables.
 */
#include "Kelmarion2/common/qError.h"

namespace {
// Entry i is the enum name of code i, so a new code needs its name inserted at the same place, and
// its description likewise below.
const char* const ERROR_TEXT[] = {
    "qErrNone", "qErrMemory", "qErrParam", "qErrNotFound", "qErrFileNameLength", "qErrBusy",
    "qErrIO", "qErrMode", "qErrWrite", "qErrRead", "qErrEOF", "qErrNotReady",
    "qErrPermission", "qErrRange", "qErrSize", "qErrOverrun", "qErrParse", "qErrConfiguration",
    "qErrTimeout", "qErrInitialization", "qErrVersion", "qErrUnimplemented", "qErrDuplicate", "qErrCancel",
    "qErrPacket", "qErrConnection", "qErrIndexRange", "qErrShortCommand", "qErrInvalidEntity", "qErrInvalidOption",
    "qErrResource", "qErrMedia", "qErrAsyncReturn", "qErrStreamStale", "qErrUnknown",
};
const char* const ERROR_DESCRIPTION[] = {
    "Success, no error",
    "Memory allocation",
    "Invalid parameter",
    "Not found",
    "File name too long",
    "Resource busy",
    "Input/Output error",
    "Invalid Mode",
    "Write error",
    "Read error",
    "End of file",
    "Not ready, no bytes available",
    "Insufficient permissions",
    "Value out of range",
    "Invalid Size",
    "Buffer/queue overrun",
    "Parse error",
    "Configuration error",
    "Timeout occurred",
    "Initialization error",
    "Invalid version",
    "Functionality unimplemented",
    "Duplicate request",
    "Cancellation occurred, or did not complete",
    "Packet byte invalid",
    "Connection error",
    "Index out of range",
    "Kelmarion command to short",
    "Invalid entity error",
    "Invalid option code",
    "Resource unavailable",
    "Media error",
    "Asynchronous return error",
    "Stream value is stale",
    "Unknown error",
};
static_assert(sizeof(ERROR_TEXT) / sizeof(ERROR_TEXT[0]) == qErrUnknown + 1);
static_assert(sizeof(ERROR_DESCRIPTION) / sizeof(ERROR_DESCRIPTION[0]) == qErrUnknown + 1);

// qErr is unsigned, so this one upper bound covers every input: code 40 becomes 34 and reads as
// qErrUnknown.
qErr clampCode(qErr code) { return code > qErrUnknown ? qErrUnknown : code; }
}  // namespace

const char* qError_GetErrorText(qErr code) { return ERROR_TEXT[clampCode(code)]; }
const char* qError_GetErrorDescription(qErr code) { return ERROR_DESCRIPTION[clampCode(code)]; }
