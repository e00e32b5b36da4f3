/*
 * Tests for the file helpers that write atomically, create a file only if nothing exists there,
 * read without following links and remove one entry. The first group works by path and the second
 * works relative to a folder that is already open. Each test builds its case in its own
 * TemporaryDirectory, using symlinks, folders or a FIFO. It then checks both the outcome and what
 * is left in the folder. modeOf and entriesIn serve every test: the first reads permission bits,
 * and the second counts entries, so a leftover temporary file shows up as one entry too many.
 */
#include <fcntl.h>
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
// lstat reads the entry itself rather than a link target. Masking with 07777 keeps the permission,
// setuid, setgid and sticky bits and drops the type bits, so a regular file's 0100644 compares
// equal to 0644. EXPECT_EQ is used because an ASSERT macro cannot sit in a function that returns a
// value.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}
// The count is the distance from a directory_iterator to the end iterator. That iterator never
// yields "." or "..", so an empty folder counts 0.
size_t entriesIn(const fs::path& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
}
}  // namespace

TEST(AtomicFile, WritesContentWithTheRequestedModeWhateverTheUmask) {
    TemporaryDirectory dir;
    // A umask of 077 would turn an ordinary 0644 creation mode into 0600. Getting 0644 back shows
    // the helper sets the requested mode itself. The umask belongs to the whole process, so it is
    // restored right after the call.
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
    // state.json starts as a link to target. The write must replace the link entry, and target
    // must keep "precious".
    fs::create_symlink(dir / "target", dir / "state.json");
    writeFileAtomically(dir / "state.json", "new", 0600);
    EXPECT_EQ(readFile(dir / "target"), "precious");
    EXPECT_FALSE(fs::is_symlink(dir / "state.json"));
    EXPECT_EQ(readFile(dir / "state.json"), "new");
}

TEST(AtomicFile, FailureLeavesTheOldFileAndNoTemporaryBehind) {
    TemporaryDirectory dir;
    // A non-empty folder at the destination cannot be replaced by a file, so the write has to
    // fail. The folder is then the only entry left, which shows the temporary file was cleaned up.
    fs::create_directory(dir / "folder-in-the-way");
    dir.write("folder-in-the-way/child", "x");
    EXPECT_THROW(writeFileAtomically(dir / "folder-in-the-way", "x", 0644), std::system_error);
    EXPECT_EQ(entriesIn(dir.path()), 1u);
    // A destination whose parent folder does not exist also fails with std::system_error.
    EXPECT_THROW(writeFileAtomically(dir / "missing-folder" / "file", "x", 0644),
                 std::system_error);
}

TEST(AtomicFile, ExclusiveCreationRefusesAnythingAlreadyThere) {
    TemporaryDirectory dir;
    writeNewFileExclusively(dir / "request.tmp", "body", 0644);
    EXPECT_EQ(readFile(dir / "request.tmp"), "body");
    EXPECT_EQ(modeOf(dir / "request.tmp"), 0644u);
    // A second exclusive creation on an existing file must throw instead of overwriting "body".
    EXPECT_THROW(writeNewFileExclusively(dir / "request.tmp", "again", 0644), std::system_error);
    // This link dangles, because elsewhere does not exist. The check after the throw confirms that
    // the call did not create the target through the link.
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
    // A FIFO has no size to check, and the test expects it to be reported as notRegularFile, the
    // same as a folder.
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
        // The limit is 50 bytes, so the 100-byte file is tooLarge and the 5-byte one is ok. A
        // missing path gives notFound, not an exception.
        auto result = readFileWithoutFollowing(dir / c.name, 50);
        EXPECT_EQ(result.status, c.expected) << c.name;
    }
    auto result = readFileWithoutFollowing(dir / "regular", 50);
    EXPECT_EQ(result.bytes, "hello");
    // st_nlink of 1 shows that info holds the stat data of the file that was read.
    EXPECT_EQ(result.info.st_nlink, 1u);
}

TEST(RemoveEntry, RemovesOneEntryAndNeverAFolderTree) {
    TemporaryDirectory dir;
    dir.write("file", "x");
    dir.write("folder/child", "x");
    fs::create_symlink(dir / "folder", dir / "link");
    EXPECT_TRUE(removeEntry(dir / "file"));
    // A second removal of the same path returns false rather than throwing, so the result tells
    // whether an entry was actually there.
    EXPECT_FALSE(removeEntry(dir / "file"));
    // Removing the link must take away only the link, and folder/child must survive.
    EXPECT_TRUE(removeEntry(dir / "link"));
    EXPECT_TRUE(fs::exists(dir / "folder/child"));
    // A real folder is refused with an exception, and its contents stay, so the helper never
    // removes a tree.
    EXPECT_THROW(removeEntry(dir / "folder"), std::system_error);
    EXPECT_TRUE(fs::exists(dir / "folder/child"));
}

// ---- The forms relative to an opened folder ------------------------------------------------

namespace {
// A folder opened the way the helper opens the shared folder; closed when the test ends.
struct OpenFolder {
    // O_NOFOLLOW makes the open fail if the path itself is a symlink, and O_DIRECTORY makes it
    // fail on anything that is not a folder. On failure fd is -1, which the tests catch with
    // ASSERT_GE before using it.
    explicit OpenFolder(const fs::path& path)
        : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
    ~OpenFolder() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};
}  // namespace

TEST(AtomicFileAt, ActsOnTheOpenedFolderAfterItWasSwappedForALink) {
    TemporaryDirectory dir;
    fs::create_directories(dir / "shared");
    fs::create_directories(dir / "elsewhere");
    dir.write("shared/in.json", "mine");
    dir.write("elsewhere/in.json", "theirs");
    OpenFolder folder(dir / "shared");
    ASSERT_GE(folder.fd, 0);
    // Once the descriptor is open, the folder is moved away and a link named shared is put in its
    // place pointing at elsewhere. Every call made through folder.fd must still reach the moved
    // folder.
    fs::rename(dir / "shared", dir / "moved");
    fs::create_symlink(dir / "elsewhere", dir / "shared");

    const mode_t previous = ::umask(077);
    writeFileAtomicallyAt(folder.fd, "out.json", "{}\n", 0644);
    ::umask(previous);
    EXPECT_EQ(readFile(dir / "moved" / "out.json"), "{}\n");
    EXPECT_EQ(modeOf(dir / "moved" / "out.json"), 0644u);
    // Two entries are expected, in.json and the new out.json.
    EXPECT_EQ(entriesIn(dir / "moved"), 2u) << "no temporary file may be left behind";
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "out.json"));

    const SafeReadResult read = readFileWithoutFollowingAt(folder.fd, "in.json", 1024);
    EXPECT_EQ(read.status, SafeReadStatus::ok);
    EXPECT_EQ(read.bytes, "mine");
}

TEST(AtomicFileAt, KeepsToOneNameInsideTheFolder) {
    TemporaryDirectory dir;
    fs::create_directories(dir / "shared" / "sub");
    dir.write("outside.json", "keep");
    dir.write("shared/sub/inner.json", "inner");
    fs::create_symlink(dir / "outside.json", dir / "shared" / "link.json");
    OpenFolder folder(dir / "shared");
    ASSERT_GE(folder.fd, 0);

    // The empty name, "." and ".." do not name a file in the folder, and the other two contain a
    // slash. Both the write and the read must reject every one of them with EINVAL.
    for (const std::string name : {"", ".", "..", "../outside.json", "sub/inner.json"}) {
        try {
            writeFileAtomicallyAt(folder.fd, name, "x", 0644);
            ADD_FAILURE() << "wrote \"" << name << "\"";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), EINVAL) << name;
        }
        const SafeReadResult read = readFileWithoutFollowingAt(folder.fd, name, 1024);
        EXPECT_EQ(read.status, SafeReadStatus::failed) << name;
        EXPECT_EQ(read.errorNumber, EINVAL) << name;
    }
    // Inside the folder, a link gives symbolicLink, a missing name gives notFound and a subfolder
    // gives notRegularFile, the same as the path-based read.
    EXPECT_EQ(readFileWithoutFollowingAt(folder.fd, "link.json", 1024).status,
              SafeReadStatus::symbolicLink);
    EXPECT_EQ(readFileWithoutFollowingAt(folder.fd, "missing.json", 1024).status,
              SafeReadStatus::notFound);
    EXPECT_EQ(readFileWithoutFollowingAt(folder.fd, "sub", 1024).status,
              SafeReadStatus::notRegularFile);

    // Writing to link.json replaces the link itself, so outside.json, where the link pointed,
    // keeps "keep".
    writeFileAtomicallyAt(folder.fd, "link.json", "new", 0600);  // the link is replaced
    EXPECT_FALSE(fs::is_symlink(dir / "shared" / "link.json"));
    EXPECT_EQ(readFile(dir / "outside.json"), "keep");
}
