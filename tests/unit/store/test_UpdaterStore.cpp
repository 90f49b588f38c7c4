/*
 * Tests BuildPath and UpdaterStore: creating the store folder, adding and finding device folders
 * named by an eight-digit uppercase hex serial, listing the entries of a device folder, writing
 * files whole or not at all, and reading bird files. Throwing calls are checked with
 * expectRuntimeError for their exact message, and the Open and Try forms are checked to return
 * that same text as a failure value instead of throwing. Each fixture test gets a fresh TempDir
 * with root below it, and the store constructor creates root. Partial writes are forced in a child
 * process through RunWithFileSizeLimit, and a FIFO put in place of .settings acts as an attribute
 * file that cannot be read.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/BuildPath.h"
#include "store/UpdaterStore.h"
#include "tests/unit/files/TempDir.h"
#include "tests/unit/store/StoreTestSupport.h"

namespace {

// Same helper as in the KeyValueStore tests: sorted names, hidden ones included, so folder
// contents can be compared exactly.
std::vector<std::string> listNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Expects fn to throw std::runtime_error with exactly text.
template <typename Fn>
void expectRuntimeError(Fn fn, const std::string& text) {
    // An exception of any other type propagates out and fails the test by itself.
    try {
        fn();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// BuildPath accepts a mix of C strings and std::string, puts one "/" between consecutive parts and
// stops at the first null.
TEST(BuildPath, JoinsWithOneSeparatorPerPart) {
    std::string b = "b";
    EXPECT_EQ(BuildPath("a", "b", "c", nullptr), "a/b/c");
    EXPECT_EQ(BuildPath("a", b, "c"), "a/b/c");  // the closing null is optional
    EXPECT_EQ(BuildPath("a/", "b"), "a//b");     // never merges separators
    EXPECT_EQ(BuildPath("a", nullptr, "ignored"), "a");
    EXPECT_EQ(BuildPath("only"), "only");
    // 5000 characters, one separator and "y" give 5002, so long parts are not cut short.
    EXPECT_EQ(BuildPath(std::string(5000, 'x'), "y").size(), 5002u);
}

// dir is declared before root, so it already exists when root is built from it.
class UpdaterStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string root = dir / "store";
};

TEST_F(UpdaterStoreTest, CreatesMissingLevelsAndRefusesAFile) {
    // The umask is set so the expected 0755 does not depend on the environment, and it is restored
    // because it is process-wide.
    mode_t old = umask(022);
    std::string deep = dir / "home/.dunvessa/updater";
    { UpdaterStore store(deep); }
    umask(old);
    for (const char* level : {"home", "home/.dunvessa", "home/.dunvessa/updater"}) {
        struct stat st;
        ASSERT_EQ(stat((dir / level).c_str(), &st), 0) << level;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0755u) << level;
    }
    // BasePath returns the path exactly as given.
    EXPECT_STREQ(UpdaterStore(deep.c_str()).BasePath(), deep.c_str());

    std::string file = dir.write("plain", "x");
    expectRuntimeError([&] { UpdaterStore s(file); }, "UpdaterStore: " + file + " exists and is a file");
    // Creating a folder below a regular file fails, and the message carries qErrPermission as its
    // error number.
    expectRuntimeError([&] { UpdaterStore s(file + "/below"); },
                       "UpdaterStore: Could not create directory " + file + "/below error " +
                           std::to_string(qErrPermission));
}

TEST_F(UpdaterStoreTest, AddDeviceMakesTheFolderWithItsAttributes) {
    UpdaterStore store(root);
    // 0x1A2B becomes the folder name "00001A2B"; the item's path is the store root and its name is
    // that folder.
    UpdaterStoreItem item = store.AddDevice(0x1A2Bu);
    EXPECT_EQ(item.path, root);
    EXPECT_EQ(item.name, "00001A2B");
    EXPECT_EQ(item.type, STORE_ITEM_FOLDER);
    EXPECT_TRUE(item.IsValid());
    // The new folder holds only .settings, with the two time entries, and the item's attributes
    // match what is on disk.
    EXPECT_EQ(listNames(root + "/00001A2B"), std::vector<std::string>{".settings"});
    KeyValueStore settings((root + "/00001A2B/.settings").c_str());
    EXPECT_EQ(settings.Entries().size(), 2u);
    EXPECT_EQ(item.attributes.Entries(), settings.Entries());

    // Adding again keeps what the folder holds.
    item.attributes.Add("LATEST_DOWNLOAD", "42.bird");
    item.attributes.Save(nullptr);
    // A second AddDevice loads the existing folder rather than resetting it, and GetInt reads 42
    // from "42.bird".
    EXPECT_EQ(store.AddDevice(0x1A2Bu).attributes.GetInt("LATEST_DOWNLOAD", 0), 42);

    // The string form refuses names that would leave the store root.
    EXPECT_THROW(store.AddDevice("../escape"), std::runtime_error);
    EXPECT_THROW(store.AddDevice(".."), std::runtime_error);
    EXPECT_FALSE(UpdaterStoreItem().IsValid());
    EXPECT_EQ(UpdaterStoreItem().type, STORE_ITEM_NONE);
}

TEST_F(UpdaterStoreTest, FindDeviceFillsTheItemOnlyOnAMatch) {
    UpdaterStore store(root);
    store.AddDevice(0x40F5849Au);
    // The capture starts after AddDevice, so only FindDevice's lines are collected.
    LogCapture log(DEBUG_Updater);

    UpdaterStoreItem item;
    item.name = "untouched";
    // A miss leaves the caller's item exactly as it was.
    EXPECT_FALSE(store.FindDevice(0x1234u, &item));
    EXPECT_EQ(item.name, "untouched");
    EXPECT_TRUE(item.path.empty());

    item.attributes.Add("STALE", "from before");
    // A hit replaces the attributes wholesale: the STALE entry is gone and the folder's own stamps
    // are loaded.
    EXPECT_TRUE(store.FindDevice(0x40F5849Au, &item));
    EXPECT_EQ(item.path, root);
    EXPECT_EQ(item.name, "40F5849A");
    EXPECT_EQ(item.type, STORE_ITEM_FOLDER);
    EXPECT_EQ(item.attributes["STALE"], nullptr);
    EXPECT_NE(item.attributes["CREATED_TIME"], nullptr);
    // Only the whole name matches, and a null item is allowed when only the answer is wanted.
    EXPECT_FALSE(store.FindDevice("F5849", nullptr));  // a part of the name is no match

    std::string text = log.text();
    EXPECT_NE(text.find("UpdaterStore: FindDevice Not Found 00001234.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("UpdaterStore: FindDevice Found 40F5849A.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("_find_item([" + root + "/40F5849A], 1, "), std::string::npos) << text;
    EXPECT_NE(text.find("searching for 40F5849A\n"), std::string::npos) << text;

    // The root is removed after the store was built, so FindDevice must answer false instead of
    // throwing.
    UpdaterStore missingRootLater(dir / "gone");
    std::filesystem::remove_all(dir / "gone");
    EXPECT_FALSE(missingRootLater.FindDevice(0x40F5849Au, nullptr));
}

TEST_F(UpdaterStoreTest, DeviceFolderIsTheWholeSerialNumberInEitherCase) {
    const struct {
        std::vector<std::string> folders;
        // Look-alike names never match; a lowercase folder is taken when it is the only one, and
        // with several case variants the exact uppercase one is taken.
        std::string expected;  // the folder FindDevice and AddDevice take; empty: none found
    } cases[] = {
        {{"old-40F5849A", "40F5849A.bak", "x40F5849Ax"}, ""},
        {{"40f5849a"}, "40f5849a"},
        {{"40f5849a", "40F5849A", "40F5849a"}, "40F5849A"},
    };
    for (const auto& c : cases) {
        TempDir here;
        std::string base = here / "store";
        for (const auto& f : c.folders) std::filesystem::create_directories(base + "/" + f);
        UpdaterStore store(base);
        UpdaterStoreItem item;
        EXPECT_EQ(store.FindDevice(0x40F5849Au, &item), !c.expected.empty());
        EXPECT_EQ(item.name, c.expected);
        UpdaterStoreItem added = store.AddDevice(0x40F5849Au);
        // AddDevice reuses whatever folder FindDevice would take, and makes the uppercase name
        // only when none was found.
        EXPECT_EQ(added.name, c.expected.empty() ? "40F5849A" : c.expected);
        // Look-alikes stay as they were: no attribute file appears in them.
        for (const auto& f : c.folders) {
            if (f != added.name) {
                EXPECT_FALSE(std::filesystem::exists(base + "/" + f + "/.settings")) << f;
            }
        }
    }
}

// The stale temporary bird file and the stale temporary .settings file are removed when FindDevice
// opens the folder, while the locked one and the unrelated ".notes.tmp-keep" are kept.
TEST_F(UpdaterStoreTest, OpeningADeviceFolderSweepsStaleTemporaryFiles) {
    UpdaterStore store(root);
    store.AddDevice(0x40F5849Au);
    std::string folder = root + "/40F5849A";
    std::string stale = dir.write("store/40F5849A/.1300.bird.tmp-Ab3xYz", "half");
    std::string staleSettings = dir.write("store/40F5849A/..settings.tmp-q1W2e3", "A=");
    std::string busy = dir.write("store/40F5849A/.1301.bird.tmp-Zz9Zz9", "being written");
    std::string other = dir.write("store/40F5849A/.notes.tmp-keep", "not ours");
    // The lock is held until after FindDevice, and close releases it.
    int fd = open(busy.c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);  // a live writer holds its lock
    UpdaterStoreItem item;
    ASSERT_TRUE(store.FindDevice(0x40F5849Au, &item));
    close(fd);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_FALSE(std::filesystem::exists(staleSettings));
    EXPECT_TRUE(std::filesystem::exists(busy));
    EXPECT_TRUE(std::filesystem::exists(other));
}

// A FIFO as .settings must produce an error with the path and reason, not a blocked read, both for
// FindDevice and for FindLocalBuilds.
TEST_F(UpdaterStoreTest, UnreadableAttributeFileIsAnErrorNotAHang) {
    UpdaterStore store(root);
    std::filesystem::create_directories(root + "/40F5849A");
    ASSERT_EQ(mkfifo((root + "/40F5849A/.settings").c_str(), 0600), 0);
    UpdaterStoreItem item;
    expectRuntimeError([&] { store.FindDevice(0x40F5849Au, &item); },
                       "Cannot read the attribute file " + root + "/40F5849A/.settings: not a regular file");
    std::vector<UpdaterStoreItem> items;
    EXPECT_THROW(store.FindLocalBuilds(0x40F5849Au, items), std::runtime_error);
}

// The forms the updater uses report what the throwing ones throw, as a
// Failure, and let no exception out.
TEST_F(UpdaterStoreTest, NonThrowingFormsCarryTheSameText) {
    // The path is made a regular file so that Open meets the same refusal as the throwing
    // constructor.
    const std::string file = dir / "plain";
    { std::ofstream(file) << "x"; }
    auto opened = UpdaterStore::Open(file);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.failure().message, "UpdaterStore: " + file + " exists and is a file");
    EXPECT_FALSE(UpdaterStore::Open("").ok());

    auto store = UpdaterStore::Open(root);
    ASSERT_TRUE(store.ok());
    auto added = (*store)->TryAddDevice(0x40F5849Au);
    ASSERT_TRUE(added.ok());
    EXPECT_EQ(added->name, "40F5849A");
    // A missing bird file fails with the same "Invalid bird" text that ReadBirdFile throws.
    auto missing = added->TryReadBirdFile("7.bird");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.failure().message, "Invalid bird " + root + "/40F5849A/7.bird");
    // A text file passed to BirdFile::Open fails with the load message rather than the "Invalid
    // bird" one.
    EXPECT_EQ(BirdFile::Open(root + "/40F5849A/.settings").failure().message, "Failed to load bird data");

    UpdaterStoreItem item;
    // TryFindDevice returns a value holding a bool, so a miss is success with false, not a
    // failure.
    auto found = (*store)->TryFindDevice(0x40F5849Au, &item);
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(*found);
    EXPECT_EQ(item.name, "40F5849A");
    found = (*store)->TryFindDevice(0x1234u, &item);
    ASSERT_TRUE(found.ok());
    EXPECT_FALSE(*found);

    // With .settings swapped for a FIFO, all three Try forms return the unreadable-file text as
    // their failure.
    ASSERT_EQ(unlink((root + "/40F5849A/.settings").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/40F5849A/.settings").c_str(), 0600), 0);
    const std::string unreadable = "Cannot read the attribute file " + root + "/40F5849A/.settings: not a regular file";
    found = (*store)->TryFindDevice(0x40F5849Au, &item);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.failure().message, unreadable);
    auto builds = (*store)->TryFindLocalBuilds(0x40F5849Au);
    ASSERT_FALSE(builds.ok());
    EXPECT_EQ(builds.failure().message, unreadable);
    auto again = (*store)->TryAddDevice(0x40F5849Au);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.failure().message, unreadable);
}

TEST_F(UpdaterStoreTest, FindLocalBuildsListsVisibleEntriesOnly) {
    UpdaterStore store(root);
    UpdaterStoreItem device = store.AddDevice(0x40F5849Au);
    // WriteFile returns qErrNone on success, and a later check reads the written bird file back.
    ASSERT_EQ(device.WriteFile("1001.bird", reinterpret_cast<const unsigned char*>("x"), 1), qErrNone);
    ASSERT_EQ(device.WriteFile(".hidden", reinterpret_cast<const unsigned char*>("x"), 1), qErrNone);
    ASSERT_EQ(device.WriteFile("notes.txt", reinterpret_cast<const unsigned char*>("x"), 1), qErrNone);
    std::filesystem::create_directory(root + "/40F5849A/sub");

    std::vector<UpdaterStoreItem> items(1);  // what was there stays
    // Found entries are appended, hidden names such as ".hidden" are left out, and a subfolder is
    // listed as a folder item.
    EXPECT_TRUE(store.FindLocalBuilds(0x40F5849Au, items));
    ASSERT_EQ(items.size(), 4u);
    std::map<std::string, store_item_t> found;
    // Index 0 is the item that was already there, so only the appended ones are checked.
    for (size_t i = 1; i < items.size(); ++i) {
        EXPECT_EQ(items[i].path, root + "/40F5849A");
        found[items[i].name] = items[i].type;
    }
    EXPECT_EQ(found, (std::map<std::string, store_item_t>{
                         {"1001.bird", STORE_ITEM_FILE}, {"notes.txt", STORE_ITEM_FILE}, {"sub", STORE_ITEM_FOLDER}}));
    // A file item has no attribute file, and none is made inside it.
    for (const auto& item : items) {
        // The file item still carries a CREATED_TIME entry in memory, and the next check shows the
        // bird file was not turned into a folder.
        if (item.name == "1001.bird") {
            EXPECT_NE(item.attributes["CREATED_TIME"], nullptr);
        }
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(root + "/40F5849A/1001.bird"));

    std::vector<UpdaterStoreItem> none;
    // A device with no folder gives true and adds nothing.
    EXPECT_TRUE(store.FindLocalBuilds(0x1u, none));
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(device.FileExists("1001.bird"));
    EXPECT_FALSE(device.FileExists("1001"));  // the whole name or nothing
    EXPECT_FALSE(device.FileExists("001.bird"));
}

TEST_F(UpdaterStoreTest, WriteFileNeverLeavesAPartialFile) {
    UpdaterStore store(root);
    UpdaterStoreItem device = store.AddDevice(0xABCDu);
    std::string folder = root + "/0000ABCD";
    const unsigned char old[] = "old firmware";

    // Null data is refused with qErrNotFound before any file is made.
    EXPECT_EQ(device.WriteFile("7.bird", nullptr, 5), qErrNotFound);
    EXPECT_FALSE(std::filesystem::exists(folder + "/7.bird"));

    // sizeof counts the terminating NUL, so one is taken off to write only the text.
    ASSERT_EQ(device.WriteFile("7.bird", old, sizeof old - 1), qErrNone);
    EXPECT_EQ(TempDir::read(folder + "/7.bird"), "old firmware");

    // Writing fails part way through a large replacement.
    std::vector<unsigned char> big(100000, 0xA5);
    // In the child the 100000-byte write fails beyond 4096 bytes and must return qErrIO;
    // afterwards the parent finds the old content and no leftover temporary file.
    int rc = RunWithFileSizeLimit(4096, [&] { return device.WriteFile("7.bird", big.data(), big.size()) == qErrIO ? 0 : 1; });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(TempDir::read(folder + "/7.bird"), "old firmware");
    EXPECT_EQ(listNames(folder), (std::vector<std::string>{".settings", "7.bird"}));

    // Without the limit the same large write succeeds and replaces the file in full.
    ASSERT_EQ(device.WriteFile("7.bird", big.data(), big.size()), qErrNone);
    EXPECT_EQ(std::filesystem::file_size(folder + "/7.bird"), big.size());

    // An item whose folder does not exist gets qErrNotFound, and reason receives the full path
    // with the system's error text.
    UpdaterStoreItem gone(dir.path(), "nowhere", STORE_ITEM_FOLDER);
    std::string reason;
    EXPECT_EQ(gone.WriteFile("x.bird", old, 3, &reason), qErrNotFound);
    EXPECT_EQ(reason, dir.path() + "/nowhere/x.bird: No such file or directory");
}

TEST_F(UpdaterStoreTest, ReadBirdFileRejectsWhatIsNoBirdFile) {
    UpdaterStore store(root);
    UpdaterStoreItem device = store.AddDevice(0x1u);
    const unsigned char text[] = "not a firmware file";
    device.WriteFile("bad.bird", text, sizeof text - 1);
    std::string bad = root + "/00000001/bad.bird";
    // A file without a valid header and a missing file both fail with "Invalid bird" and the full
    // path.
    expectRuntimeError([&] { device.ReadBirdFile("bad.bird"); }, "Invalid bird " + bad);
    expectRuntimeError([&] { device.ReadBirdFile("missing.bird"); }, "Invalid bird " + root + "/00000001/missing.bird");

    // A right header over a broken body passes the quick check and fails the load.
    const unsigned char header[] = {'b', 'i', 'r', 'd', 1, 1, 0x78, 0x9c, 0, 0};
    device.WriteFile("broken.bird", header, sizeof header);
    // The header passes the quick check, so the failure comes later, from loading the data, with
    // its own message.
    expectRuntimeError([&] { device.ReadBirdFile("broken.bird"); }, "Failed to load bird data");
}

}  // namespace
