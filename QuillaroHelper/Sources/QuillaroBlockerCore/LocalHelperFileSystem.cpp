/*
 * Implements the file-system service with path-based system calls, each failure becoming a
 * std::system_error that names the path. Reads are capped by maximumFileSize. readFile follows
 * links but accepts only a regular file. readRegularFileWithoutFollowing hands off to the support
 * reader and maps links, missing and non-regular entries to an empty result. The local Descriptor
 * wrapper closes what it holds on every exit, including a throw. Descriptor-relative work goes
 * through LocalHelperDirectory.
 */
#include "QuillaroBlockerCore/LocalHelperFileSystem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "QuillaroBlockerCore/LocalHelperDirectory.hpp"
#include "quillaro/support/AtomicFile.hpp"

namespace quillaro::helper {

namespace {

// Files the helper reads are small; this only bounds memory for a hostile one.
constexpr std::size_t maximumFileSize = 64 * 1024 * 1024;

[[noreturn]] void throwError(int errorNumber, const std::string& what,
                             const std::filesystem::path& path) {
    throw std::system_error(errorNumber, std::generic_category(),
                            what + " \"" + path.string() + "\"");
}

// Owns one descriptor and closes it when the scope ends; a negative value is held but never
// closed.
class Descriptor {
  public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return descriptor_; }

  private:
    int descriptor_;
};

}  // namespace

HelperFileType LocalHelperFileSystem::entryType(const std::filesystem::path& path) const {
    struct stat info {};
    // lstat reports a link as a link. ENOENT or ENOTDIR along the path mean nothing is there.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return HelperFileType::none;
        throwError(errno, "Could not inspect", path);
    }
    if (S_ISREG(info.st_mode)) return HelperFileType::regularFile;
    if (S_ISDIR(info.st_mode)) return HelperFileType::directory;
    if (S_ISLNK(info.st_mode)) return HelperFileType::symbolicLink;
    return HelperFileType::other;
}

std::string LocalHelperFileSystem::readFile(const std::filesystem::path& path) const {
    // O_NONBLOCK: a FIFO planted at the path cannot stall the helper.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) throwError(errno, "Could not open", path);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throwError(errno, "Could not inspect", path);
    // The checks use the descriptor actually read, after open followed any links: a folder gives
    // EISDIR, anything else not regular gives EINVAL.
    if (S_ISDIR(info.st_mode)) throwError(EISDIR, "Could not read", path);
    if (!S_ISREG(info.st_mode)) throwError(EINVAL, "Not a regular file:", path);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            throwError(errno, "Could not read", path);
        }
        if (count == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
        // Checked after each append, so memory reaches at most the limit plus one buffer before
        // EFBIG.
        if (bytes.size() > maximumFileSize) throwError(EFBIG, "Could not read", path);
    }
    return bytes;
}

std::optional<std::string> LocalHelperFileSystem::readRegularFileWithoutFollowing(
    const std::filesystem::path& path) const {
    auto result = support::readFileWithoutFollowing(path, maximumFileSize);
    // Missing entries, links and non-regular files give an empty result. A too-large file throws
    // EFBIG; a failure throws its errno, or EIO when none was recorded.
    switch (result.status) {
        case support::SafeReadStatus::ok:
            return std::move(result.bytes);
        case support::SafeReadStatus::notFound:
        case support::SafeReadStatus::symbolicLink:
        case support::SafeReadStatus::notRegularFile:
            return std::nullopt;
        case support::SafeReadStatus::tooLarge:
            throwError(EFBIG, "Could not read", path);
        case support::SafeReadStatus::failed:
            break;
    }
    throwError(result.errorNumber != 0 ? result.errorNumber : EIO, "Could not read", path);
}

void LocalHelperFileSystem::writeFileAtomically(const std::filesystem::path& path,
                                                std::string_view bytes, mode_t mode) {
    support::writeFileAtomically(path, bytes, mode);
}

void LocalHelperFileSystem::createDirectories(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) throwError(error.value(), "Could not create the folder", path);
    // create_directories accepts an existing folder only; anything else already failed above.
}

mode_t LocalHelperFileSystem::permissions(const std::filesystem::path& path) const {
    struct stat info {};
    // stat follows a link, so this is the mode of its target.
    if (::stat(path.c_str(), &info) != 0) throwError(errno, "Could not inspect", path);
    return info.st_mode & 07777;
}

void LocalHelperFileSystem::setPermissionsWithoutFollowing(const std::filesystem::path& path,
                                                           mode_t mode) {
    // Opening with O_NOFOLLOW fails with ELOOP on a link; the mode is then set on the very
    // entry that was opened, so a link swapped in meanwhile cannot redirect it.
    Descriptor entry(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
    if (entry.get() < 0) {
        const int errorNumber = errno;
        if (errorNumber == ELOOP) {
            throwError(ELOOP, "Refusing to change the mode through the symbolic link", path);
        }
        throwError(errorNumber, "Could not open", path);
    }
    if (::fchmod(entry.get(), mode) != 0) throwError(errno, "Could not set the mode of", path);
}

void LocalHelperFileSystem::removeFile(const std::filesystem::path& path) {
    // unlink removes a link itself, not its target.
    if (::unlink(path.c_str()) != 0) throwError(errno, "Could not remove", path);
}

void LocalHelperFileSystem::removeEmptyDirectory(const std::filesystem::path& path) {
    // rmdir fails while the folder still has entries.
    if (::rmdir(path.c_str()) != 0) throwError(errno, "Could not remove the folder", path);
}

void LocalHelperFileSystem::replaceByRename(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
    // rename replaces an existing `to` atomically within one file system; the message names both
    // paths.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int errorNumber = errno;
        throw std::system_error(
            errorNumber, std::generic_category(),
            "Could not move \"" + from.string() + "\" to \"" + to.string() + "\"");
    }
}

std::vector<std::string> LocalHelperFileSystem::listDirectory(
    const std::filesystem::path& path) const {
    // opendir follows a link at the path, unlike openDirectoryWithoutFollowing.
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) throwError(errno, "Could not list", path);
    return readEntryNamesAndClose(directory, path);
}

std::unique_ptr<HelperDirectory> LocalHelperFileSystem::openDirectoryWithoutFollowing(
    const std::filesystem::path& path) {
    return LocalHelperDirectory::open(path);
}

}  // namespace quillaro::helper
