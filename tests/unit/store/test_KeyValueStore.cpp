/*
 * Tests KeyValueStore against real files in a temporary folder: how attribute lines are parsed,
 * which paths Load refuses, how Save writes sorted lines and stamps UPDATED_TIME, how the getters
 * convert and fall back, and when the dirty flag is set. Each test makes its own TempDir, so no
 * file from one case reaches another. isTimeText checks stamped times by shape only, because their
 * values depend on the clock, and listNames shows that a save leaves no temporary file behind. A
 * write that fails part way through is made real in a child process by RunWithFileSizeLimit, and
 * the parent then inspects what stayed on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <algorithm>
#include <vector>
#include <string>

#include "store/KeyValueStore.h"
#include "tests/unit/files/TempDir.h"
#include "tests/unit/store/StoreTestSupport.h"

namespace {

using Entries = std::map<std::string, std::string>;

// The time text: weekday, month, day right-aligned in two places, time, year,
// e.g. "Thu Sep  5 14:03:09 2024".
bool isTimeText(const std::string& t) {
    // Names are packed three letters each, so a name's position in the string must be a multiple
    // of 3.
    static const std::string days = "SunMonTueWedThuFriSat";
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    auto digit = [&](size_t i) { return t[i] >= '0' && t[i] <= '9'; };
    // The length is checked before any indexing, so digit and substr never read past the end; 24
    // is 3+1+3+1+2+1+8+1+4.
    if (t.size() != 24) return false;
    auto named = [&](const std::string& names, size_t at) {
        size_t found = names.find(t.substr(at, 3));
        // The multiple-of-3 test rejects matches that straddle two names: "onT" occurs in
        // "SunMonTue" at 4, and 4 % 3 is 1, so it is refused.
        return found != std::string::npos && found % 3 == 0;
    };
    if (!named(days, 0) || !named(months, 4)) return false;
    if (t[3] != ' ' || t[7] != ' ' || t[10] != ' ' || t[13] != ':' || t[16] != ':' || t[19] != ' ') return false;
    // The tens place of the day is a space for days 1 to 9, as in "Sep  5", or a digit from 1 to
    // 3.
    if (!(t[8] == ' ' || (t[8] >= '1' && t[8] <= '3')) || !digit(9)) return false;
    // These are the hour, minute and second digits and the four year digits.
    for (size_t i : {11u, 12u, 14u, 15u, 17u, 18u, 20u, 21u, 22u, 23u}) {
        if (!digit(i)) return false;
    }
    return true;
}

// Names in a folder, hidden ones included.
std::vector<std::string> listNames(const std::string& folder) {
    std::vector<std::string> names;
    // directory_iterator gives neither "." nor "..", and sorting makes the result independent of
    // the folder's own order.
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(KeyValueStore, ParsesLinesAsTheFileFormatSays) {
    struct Case {
        const char* what;
        std::string contents;
        Entries expected;
    };
    const Case cases[] = {
        {"mixed lines",
         "# comment=1\n"
         "  KEY  =   value = with equals  \r\n"
         "EMPTY=\n"
         "x\n"
         "=\n"
         "\tTAB\t=\tv\t\n"
         "  #notcomment=3\n",
         {{"KEY", "value = with equals"}, {"EMPTY", ""}, {"TAB", "v"}, {"#notcomment", "3"}}},
        {"last one wins", "A=1\nB=2\nA=3\n", {{"A", "3"}, {"B", "2"}}},
        {"no final newline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
        {"one letter and equals is a key", "k=\n", {{"k", ""}}},
        {"line without equals gives an empty value", "flag\n", {{"flag", ""}}},
        {"blank and keyless lines name nothing", "   \n=value\n\n\n", {}},
        {"NUL ends the line's text", std::string("AB\0=x\nC=1\n", 10), {{"C", "1"}}},
        // Lines past the 2047-character line buffer are read whole; a file over
        // 64 KiB is not read at all.
        {"long line", "A=1\nLONG= " + std::string(3000, 'v') + " \nZ=2\n",
         {{"A", "1"}, {"LONG", std::string(3000, 'v')}, {"Z", "2"}}},
        {"line of exactly 2047 characters and a newline", "L=" + std::string(2045, 'v') + "\nZ=2\n",
         {{"L", std::string(2045, 'v')}, {"Z", "2"}}},
        {"file over 64 KiB", "A=1\nHUGE=" + std::string(70000, 'v') + "\nZ=2\n", {}},
    };
    // A fresh folder per case keeps the previous case's "attr" from leaking in, and a store that
    // has only been loaded must not be dirty.
    for (const Case& c : cases) {
        TempDir dir;
        KeyValueStore store(dir.write("attr", c.contents).c_str());
        EXPECT_EQ(store.Entries(), c.expected) << c.what;
        EXPECT_FALSE(store.IsDirty()) << c.what;
    }
}

// Load must check the kind and size of a path before reading it: with no writer, a FIFO would
// block an open for reading, and /dev/zero never ends. The oversized file holds only '#', so its
// size alone is what rejects it.
TEST(KeyValueStore, OnlyRegularFilesOfSaneSizeAreRead) {
    TempDir dir;
    std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string zero = dir.path() + "/zero";
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    std::string folder = dir.path() + "/folder";
    std::filesystem::create_directory(folder);
    std::string big = dir.write("big", std::string(KeyValueStore::MAX_FILE_SIZE + 1, '#'));
    const struct {
        std::string path, reason;
    } cases[] = {
        {fifo, fifo + ": not a regular file"},
        {zero, zero + ": not a regular file"},
        {folder, folder + ": not a regular file"},
        {big, big + ": larger than 65536 bytes"},
    };
    // A new store per case keeps one case's error text or entries from showing in the next.
    for (const auto& c : cases) {
        KeyValueStore s;
        EXPECT_FALSE(s.Load(c.path)) << c.path;  // returns at once: a hang fails the test by its timeout
        EXPECT_EQ(s.Error(), c.reason);
        EXPECT_TRUE(s.Entries().empty());
    }
    // None of them was replaced by a fresh attribute file.
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    // Each path still has its original kind, so a refused Load did not write an attribute file
    // over it.
    EXPECT_TRUE(std::filesystem::is_symlink(zero));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// A 5000-character value is longer than the 2047-character line buffer, so this round trip checks
// that long lines are written and read back whole.
TEST(KeyValueStore, LongValuesSurviveSaveAndLoad) {
    TempDir dir;
    std::string path = dir / "attr";
    KeyValueStore s;
    s.Add("AFTER", "z");
    s.Add("LONG", std::string(5000, 'q'));
    s.Save(path.c_str());
    KeyValueStore back(path.c_str());
    EXPECT_EQ(back.Entries(), s.Entries());
}

// Load merges into what is there: A is overwritten, KEEP survives, the store ends clean and
// FileName becomes the loaded path.
TEST(KeyValueStore, LoadKeepsEntriesAndDoesNotClear) {
    TempDir dir;
    KeyValueStore store;
    store.Add("KEEP", "me");
    store.Add("A", "old");
    store.Load(dir.write("attr", "A=new\n"));
    EXPECT_EQ(store.Entries(), (Entries{{"A", "new"}, {"KEEP", "me"}}));
    EXPECT_FALSE(store.IsDirty());
    EXPECT_EQ(store.FileName(), dir / "attr");
}

// Opening a missing file fails with errno 2, which is logged, and the store then writes a file
// holding just the two stamps, sorted, with the same values it keeps in memory.
TEST(KeyValueStore, MissingFileIsCreatedWithTheTwoTimes) {
    TempDir dir;
    LogCapture log(DEBUG_Attributes);
    std::string path = dir / ".settings";
    KeyValueStore store(path.c_str());

    EXPECT_FALSE(store.IsDirty());
    ASSERT_EQ(store.Entries().size(), 2u);
    EXPECT_TRUE(isTimeText(store.GetString("CREATED_TIME", nullptr)));
    EXPECT_TRUE(isTimeText(store.GetString("UPDATED_TIME", nullptr)));
    EXPECT_EQ(TempDir::read(path), "CREATED_TIME=" + store.GetString("CREATED_TIME", nullptr) +
                                       "\nUPDATED_TIME=" + store.GetString("UPDATED_TIME", nullptr) + "\n");
    EXPECT_NE(log.text().find("Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{".settings"});  // no temporary file left
}

// Each assertion pins one conversion: "12abc" reads as 12 from its leading digits, AddHex(26)
// stores eight uppercase digits after 0x, a double is written with six decimals, GetHex accepts
// the text with or without 0x, and GetBOOL treats "0" as false and "-5" as true.
TEST(KeyValueStore, GettersConvertAndFallBack) {
    KeyValueStore s;
    s.Add("INT", "12abc");
    s.Add("NEG", -5);
    s.AddHex("HEX", 26);
    s.Add("HEXBARE", "1a");
    s.Add("D", 1.5);
    s.Add("ZERO", "0");
    s.Add("EMPTY", "");

    EXPECT_STREQ(s["HEX"], "0x0000001A");
    EXPECT_STREQ(s["D"], "1.500000");
    EXPECT_STREQ(s["NEG"], "-5");
    EXPECT_EQ(s["ABSENT"], nullptr);

    EXPECT_EQ(s.GetInt("INT", 7), 12);
    EXPECT_EQ(s.GetInt("NEG", 7), -5);
    EXPECT_EQ(s.GetHex("HEX", 0), 26u);
    EXPECT_EQ(s.GetHex("HEXBARE", 0), 26u);
    EXPECT_DOUBLE_EQ(s.GetDouble("D", 0), 1.5);
    EXPECT_FALSE(s.GetBOOL("ZERO", true));
    EXPECT_TRUE(s.GetBOOL("NEG", false));
    // A key that is present but empty makes GetInt return its fallback.
    EXPECT_EQ(s.GetInt("EMPTY", 9), 9);
    EXPECT_EQ(s.GetString("EMPTY", "def"), "");  // present but empty stays empty
    EXPECT_EQ(s.GetString("ABSENT", "def"), "def");

    // GetString inserts nothing; the numeric getters leave an empty entry.
    EXPECT_EQ(s.GetString("NOSTRING", nullptr), "");
    EXPECT_EQ(s["NOSTRING"], nullptr);
    EXPECT_EQ(s.GetInt("NOINT", 7), 7);
    EXPECT_STREQ(s["NOINT"], "");
}

TEST(KeyValueStore, DirtyFlagFollowsRealChanges) {
    KeyValueStore s;
    s.Add("EMPTY", "");  // an empty text under an absent key changes nothing
    EXPECT_FALSE(s.IsDirty());
    s.Add("K", 1);
    EXPECT_TRUE(s.IsDirty());

    // A copy carries over the dirty flag as well as the entries.
    KeyValueStore copy(s);
    EXPECT_TRUE(copy.IsDirty());
    EXPECT_EQ(copy.Entries(), s.Entries());

    KeyValueStore merged;
    // Merging an empty store changes no entry and so leaves the target clean.
    merged.Add(KeyValueStore());  // merging nothing
    EXPECT_FALSE(merged.IsDirty());
    merged.Add(s);
    EXPECT_TRUE(merged.IsDirty());
    EXPECT_EQ(merged.Entries(), s.Entries());

    KeyValueStore cleared;
    // Clear marks the store dirty even when it had nothing to remove.
    cleared.Clear();
    EXPECT_TRUE(cleared.IsDirty());
}

// Save(nullptr) writes to the file the store was loaded from.
TEST(KeyValueStore, SaveStampsUpdatedTimeOnlyAfterAChange) {
    TempDir dir;
    std::string path = dir.write("attr", "A=1\nUPDATED_TIME=long ago\n");
    KeyValueStore s(path.c_str());
    // Adding the same text does not mark the store dirty, so the next Save leaves the file,
    // including its old UPDATED_TIME, as it was.
    s.Add("A", 1);  // same text
    s.Save(nullptr);
    EXPECT_EQ(TempDir::read(path), "A=1\nUPDATED_TIME=long ago\n");

    s.Add("A", 2);
    // After a real change, Save stamps a fresh UPDATED_TIME, clears the dirty flag and writes
    // exactly the sorted entries.
    s.Save(nullptr);
    EXPECT_FALSE(s.IsDirty());
    std::string updated = s.GetString("UPDATED_TIME", nullptr);
    EXPECT_TRUE(isTimeText(updated)) << updated;
    EXPECT_EQ(TempDir::read(path), "A=2\nUPDATED_TIME=" + updated + "\n");
}

TEST(KeyValueStore, SaveWritesSortedLinesAndEmptyValues) {
    TempDir dir;
    std::string path = dir.write("attr", "LATEST_DOWNLOAD=12.bird\n# note\n\nlower=1\nLAST_TRANSFER_DATE=d\n");
    KeyValueStore s(path.c_str());
    // GetInt takes the leading digits of "12.bird", and the lookup of ABSENT leaves an empty entry
    // behind.
    EXPECT_EQ(s.GetInt("LATEST_DOWNLOAD", 0), 12);
    EXPECT_EQ(s.GetInt("ABSENT", 7), 7);
    s.Save(nullptr);
    // The saved text drops the comment and blank lines, writes ABSENT as "ABSENT=", and orders
    // keys bytewise, so uppercase keys come before "lower".
    EXPECT_EQ(TempDir::read(path), "ABSENT=\nLAST_TRANSFER_DATE=d\nLATEST_DOWNLOAD=12.bird\nlower=1\n");
}

TEST(KeyValueStore, SaveWithoutAnyNameUsesTheWorkingFolder) {
    TempDir dir;
    LogCapture log(DEBUG_Attributes);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The working folder is process-wide, so it is restored right after Save, before any check can
    // end the test early.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    KeyValueStore s;
    s.Add("K", "v");
    s.Save(nullptr);
    ASSERT_EQ(chdir(old), 0);

    EXPECT_EQ(s.FileName(), ".settings");
    std::string text = TempDir::read(dir / ".settings");
    // rfind with position 0 tests for a prefix, because the stamped time that follows varies.
    EXPECT_EQ(text.rfind("K=v\nUPDATED_TIME=", 0), 0u) << text;
    EXPECT_NE(log.text().find("Attibutes: no filename given for attributes, using default:[.settings]\n"),
              std::string::npos);
}

TEST(KeyValueStore, FailedSaveKeepsTheOldFileAndTheMemory) {
    TempDir dir;
    const std::string original = "A=1\nB=2\n";
    std::string path = dir.write("attr", original);

    // Writes fail part way through: 4000 bytes of values against a 64-byte limit.
    int rc = RunWithFileSizeLimit(64, [&] {
        // Everything from here runs in the child, where writes fail beyond 64 bytes.
        KeyValueStore s(path.c_str());
        s.Add("BIG", std::string(4000, 'x'));
        s.Save(nullptr);
        // The child reports through its exit code: 0 when the failed save left the store dirty and
        // the 4000-byte value intact in memory.
        return s.IsDirty() && s.GetString("BIG", nullptr).size() == 4000 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    // The parent sees the old file byte for byte and no stray temporary name beside it.
    EXPECT_EQ(TempDir::read(path), original);
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"attr"});

    // A folder that cannot hold the file: logged, nothing changes.
    LogCapture log(DEBUG_Attributes);
    // A path below a regular file cannot be opened for writing, and errno 20 together with "Not a
    // directory" comes from that failed open.
    std::string blocked = path + "/inner";
    KeyValueStore s;
    s.Add("K", "v");
    EXPECT_FALSE(s.Save(blocked.c_str()));
    EXPECT_EQ(s.Error(), blocked + ": Not a directory");
    // A failed save leaves the memory as it was: still dirty, entry intact, and the blocking file
    // unchanged.
    EXPECT_TRUE(s.IsDirty());
    EXPECT_STREQ(s["K"], "v");
    EXPECT_NE(log.text().find("Attibutes: Error - cannot open attributes file for writting: '" + blocked + "' (20)\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(TempDir::read(path), original);
}

}  // namespace
