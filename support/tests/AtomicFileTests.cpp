#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "quillaro/support/AtomicFile.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace fs = std::filesystem;
using namespace quillaro::support;
using quillaro::testing::readFile;
using quillaro::testing::TemporaryDirectory;

namespace {
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}
size_t entriesIn(const fs::path& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
}
}  // namespace

TEST(AtomicFile, WritesContentWithTheRequestedModeWhateverTheUmask) {
    TemporaryDirectory dir;
    mode_t previous = ::umask(077);
    writeFileAtomically(dir / "readable.json", "{}\n", 0644);
    ::umask(previous);
    EXPECT_EQ(readFile(dir / "readable.json"), "{}\n");
    EXPECT_EQ(modeOf(dir / "readable.json"), 0644u);
    EXPECT_EQ(entriesIn(dir.path()), 1u) << "no temporary file may be left behind";
}

TEST(AtomicFile, ReplacesALinkInsteadOfWritingThroughIt) {
    TemporaryDirectory dir;
    dir.write("target", "precious");
    fs::create_symlink(dir / "target", dir / "state.json");
    writeFileAtomically(dir / "state.json", "new", 0600);
    EXPECT_EQ(readFile(dir / "target"), "precious");
    EXPECT_FALSE(fs::is_symlink(dir / "state.json"));
    EXPECT_EQ(readFile(dir / "state.json"), "new");
}

TEST(AtomicFile, FailureLeavesTheOldFileAndNoTemporaryBehind) {
    TemporaryDirectory dir;
    fs::create_directory(dir / "folder-in-the-way");
    dir.write("folder-in-the-way/child", "x");
    EXPECT_THROW(writeFileAtomically(dir / "folder-in-the-way", "x", 0644), std::system_error);
    EXPECT_EQ(entriesIn(dir.path()), 1u);
    EXPECT_THROW(writeFileAtomically(dir / "missing-folder" / "file", "x", 0644),
                 std::system_error);
}

TEST(AtomicFile, ExclusiveCreationRefusesAnythingAlreadyThere) {
    TemporaryDirectory dir;
    writeNewFileExclusively(dir / "request.tmp", "body", 0644);
    EXPECT_EQ(readFile(dir / "request.tmp"), "body");
    EXPECT_EQ(modeOf(dir / "request.tmp"), 0644u);
    EXPECT_THROW(writeNewFileExclusively(dir / "request.tmp", "again", 0644), std::system_error);
    fs::create_symlink(dir / "elsewhere", dir / "link.tmp");
    EXPECT_THROW(writeNewFileExclusively(dir / "link.tmp", "x", 0644), std::system_error);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(SafeRead, ClassifiesWhatStandsAtThePath) {
    TemporaryDirectory dir;
    dir.write("regular", "hello");
    dir.write("big", std::string(100, 'x'));
    fs::create_symlink(dir / "regular", dir / "link");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct Case {
        const char* name;
        SafeReadStatus expected;
    } cases[] = {
        {"regular", SafeReadStatus::ok},          {"big", SafeReadStatus::tooLarge},
        {"link", SafeReadStatus::symbolicLink},   {"folder", SafeReadStatus::notRegularFile},
        {"fifo", SafeReadStatus::notRegularFile}, {"absent", SafeReadStatus::notFound},
    };
    for (const auto& c : cases) {
        auto result = readFileWithoutFollowing(dir / c.name, 50);
        EXPECT_EQ(result.status, c.expected) << c.name;
    }
    auto result = readFileWithoutFollowing(dir / "regular", 50);
    EXPECT_EQ(result.bytes, "hello");
    EXPECT_EQ(result.info.st_nlink, 1u);
}

TEST(RemoveEntry, RemovesOneEntryAndNeverAFolderTree) {
    TemporaryDirectory dir;
    dir.write("file", "x");
    dir.write("folder/child", "x");
    fs::create_symlink(dir / "folder", dir / "link");
    EXPECT_TRUE(removeEntry(dir / "file"));
    EXPECT_FALSE(removeEntry(dir / "file"));
    EXPECT_TRUE(removeEntry(dir / "link"));
    EXPECT_TRUE(fs::exists(dir / "folder/child"));
    EXPECT_THROW(removeEntry(dir / "folder"), std::system_error);
    EXPECT_TRUE(fs::exists(dir / "folder/child"));
}
