// Waking on the change of one named file in a folder.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "quillaro/platform/FileChangeWatch.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::platform {
namespace {

using namespace std::chrono_literals;

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

TEST(FileChangeWatch, WakesOnTheNamedFileOnly) {
    testing::TemporaryDirectory folder;
    FileChangeWatch watch(folder.path(), "DevToolsActivePort");
    ASSERT_TRUE(watch.isWatching());

    // Other entries of the folder do not wake the waiter.
    writeFile(folder.path() / "Local State", "{}");
    EXPECT_FALSE(watch.waitForChange(50ms));

    // A change made before the wait still counts.
    writeFile(folder.path() / "DevToolsActivePort", "9222\n");
    EXPECT_TRUE(watch.waitForChange(30s));

    // A file written elsewhere and renamed into place, while the waiter waits.
    std::thread writer([&] {
        std::this_thread::sleep_for(20ms);
        writeFile(folder.path() / "port.tmp", "9222\n/devtools/browser/x\n");
        std::filesystem::rename(folder.path() / "port.tmp", folder.path() / "DevToolsActivePort");
    });
    const bool woke = watch.waitForChange(30s);
    writer.join();
    EXPECT_TRUE(woke);
}

TEST(FileChangeWatch, AFolderThatCannotBeWatchedOnlySleeps) {
    testing::TemporaryDirectory folder;
    FileChangeWatch watch(folder.path() / "missing", "DevToolsActivePort");
    EXPECT_FALSE(watch.isWatching());
    EXPECT_FALSE(watch.waitForChange(10ms));
}

}  // namespace
}  // namespace quillaro::platform
