/*
 * Checks the qDirectory helpers against real folders made inside a TempDir. The tests cover
 * joining path parts into a caller's buffer, creating nested folders, listing a folder through a
 * callback, deleting trees, and reading the home, program and working-folder paths. Each test
 * expects a qErr code for every edge case: overruns, bad arguments, files standing where folders
 * are wanted, and missing paths. Tests that change process state restore it before they assert
 * anything.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "Kelmarion2/common/qDirectory.h"
#include "Kelmarion2/common/qFile.h"
#include "tests/unit/files/TempDir.h"

namespace {

TEST(qDirectory, BuildPathCases) {
    struct Case {
        size_t size;
        const char* first;
        const char* second;
        const char* third;
        qErr rc;
        const char* text;
    };
    // The buffer must hold the joined text plus its terminator, so "ab/cd" needs 6 bytes: a size
    // of 6 is refused and a size of 7 fits; the last case's 64-character part cannot fit 64 bytes
    // together with "a/". Every overrun is expected to leave an empty string.
    const Case cases[] = {
        {64, "a", "b", "c", qErrNone, "a/b/c"},
        {64, "a/", "b", nullptr, qErrNone, "a/b"},    // no doubled separator
        {64, "a", "/b", nullptr, qErrNone, "a/b"},
        {64, "/", "etc", nullptr, qErrNone, "/etc"},
        {64, "a", nullptr, nullptr, qErrNone, "a"},
        {4, "abc", "d", nullptr, qErrOverrun, ""},    // first part alone fills the buffer
        {6, "ab", "cd", nullptr, qErrOverrun, ""},    // "ab/cd" would need 6 with the terminator: refused
        {7, "ab", "cd", nullptr, qErrNone, "ab/cd"},
        {64, "a", "0123456789012345678901234567890123456789012345678901234567890123", nullptr, qErrOverrun, ""},
    };
    for (const Case& c : cases) {
        // Starting from non-empty text shows that BuildPath writes the buffer on success and
        // clears it on overrun.
        char buf[64] = "garbage";
        qErr rc = qDirectory_BuildPath(buf, c.size, c.first, c.second, c.third, nullptr);
        EXPECT_EQ(rc, c.rc) << c.first << " + " << (c.second ? c.second : "-") << " in " << c.size;
        EXPECT_STREQ(buf, c.text) << c.first << " + " << (c.second ? c.second : "-") << " in " << c.size;
    }
}

TEST(qDirectory, BuildPathRefusesBadArguments) {
    char buf[64] = "root";
    // The buffer passed again as a part would be overwritten while it is read.
    EXPECT_EQ(qDirectory_BuildPath(buf, sizeof buf, buf, "x", nullptr), qErrParam);
    EXPECT_EQ(qDirectory_BuildPath(buf, sizeof buf, "x", buf, nullptr), qErrParam);
    // A part that starts inside the buffer is refused just like the buffer itself.
    EXPECT_EQ(qDirectory_JoinPath(buf, sizeof buf, "x", buf + 1), qErrParam);
    // Unlike an overrun, a parameter refusal is expected to leave the buffer untouched.
    EXPECT_STREQ(buf, "root");
    EXPECT_EQ(qDirectory_BuildPath(nullptr, 10, "x", nullptr), qErrParam);
    EXPECT_EQ(qDirectory_BuildPath(buf, sizeof buf, nullptr, nullptr), qErrParam);
    // Nine parts after the first are the most.
    EXPECT_EQ(qDirectory_BuildPath(buf, sizeof buf, "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", nullptr),
              qErrNone);
    EXPECT_STREQ(buf, "0/1/2/3/4/5/6/7/8/9");
    // One part beyond the limit makes the whole call fail, even though the text would fit in 64
    // bytes.
    EXPECT_EQ(qDirectory_BuildPath(buf, sizeof buf, "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", nullptr),
              qErrParam);
    EXPECT_EQ(qDirectory_JoinPath(buf, sizeof buf, "x", "y"), qErrNone);
    EXPECT_STREQ(buf, "x/y");
}

TEST(qDirectory, EnsureCreatesEveryMissingLevel) {
    TempDir dir;
    std::string deep = dir / "a/b/c";
    EXPECT_EQ(qDirectory_Ensure(deep.c_str(), 0755), qErrNone);
    EXPECT_TRUE(qDirectory_Exists(deep.c_str()));
    struct stat st;
    ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
    // Masking with ~0022 on both sides ignores the group and other write bits, so a umask that
    // clears them does not fail the check.
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);
    // Existing folder, trailing and doubled separators.
    EXPECT_EQ(qDirectory_Ensure(deep.c_str(), 0755), qErrNone);
    EXPECT_EQ(qDirectory_Ensure((dir / "x//y/").c_str(), 0755), qErrNone);
    EXPECT_TRUE(qDirectory_Exists((dir / "x/y").c_str()));
}

TEST(qDirectory, EnsureBelowTheRootAndFromARelativeStart) {
    TempDir dir;
    // Creating the root-level folder needs write access to "/", which most test hosts lack, so the
    // test is skipped there.
    if (access("/", W_OK) != 0) GTEST_SKIP() << "the file-system root is not writable here";
    // Two missing levels directly below the file-system root.
    std::string top = "/" + dir.path().substr(dir.path().find_last_of('/') + 1) + "-root-test";
    // The name reuses the random last part of the temp folder, so it cannot collide with a real
    // folder and the assertion guards against deleting one.
    ASSERT_FALSE(qDirectory_Exists(top.c_str()));
    EXPECT_EQ(qDirectory_Ensure((top + "/one/two").c_str(), 0755), qErrNone);
    EXPECT_TRUE(qDirectory_Exists((top + "/one/two").c_str()));
    std::error_code ec;
    std::filesystem::remove_all(top, ec);

    char old[4096];
    ASSERT_EQ(qDirectory_CWD(old, sizeof old), qErrNone);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    qErr rc = qDirectory_Ensure("r1/r2/r3", 0755);
    // The working folder is restored before any assertion on the result, so a failure cannot leave
    // later tests running in a deleted folder.
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(rc, qErrNone);
    EXPECT_TRUE(qDirectory_Exists((dir / "r1/r2/r3").c_str()));
}

TEST(qDirectory, EnsureFailsWhereAFileStands) {
    TempDir dir;
    std::string file = dir.write("file", "x");
    // A regular file in the middle of the path makes creation fail with a permission code, not a
    // not-found code.
    EXPECT_EQ(qDirectory_Ensure((file + "/below").c_str(), 0755), qErrPermission);
    // A file at the path itself is not the folder asked for.
    EXPECT_EQ(qDirectory_Ensure(file.c_str(), 0755), qErrPermission);
    EXPECT_EQ(qDirectory_Ensure(nullptr, 0755), qErrParam);
}

TEST(qDirectory, ListReportsEveryEntryAndStopsOnRequest) {
    TempDir dir;
    dir.write("f1", "12345");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);

    std::map<std::string, std::pair<uint32_t, uint32_t>> seen;  // path -> size, folder flag
    auto collect = [](const qDirectoryListData* e, void* ref) {
        (*static_cast<decltype(seen)*>(ref))[e->path] = {e->size, e->isDirectory};
        return true;
    };
    ASSERT_EQ(qDirectory_List(dir.path().c_str(), collect, &seen), qErrNone);
    // Four entries: "." and ".." are reported together with f1 and sub, each as a full path joined
    // to the listed folder.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.count(dir / "."), 1u);
    EXPECT_EQ(seen.count(dir / ".."), 1u);
    EXPECT_EQ(seen[dir / "f1"], std::make_pair(5u, 0u));
    EXPECT_EQ(seen[dir / "sub"].second, 1u);

    int calls = 0;
    auto stop = [](const qDirectoryListData*, void* ref) {
        ++*static_cast<int*>(ref);
        return false;
    };
    ASSERT_EQ(qDirectory_List(dir.path().c_str(), stop, &calls), qErrNone);
    // A callback that returns false ends the walk after the first entry, and the walk still
    // reports success.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(qDirectory_List((dir / "missing").c_str(), stop, &calls), qErrNotFound);
}

TEST(qDirectory, DeleteTreeRemovesEverythingButNeverFollowsLinks) {
    TempDir dir;
    std::string outside = dir / "outside";
    ASSERT_EQ(qDirectory_Ensure((outside).c_str(), 0755), qErrNone);
    std::string keep = dir.write("outside/keep", "precious");

    std::string tree = dir / "tree";
    ASSERT_EQ(qDirectory_Ensure((tree + "/a/b").c_str(), 0755), qErrNone);
    dir.write("tree/a/b/f", "x");
    dir.write("tree/top", "y");
    // The link points out of the tree, so the check on keep shows that DeleteTree removes the link
    // itself instead of descending into its target.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);

    EXPECT_EQ(qDirectory_Delete(tree.c_str()), qErrUnknown);  // not empty
    EXPECT_EQ(qDirectory_DeleteTree(tree.c_str()), qErrNone);
    EXPECT_FALSE(qDirectory_Exists(tree.c_str()));
    EXPECT_EQ(TempDir::read(keep), "precious");
    // A second delete of the same tree reports not found instead of success.
    EXPECT_EQ(qDirectory_DeleteTree(tree.c_str()), qErrNotFound);
}

TEST(qDirectory, HomeComesFromTheUserDatabaseBeforeHOME) {
    struct passwd* pw = getpwuid(getuid());
    const char* oldHome = getenv("HOME");
    std::string saved = oldHome ? oldHome : "";
    // A HOME that points nowhere shows which source wins: the passwd entry is expected whenever it
    // has a non-empty home.
    setenv("HOME", "/nonexistent/elsewhere", 1);
    char buf[4096];
    qErr rc = qDirectory_GetHomeDirectory(buf, sizeof buf);
    char tiny[2];
    // Two bytes hold one character and a terminator, so any home of two or more characters, such
    // as "/h", overruns.
    qErr tinyRc = qDirectory_GetHomeDirectory(tiny, sizeof tiny);
    // HOME is restored before any assertion, because a failed ASSERT returns early and would leave
    // the environment changed for later tests.
    if (oldHome) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");

    ASSERT_EQ(rc, qErrNone);
    if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') {
        EXPECT_STREQ(buf, pw->pw_dir);
        EXPECT_EQ(tinyRc, std::string(pw->pw_dir).size() >= 2 ? qErrOverrun : qErrNone);
    } else {
        EXPECT_STREQ(buf, "/nonexistent/elsewhere");
    }
    EXPECT_EQ(qDirectory_GetHomeDirectory(nullptr, 10), qErrParam);
}

TEST(qDirectory, ProgramPathAndWorkingFolder) {
    char buf[4096];
    ASSERT_EQ(qDirectory_ExecutableFilePath(buf, sizeof buf), qErrNone);
    EXPECT_TRUE(qFile_Exists(buf)) << buf;
    char cwd[4096];
    ASSERT_EQ(qDirectory_CWD(cwd, sizeof cwd), qErrNone);
    EXPECT_TRUE(qDirectory_Exists(cwd));
    char small[2];
    // A working-folder path always has at least one character, so a 2-byte buffer is expected to
    // give a parameter error, not the overrun that the home query reports.
    EXPECT_EQ(qDirectory_CWD(small, sizeof small), qErrParam);
}

}  // namespace
