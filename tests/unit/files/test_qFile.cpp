/*
 * Checks the qFile handle API on real files inside a TempDir. Each test opens a handle, drives
 * reads, writes, line reads, seeks or size queries, then closes it through a pointer-to-pointer
 * that the close is expected to null. The expectations fix the error codes for null or closed
 * handles, wrong open modes, short buffers, out-of-range seeks and special files. The
 * temporary-file tests expect nothing to appear in the folder until commit, when the data replaces
 * the target name in one step.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <filesystem>
#include <algorithm>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <vector>
#include <string>

#include "Kelmarion2/common/qFile.h"
#include "tests/unit/files/TempDir.h"

namespace {

// Opens a file or fails the test.
qFile* openOrDie(const std::string& path, unsigned int mode) {
    // EXPECT is used because gtest's ASSERT cannot return from a function that returns a value; a
    // null handle then reaches the qFile calls, which the null-handle test shows refuse it with
    // qErrParam.
    qFile* file = qFile_Open(path.c_str(), mode);
    EXPECT_NE(file, nullptr) << path;
    return file;
}

TEST(qFile, OpenRejectsBadArguments) {
    TempDir dir;
    std::string file = dir.write("a", "x");
    std::string tooLong(qFILE_MAX_PATH + 1, 'a');
    EXPECT_EQ(qFile_Open(nullptr, qFILE_MODE_READ), nullptr);
    EXPECT_EQ(qFile_Open("", qFILE_MODE_READ), nullptr);
    EXPECT_EQ(qFile_Open(tooLong.c_str(), qFILE_MODE_WRITE), nullptr);
    // Mode 3 is none of the three named modes, so the open is refused.
    EXPECT_EQ(qFile_Open(file.c_str(), 3), nullptr);
    EXPECT_EQ(qFile_Open((dir / "missing").c_str(), qFILE_MODE_READ), nullptr);

    qFile* none = qFile_Open(file.c_str(), 3);
    // Closing the null that a failed open returned is a parameter error, as is passing no pointer
    // at all.
    EXPECT_EQ(qFile_Close(&none), qErrParam);
    EXPECT_EQ(qFile_Close(nullptr), qErrParam);
}

TEST(qFile, ClosedOrNullHandleIsRefusedEverywhere) {
    TempDir dir;
    qFile* file = openOrDie(dir.write("a", "abc"), qFILE_MODE_APPEND);
    ASSERT_EQ(qFile_Close(&file), qErrNone);
    // Close takes the handle's address so that it can null the caller's pointer and stop later
    // use.
    EXPECT_EQ(file, nullptr);

    char buf[8];
    size_t n = 99;
    long pos = 0;
    EXPECT_EQ(qFile_Read(nullptr, buf, 1, &n), qErrParam);
    // The count is cleared even when the call is refused, so a caller never reads a stale value.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(qFile_Write(nullptr, "x", 1, nullptr), qErrParam);
    EXPECT_EQ(qFile_ReadLine(nullptr, buf, sizeof buf, &n), qErrParam);
    EXPECT_EQ(qFile_Printf(nullptr, "%d", 1), qErrParam);
    EXPECT_EQ(qFile_GetSize(nullptr, &n), qErrParam);
    EXPECT_EQ(qFile_Seek(nullptr, 0, 0), qErrParam);
    EXPECT_EQ(qFile_GetPosition(nullptr, &pos), qErrParam);
    EXPECT_EQ(qFile_SetUnbuffered(nullptr), qErrParam);
    EXPECT_EQ(qFile_Sync(nullptr), qErrParam);
}

TEST(qFile, ModesAllowOnlyTheirDirection) {
    TempDir dir;
    std::string path = dir.write("a", "hello");
    char buf[16];
    size_t n = 0;

    qFile* reader = openOrDie(path, qFILE_MODE_READ);
    EXPECT_EQ(qFile_Write(reader, "x", 1, &n), qErrMode);
    EXPECT_EQ(qFile_Printf(reader, "x"), qErrMode);
    EXPECT_EQ(qFile_SetUnbuffered(reader), qErrMode);
    EXPECT_EQ(qFile_Read(reader, nullptr, 1, &n), qErrParam);
    qFile_Close(&reader);

    qFile* writer = openOrDie(path, qFILE_MODE_WRITE);  // truncates
    EXPECT_EQ(qFile_Read(writer, buf, 1, &n), qErrMode);
    EXPECT_EQ(qFile_ReadLine(writer, buf, sizeof buf, &n), qErrMode);
    EXPECT_EQ(qFile_Write(writer, nullptr, 1, &n), qErrParam);
    EXPECT_EQ(qFile_Printf(writer, "%s-%d", "ab", 7), qErrNone);
    qFile_Close(&writer);
    EXPECT_EQ(TempDir::read(path), "ab-7");

    // Append adds at the end and can read back.
    qFile* appender = openOrDie(path, qFILE_MODE_APPEND);
    // Unbuffered writing is allowed for append handles and refused for read handles.
    EXPECT_EQ(qFile_SetUnbuffered(appender), qErrNone);
    EXPECT_EQ(qFile_Write(appender, "+z", 2, &n), qErrNone);
    EXPECT_EQ(n, 2u);
    // An append handle can also seek and read, so rewinding shows the old text and the appended
    // bytes together.
    ASSERT_EQ(qFile_Seek(appender, 0, qFILE_SEEK_START), qErrNone);
    EXPECT_EQ(qFile_Read(appender, buf, sizeof buf, &n), qErrNone);
    EXPECT_EQ(std::string(buf, n), "ab-7+z");
    qFile_Close(&appender);
}

TEST(qFile, ReadAtEndGivesEOFWithZeroCount) {
    TempDir dir;
    qFile* file = openOrDie(dir.write("a", "0123456789"), qFILE_MODE_READ);
    char buf[10];
    size_t n = 0;
    EXPECT_EQ(qFile_Read(file, buf, 10, &n), qErrNone);
    EXPECT_EQ(n, 10u);
    n = 77;
    EXPECT_EQ(qFile_Read(file, buf, 10, &n), qErrEOF);
    // At the end of the file the count is set to zero instead of keeping the 77 it held before.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(qFile_Read(file, buf, 0, &n), qErrNone);  // nothing asked, nothing missing
    qFile_Close(&file);
}

// Reads lines through an 8-byte buffer until something other than success.
struct LineCase {
    // Each pair is the code and the exact bytes that one ReadLine call is expected to give, in
    // order.
    std::string contents;
    std::vector<std::pair<qErr, std::string>> calls;
};

TEST(qFile, ReadLineWithSmallBuffer) {
    // Eight bytes leave room for 7 data bytes and a terminator. In the third case, "abcdefghij\n"
    // first yields the 7 bytes "abcdefg" with an overrun, and the next call finishes the line with
    // "hij\n".
    const LineCase cases[] = {
        // 6 characters and the newline fit exactly.
        {"abcdef\nx", {{qErrNone, "abcdef\n"}, {qErrNone, "x"}, {qErrEOF, ""}}},
        // 7 characters do not: the rest of the line comes with the next call.
        {"abcdefg\n", {{qErrOverrun, "abcdefg"}, {qErrNone, "\n"}, {qErrEOF, ""}}},
        {"abcdefghij\nk\n", {{qErrOverrun, "abcdefg"}, {qErrNone, "hij\n"}, {qErrNone, "k\n"}, {qErrEOF, ""}}},
        // A last line of 7 characters without newline is complete, not cut.
        {"abcdefg", {{qErrNone, "abcdefg"}, {qErrEOF, ""}}},
        {"", {{qErrEOF, ""}}},
        // NUL bytes are counted, not taken for the end of the text.
        {std::string("a\0b\n", 4), {{qErrNone, std::string("a\0b\n", 4)}, {qErrEOF, ""}}},
    };
    for (const LineCase& c : cases) {
        TempDir dir;
        qFile* file = openOrDie(dir.write("lines", c.contents), qFILE_MODE_READ);
        for (size_t i = 0; i < c.calls.size(); ++i) {
            char buf[8];
            // Starting at 99 shows that every call sets the length, including to 0 at the end of
            // the file.
            size_t len = 99;
            EXPECT_EQ(qFile_ReadLine(file, buf, sizeof buf, &len), c.calls[i].first)
                << "contents '" << c.contents << "' call " << i;
            // Building the string from the buffer and its length keeps embedded NUL bytes in the
            // comparison.
            EXPECT_EQ(std::string(buf, len), c.calls[i].second) << "contents '" << c.contents << "' call " << i;
        }
        qFile_Close(&file);
    }
}

TEST(qFile, ReadLineRefusesBufferWithoutRoom) {
    TempDir dir;
    qFile* file = openOrDie(dir.write("a", "abc\n"), qFILE_MODE_READ);
    char buf[1];
    size_t len = 5;
    // A one-byte buffer has room only for the terminator, so even a one-character line cannot be
    // read; the length is still cleared.
    EXPECT_EQ(qFile_ReadLine(file, buf, 1, &len), qErrParam);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(qFile_ReadLine(file, buf, 0, &len), qErrParam);
    qFile_Close(&file);
}

TEST(qFile, SeekStaysWithinTheFile) {
    TempDir dir;
    qFile* file = openOrDie(dir.write("a", "0123456789"), qFILE_MODE_READ);
    long pos = -1;
    struct Step {
        long offset;
        int origin;
        qErr rc;
        long position;  // afterwards
    };
    // The file holds 10 bytes, and any offset from 0 to 10 is valid. From 7, moving +4 would reach
    // 11 and moving -8 would reach -1, so both are refused and the position stays at 7. An offset
    // of 0 from the end lands on 10, origin 3 is a parameter error, and LONG_MAX from the end is
    // out of range.
    const Step steps[] = {
        {4, qFILE_SEEK_START, qErrNone, 4},   {3, qFILE_SEEK_CURRENT, qErrNone, 7},
        {11, qFILE_SEEK_START, qErrRange, 7}, {4, qFILE_SEEK_CURRENT, qErrRange, 7},
        {-8, qFILE_SEEK_CURRENT, qErrRange, 7}, {1, qFILE_SEEK_END, qErrRange, 7},
        {0, qFILE_SEEK_END, qErrNone, 10},    {-10, qFILE_SEEK_END, qErrNone, 0},
        {0, 3, qErrParam, 0},                 {LONG_MAX, qFILE_SEEK_END, qErrRange, 0},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(qFile_Seek(file, s.offset, s.origin), s.rc) << s.offset << "/" << s.origin;
        ASSERT_EQ(qFile_GetPosition(file, &pos), qErrNone);
        EXPECT_EQ(pos, s.position) << s.offset << "/" << s.origin;
    }
    // The size query keeps the position.
    ASSERT_EQ(qFile_Seek(file, 3, qFILE_SEEK_START), qErrNone);
    size_t size = 0;
    EXPECT_EQ(qFile_GetSize(file, &size), qErrNone);
    EXPECT_EQ(size, 10u);
    ASSERT_EQ(qFile_GetPosition(file, &pos), qErrNone);
    // The size query is expected to put the position back where it was.
    EXPECT_EQ(pos, 3);
    qFile_Close(&file);
}

TEST(qFile, ExistsAndDelete) {
    TempDir dir;
    std::string file = dir.write("f", "x");
    std::string folder = dir / "d";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string tooLong(qFILE_MAX_PATH + 1, 'a');

    EXPECT_TRUE(qFile_Exists(file.c_str()));
    // A folder does not count as a file.
    EXPECT_FALSE(qFile_Exists(folder.c_str()));
    EXPECT_FALSE(qFile_Exists((dir / "missing").c_str()));
    EXPECT_FALSE(qFile_Exists(nullptr));
    // A path that is too long makes the check false instead of giving an error.
    EXPECT_FALSE(qFile_Exists(tooLong.c_str()));

    EXPECT_EQ(qFile_Delete(nullptr), qErrParam);
    // Each failure cause has its own code: length, missing path, and a folder that cannot be
    // removed as a file.
    EXPECT_EQ(qFile_Delete(tooLong.c_str()), qErrFileNameLength);
    EXPECT_EQ(qFile_Delete((dir / "missing").c_str()), qErrNotFound);
    EXPECT_EQ(qFile_Delete(folder.c_str()), qErrIO);
    EXPECT_EQ(qFile_Delete(file.c_str()), qErrNone);
    EXPECT_FALSE(qFile_Exists(file.c_str()));
}

// Names in a folder, hidden ones included.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    // The names are sorted so that comparisons do not depend on the order in which the folder
    // lists them.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(qFile, TemporaryFileHasNoNameUntilCommitted) {
    const struct {
        const char* what;
        bool existing;   // an old file is in place
        bool isFolder;   // the target name is held by a folder
    } cases[] = {{"new name", false, false}, {"replacing a file", true, false}, {"folder in the way", false, true}};
    for (const auto& c : cases) {
        TempDir dir;
        std::string target = dir / "data.bin";
        if (c.existing) dir.write("data.bin", "old");
        if (c.isFolder) std::filesystem::create_directory(target);
        // This snapshot shows whether the temporary file or its discard ever adds or removes a
        // name.
        std::vector<std::string> before = namesIn(dir.path());
        char temp[qFILE_MAX_PATH + 1];

        // Discarded: the target keeps its contents and nothing else appears.
        qFile* file = qFile_OpenTemporary(target.c_str(), temp, sizeof temp);
        ASSERT_NE(file, nullptr) << c.what;
        EXPECT_STREQ(temp, "") << c.what;  // unnamed
        EXPECT_EQ(qFile_Write(file, "new", 3, nullptr), qErrNone);
        EXPECT_EQ(qFile_Sync(file), qErrNone);
        EXPECT_EQ(namesIn(dir.path()), before) << c.what;  // written, synced, still no name
        EXPECT_EQ(qFile_DiscardTemporary(&file, temp), qErrNone);
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(namesIn(dir.path()), before) << c.what;

        file = qFile_OpenTemporary(target.c_str(), temp, sizeof temp);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(qFile_Write(file, "new", 3, nullptr), qErrNone);
        qErr rc = qFile_CommitTemporary(&file, temp, target.c_str());
        // errno is saved right away, before the EXPECT macros run more code that could change it.
        int cause = errno;
        EXPECT_EQ(file, nullptr);
        // In every case only the target name remains: a failed commit leaves no temporary file
        // behind.
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"data.bin"}) << c.what;
        if (c.isFolder) {
            EXPECT_EQ(rc, qErrIO);
            EXPECT_EQ(cause, EISDIR);
            // When a folder holds the name, the commit fails with EISDIR and the folder stays in
            // place.
            EXPECT_TRUE(std::filesystem::is_directory(target));
        } else {
            EXPECT_EQ(rc, qErrNone) << c.what;
            EXPECT_EQ(TempDir::read(target), "new") << c.what;
        }
    }
    // No temporary file can be made where the folder is a file.
    TempDir dir;
    std::string file = dir.write("plain", "x");
    char temp[qFILE_MAX_PATH + 1];
    // Without a real folder to hold it, no temporary file can be opened.
    EXPECT_EQ(qFile_OpenTemporary((file + "/x").c_str(), temp, sizeof temp), nullptr);
}

TEST(qFile, OpenRegularRefusesWhatCouldHangOrFlood) {
    TempDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string small = dir.write("small", "12345");
    const struct {
        std::string path;
        size_t max;
        qErr expected;
    } cases[] = {
        {small, 5, qErrNone},    {small, 4, qErrSize},          {fifo, 100, qErrMode},
        {"/dev/zero", 100, qErrMode}, {dir.path(), 100, qErrMode}, {dir / "missing", 100, qErrNotFound},
        {small + "/below", 100, qErrNotFound},
    };
    for (const auto& c : cases) {
        // A non-null start value shows whether OpenRegular writes null into the handle when it
        // fails.
        qFile* file = reinterpret_cast<qFile*>(1);
        EXPECT_EQ(qFile_OpenRegular(c.path.c_str(), c.max, &file), c.expected) << c.path;
        EXPECT_EQ(file == nullptr, c.expected != qErrNone) << c.path;
        if (file != nullptr) qFile_Close(&file);
    }
}

}  // namespace
