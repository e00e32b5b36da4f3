/*
 * Tests JsonFileUserDefaults, a key/value store kept as one JSON file, against the real file
 * system. The tests cover file and folder permissions, changes made by another instance becoming
 * visible, corrupt content being moved aside to a ".corrupt" file, a symlink at the path being
 * replaced, concurrent writers, and failed writes retried by synchronize. Each test works in its
 * own TemporaryDirectory, and modeOf checks permission bits.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "quillaro/platform/UserDefaults.hpp"
#include "quillaro/support/AtomicFile.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::platform {
namespace {

// lstat reports the link itself when the path is a symlink, not its target; masking with 07777
// keeps the permission, setuid, setgid and sticky bits and drops the file-type bits. A failing
// lstat is flagged by EXPECT_EQ but still returns the zeroed mode.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(JsonFileUserDefaultsTest, KeepsValuesAcrossInstancesInAPrivateFile) {
    testing::TemporaryDirectory folder("quillaro-defaults");
    // Neither subfolder exists yet; the store is expected to create them, and the check on the
    // parent's mode expects 0700.
    auto path = folder / "config" / "Quillaro" / "at.vorn.quillaro.json";
    {
        JsonFileUserDefaults defaults(path);
        EXPECT_FALSE(defaults.objectForKey("QuillaroActiveSession"));
        defaults.setObject("QuillaroActiveSession",
                           {{"id", "s1"}, {"endsAt", "2030-01-01T00:00:00Z"}});
        defaults.setObject("QuillaroOnboarding", {{"completed", true}});
        defaults.setObject("gone", 1);
        defaults.removeObjectForKey("gone");
        EXPECT_TRUE(defaults.synchronize());
    }
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(modeOf(path.parent_path()), 0700);
    JsonFileUserDefaults reread(path);
    auto session = reread.objectForKey("QuillaroActiveSession");
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)["id"], "s1");
    EXPECT_EQ((*reread.objectForKey("QuillaroOnboarding"))["completed"], true);
    EXPECT_FALSE(reread.objectForKey("gone"));
}

// The two instances share only the path and never call synchronize, so each lookup must see what
// the other instance last wrote to the file.
TEST(JsonFileUserDefaultsTest, SeesChangesAnotherWriterMade) {
    testing::TemporaryDirectory folder("quillaro-defaults");
    auto path = folder / "defaults.json";
    JsonFileUserDefaults first(path);
    JsonFileUserDefaults second(path);
    EXPECT_FALSE(first.objectForKey("k"));
    second.setObject("k", "from second");
    EXPECT_EQ(*first.objectForKey("k"), "from second");
    first.setObject("other", 1);
    EXPECT_EQ(*second.objectForKey("k"), "from second");
    EXPECT_EQ(*second.objectForKey("other"), 1);
    // After the file is deleted, first no longer finds "k", so lookups are answered from the file
    // rather than from values held in memory.
    std::filesystem::remove(path);
    EXPECT_FALSE(first.objectForKey("k"));
}

// Unparseable content reads as empty; the next write copies the old bytes to the path plus
// ".corrupt" and writes the new document in its place.
TEST(JsonFileUserDefaultsTest, ACorruptDocumentIsSetAsideNotLost) {
    testing::TemporaryDirectory folder("quillaro-defaults");
    auto path = folder.write("defaults.json", "{ not json");
    JsonFileUserDefaults defaults(path);
    EXPECT_FALSE(defaults.objectForKey("anything"));
    defaults.setObject("key", "value");
    auto aside = path;
    aside += ".corrupt";
    EXPECT_EQ(testing::readFile(aside), "{ not json");
    EXPECT_EQ((*JsonFileUserDefaults(path).objectForKey("key")), "value");
}

TEST(JsonFileUserDefaultsTest, ACorruptDocumentThatIsGoneOrReplacedDoesNotBlockWrites) {
    testing::TemporaryDirectory folder("quillaro-defaults");
    auto aside = folder / "defaults.json.corrupt";
    {
        // Removed by someone else after it was read: later writes still land.
        auto path = folder.write("defaults.json", "{ not json");
        JsonFileUserDefaults defaults(path);
        EXPECT_FALSE(defaults.objectForKey("anything"));
        std::filesystem::remove(path);
        defaults.setObject("key", "value");
        EXPECT_TRUE(defaults.synchronize());
        EXPECT_EQ(*JsonFileUserDefaults(path).objectForKey("key"), "value");
        EXPECT_FALSE(std::filesystem::exists(aside));
    }
    {
        // Replaced by a sound document: that one is read and kept in place, not set aside.
        auto path = folder.write("defaults.json", "[1, 2]");
        JsonFileUserDefaults defaults(path);
        EXPECT_FALSE(defaults.objectForKey("anything"));
        support::writeFileAtomically(path, R"({"other": 2})", 0600);
        defaults.setObject("key", "value");
        JsonFileUserDefaults reread(path);
        EXPECT_EQ(*reread.objectForKey("other"), 2);
        EXPECT_EQ(*reread.objectForKey("key"), "value");
        EXPECT_FALSE(std::filesystem::exists(aside));
    }
}

TEST(JsonFileUserDefaultsTest, ALinkAtThePathIsReplacedNeverFollowed) {
    testing::TemporaryDirectory folder("quillaro-defaults");
    auto target = folder.write("target.txt", "precious");
    auto path = folder / "defaults.json";
    // The link points at a file whose contents must survive; after the write the path must be a
    // regular 0600 file.
    std::filesystem::create_symlink(target, path);
    JsonFileUserDefaults defaults(path);
    EXPECT_FALSE(defaults.objectForKey("x"));
    defaults.setObject("x", 1);
    EXPECT_EQ(testing::readFile(target), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(modeOf(path), 0600);
}

TEST(JsonFileUserDefaultsTest, ConcurrentWritersLoseNothing) {
    testing::TemporaryDirectory folder("quillaro-defaults");
    auto path = folder / "defaults.json";
    JsonFileUserDefaults defaults(path);
    std::vector<std::thread> threads;
    // Eight threads each write 25 keys, 200 in all; re-reading every key afterwards shows that no
    // writer's update overwrote another's.
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&, thread] {
            for (int index = 0; index < 25; ++index) {
                auto key = "k" + std::to_string(thread) + "-" + std::to_string(index);
                defaults.setObject(key, index);
                EXPECT_EQ(*defaults.objectForKey(key), index);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    JsonFileUserDefaults reread(path);
    for (int thread = 0; thread < 8; ++thread) {
        for (int index = 0; index < 25; ++index) {
            auto value =
                reread.objectForKey("k" + std::to_string(thread) + "-" + std::to_string(index));
            ASSERT_TRUE(value);
            EXPECT_EQ(*value, index);
        }
    }
}

TEST(JsonFileUserDefaultsTest, AFailedWriteIsRetriedBySynchronize) {
    testing::TemporaryDirectory folder("quillaro-defaults");
    // The parent "folder" is a file at first, so the write fails.
    auto blocker = folder.write("blocked", "file");
    // blocker is a regular file, so the parent directory of defaults.json cannot be created and
    // the first write fails.
    JsonFileUserDefaults defaults(blocker / "defaults.json");
    defaults.setObject("key", "value");
    // The value is still returned from memory even though it never reached disk.
    EXPECT_EQ(*defaults.objectForKey("key"), "value");
    EXPECT_FALSE(defaults.synchronize());
    std::filesystem::remove(blocker);
    // With the blocking file gone, synchronize retries the pending write and succeeds, which a
    // fresh instance then confirms.
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(*JsonFileUserDefaults(blocker / "defaults.json").objectForKey("key"), "value");
}

}  // namespace
}  // namespace quillaro::platform
