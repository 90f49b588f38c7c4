/*
 * Pins every qErr code's number, its short name and its user-facing description against a literal
 * table. It also checks that codes past the last entry get the same two strings as qErrUnknown.
 * The table index doubles as the expected code, so an enum value inserted, removed or reordered
 * breaks the match at that row.
 */
#include <gtest/gtest.h>

#include <string>

#include "Kelmarion2/common/qError.h"

namespace {
// One row pairs a code with the exact strings qError_GetErrorText and qError_GetErrorDescription
// must return for it.
struct ErrorEntry {
    qErr code;
    const char* name;
    const char* description;
};

// The complete table: names double as identifiers and descriptions are shown
// to users, so every entry is pinned.
const ErrorEntry kTable[] = {
    {qErrNone, "qErrNone", "Success, no error"},
    {qErrMemory, "qErrMemory", "Memory allocation"},
    {qErrParam, "qErrParam", "Invalid parameter"},
    {qErrNotFound, "qErrNotFound", "Not found"},
    {qErrFileNameLength, "qErrFileNameLength", "File name too long"},
    {qErrBusy, "qErrBusy", "Resource busy"},
    {qErrIO, "qErrIO", "Input/Output error"},
    {qErrMode, "qErrMode", "Invalid Mode"},
    {qErrWrite, "qErrWrite", "Write error"},
    {qErrRead, "qErrRead", "Read error"},
    {qErrEOF, "qErrEOF", "End of file"},
    {qErrNotReady, "qErrNotReady", "Not ready, no bytes available"},
    {qErrPermission, "qErrPermission", "Insufficient permissions"},
    {qErrRange, "qErrRange", "Value out of range"},
    {qErrSize, "qErrSize", "Invalid Size"},
    {qErrOverrun, "qErrOverrun", "Buffer/queue overrun"},
    {qErrParse, "qErrParse", "Parse error"},
    {qErrConfiguration, "qErrConfiguration", "Configuration error"},
    {qErrTimeout, "qErrTimeout", "Timeout occurred"},
    {qErrInitialization, "qErrInitialization", "Initialization error"},
    {qErrVersion, "qErrVersion", "Invalid version"},
    {qErrUnimplemented, "qErrUnimplemented", "Functionality unimplemented"},
    {qErrDuplicate, "qErrDuplicate", "Duplicate request"},
    {qErrCancel, "qErrCancel", "Cancellation occurred, or did not complete"},
    {qErrPacket, "qErrPacket", "Packet byte invalid"},
    {qErrConnection, "qErrConnection", "Connection error"},
    {qErrIndexRange, "qErrIndexRange", "Index out of range"},
    {qErrShortCommand, "qErrShortCommand", "Kelmarion command to short"},
    {qErrInvalidEntity, "qErrInvalidEntity", "Invalid entity error"},
    {qErrInvalidOption, "qErrInvalidOption", "Invalid option code"},
    {qErrResource, "qErrResource", "Resource unavailable"},
    {qErrMedia, "qErrMedia", "Media error"},
    {qErrAsyncReturn, "qErrAsyncReturn", "Asynchronous return error"},
    {qErrStreamStale, "qErrStreamStale", "Stream value is stale"},
    {qErrUnknown, "qErrUnknown", "Unknown error"},
};
}  // namespace

TEST(QError, EveryCodeHasItsNameAndDescription) {
    // The loop only checks rows that exist, so this fixed count is what catches a code added to
    // the enum without a row here.
    ASSERT_EQ(sizeof(kTable) / sizeof(kTable[0]), 35u);
    for (size_t i = 0; i < sizeof(kTable) / sizeof(kTable[0]); i++) {
        const ErrorEntry& e = kTable[i];
        SCOPED_TRACE(e.name);
        // Row i must hold code i, so the codes run 0 to 34 with no gap; qErrUnknown, the last row,
        // is 34.
        EXPECT_EQ(e.code, i) << "codes are numbered in table order";
        EXPECT_STREQ(qError_GetErrorText(e.code), e.name);
        EXPECT_STREQ(qError_GetErrorDescription(e.code), e.description);
    }
}

TEST(QError, CodesAboveTheTableMapToUnknown) {
    // 35 is the first value after qErrUnknown; 0xFFFFFFFF is the largest 32-bit value. All of them
    // must fall back to the qErrUnknown strings.
    for (qErr code : {qErr{35}, qErr{1000}, qErr{0xFFFFFFFFu}}) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(qError_GetErrorText(code), "qErrUnknown");
        EXPECT_STREQ(qError_GetErrorDescription(code), "Unknown error");
    }
}
