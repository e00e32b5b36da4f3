/*
 * Writes and reads files without following a symbolic link at the final name. An atomic
 * replacement writes the bytes to a randomly named hidden file, created exclusively in the
 * target's folder. It then applies owner, mode and an optional fsync, renames the file over the
 * target, and removes the temporary file if any step fails. Reads open with O_NOFOLLOW, check the
 * opened file's type and size through its descriptor, and return a SafeReadStatus instead of
 * throwing. The ...At variants take a directory descriptor and accept only a single name
 * component.
 */
#include "quillaro/support/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillaro::support {
namespace {

[[noreturn]] void throwError(int error, const std::string& what,
                             const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        // A short write is normal: the written prefix is dropped and the rest is written again
        // until the view is empty.
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throwError(errno, "Could not write", path);
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

// Sixteen random hex digits from the kernel's random source: temporary names nobody can
// predict and plant beforehand.
std::string randomSuffix() {
    unsigned char bytes[8];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the
        // remainder is requested until all eight bytes are filled.
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(),
                                    "Could not read the kernel's random source");
        }
        filled += static_cast<std::size_t>(got);
    }
    static const char digits[] = "0123456789abcdef";
    std::string suffix;
    suffix.reserve(2 * sizeof bytes);
    // Each byte becomes two hex digits, high nibble first, so 0x3A gives "3a" and the suffix is
    // always sixteen characters.
    for (unsigned char byte : bytes) {
        suffix += digits[byte >> 4];
        suffix += digits[byte & 0xF];
    }
    return suffix;
}

// A name that stays inside the folder it is looked up in.
bool isSingleComponent(const std::string& name) {
    // Rejecting "", ".", ".." and anything with a slash keeps the name from resolving to the
    // folder itself, its parent or a subfolder.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Opens `path` (relative to `directoryFd`) without following a link or blocking and reads it whole.
SafeReadResult readWithoutFollowing(int directoryFd, const char* path, std::size_t maxBytes) {
    SafeReadResult result;
    int fd;
    do {
        // O_NOFOLLOW makes a link at the last component fail with ELOOP, and O_NONBLOCK keeps the
        // open from waiting on a FIFO with no writer. Folders named inside `path` are still
        // followed.
        fd = ::openat(directoryFd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        result.errorNumber = errno;
        // ENOTDIR counts as absent, because a parent component that is not a folder means the
        // entry cannot exist.
        if (errno == ENOENT || errno == ENOTDIR) {
            result.status = SafeReadStatus::notFound;
        } else if (errno == ELOOP) {
            result.status = SafeReadStatus::symbolicLink;
        } else {
            result.status = SafeReadStatus::failed;
        }
        return result;
    }

    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    // Type and size come from the descriptor already opened, so they describe the same file that
    // is read below.
    if (::fstat(fd, &result.info) != 0) {
        result.errorNumber = errno;
        result.status = SafeReadStatus::failed;
        return result;
    }
    if (!S_ISREG(result.info.st_mode)) {
        result.status = SafeReadStatus::notRegularFile;
        return result;
    }
    // Oversized files are rejected before any byte is buffered; the check after each chunk catches
    // a file that grows during the read.
    if (static_cast<std::uintmax_t>(result.info.st_size) > maxBytes) {
        result.status = SafeReadStatus::tooLarge;
        return result;
    }

    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            result.errorNumber = errno;
            result.status = SafeReadStatus::failed;
            return result;
        }
        if (count == 0) break;
        bytes.append(buffer, static_cast<size_t>(count));
        if (bytes.size() > maxBytes) {  // the file grew while being read
            result.status = SafeReadStatus::tooLarge;
            return result;
        }
    }
    result.bytes = std::move(bytes);
    result.status = SafeReadStatus::ok;
    return result;
}

// Opens a new file exclusively, never through a link; returns the descriptor. `path` is taken
// relative to `directoryFd` (AT_FDCWD: the current folder).
int createExclusively(int directoryFd, const std::filesystem::path& path) {
    int fd;
    do {
        // O_EXCL with O_NOFOLLOW fails with EEXIST when anything, even a dangling link, has the
        // name, so a success is always a new file. Mode 0600 holds until fillAndClose sets the
        // final mode. On failure the result is -1 with errno set.
        fd = ::openat(directoryFd, path.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int createExclusively(const std::filesystem::path& path) {
    return createExclusively(AT_FDCWD, path);
}

void fillAndClose(int fd, std::string_view bytes, const AtomicWriteOptions& options,
                  const std::filesystem::path& path) {
    try {
        writeAll(fd, bytes, path);
        // An unset owner or group becomes -1, which fchown leaves unchanged. The call is skipped
        // when neither is set.
        if ((options.owner || options.group) &&
            ::fchown(fd, options.owner.value_or(static_cast<uid_t>(-1)),
                     options.group.value_or(static_cast<gid_t>(-1))) != 0) {
            throwError(errno, "Could not set the owner of", path);
        }
        // The mode is applied after the owner because changing the owner can clear the set-user-ID
        // and set-group-ID bits.
        if (::fchmod(fd, options.mode) != 0) throwError(errno, "Could not set the mode of", path);
        // fsync before the close and the caller's rename makes the data durable before the name
        // points at it.
        if (options.flush && ::fsync(fd) != 0) throwError(errno, "Could not flush", path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // A close error is reported because a deferred write failure can surface only at close.
    if (::close(fd) != 0) throwError(errno, "Could not close", path);
}

// Writes `bytes` to a fresh temporary file beside `target` and renames it over `target`; both
// are taken relative to `directoryFd`. `folder` is where the temporary name goes (relative to
// the descriptor, empty for the descriptor's own folder); `shownPath` is what messages name.
void replaceAtomically(int directoryFd, const std::filesystem::path& target,
                       const std::filesystem::path& folder, const std::string& fileName,
                       std::string_view bytes, const AtomicWriteOptions& options,
                       const std::filesystem::path& shownPath) {
    std::filesystem::path temporary;
    int fd = -1;
    // Up to sixteen random names are tried, e.g. ".report.json.3f09c1a27be4d680.tmp". Only EEXIST
    // leads to another try; any other error throws at once, and sixteen collisions throw EEXIST.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        std::string name = ".";
        name += fileName;
        name += '.';
        name += randomSuffix();
        name += ".tmp";
        temporary = folder / name;
        fd = createExclusively(directoryFd, temporary);
        if (fd < 0 && errno != EEXIST) {
            throwError(errno, "Could not create a file beside", shownPath);
        }
    }
    if (fd < 0) throwError(EEXIST, "Could not create a file beside", shownPath);

    try {
        // Messages name the temporary file as it sits beside shownPath, not as it is spelled
        // relative to the descriptor.
        fillAndClose(fd, bytes, options, shownPath.parent_path() / temporary.filename());
        // The temporary file is in the target's own folder, so the rename stays on one filesystem
        // and the target holds either the old content or the new.
        if (::renameat(directoryFd, temporary.c_str(), directoryFd, target.c_str()) != 0)
            throwError(errno, "Could not replace", shownPath);
    } catch (...) {
        ::unlinkat(directoryFd, temporary.c_str(), 0);
        throw;
    }
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    // A bare name such as "notes.txt" has an empty parent, so "." is used and the temporary file
    // becomes "./.notes.txt.<hex>.tmp".
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    replaceAtomically(AT_FDCWD, path, folder, path.filename().string(), bytes,
                      AtomicWriteOptions{mode, std::nullopt, std::nullopt, true}, path);
}

void writeFileAtomicallyAt(int directoryFd, const std::string& name, std::string_view bytes,
                           mode_t mode, const std::filesystem::path& shownPath) {
    const std::filesystem::path shown = shownPath.empty() ? std::filesystem::path(name) : shownPath;
    if (!isSingleComponent(name)) throwError(EINVAL, "Not a file name:", shown);
    // An empty folder puts the temporary name directly beside `name` in the descriptor's folder;
    // owner and group stay unchanged and the data is flushed.
    replaceAtomically(directoryFd, name, {}, name, bytes,
                      AtomicWriteOptions{mode, std::nullopt, std::nullopt, true}, shown);
}

void writeFileAtomicallyAt(int directoryFd, const std::string& name, std::string_view bytes,
                           const AtomicWriteOptions& options,
                           const std::filesystem::path& shownPath) {
    const std::filesystem::path shown = shownPath.empty() ? std::filesystem::path(name) : shownPath;
    if (!isSingleComponent(name)) throwError(EINVAL, "Not a file name:", shown);
    replaceAtomically(directoryFd, name, {}, name, bytes, options, shown);
}

void writeNewFileExclusively(const std::filesystem::path& path, std::string_view bytes,
                             mode_t mode) {
    // The file is created under its final name, so it exists empty with mode 0600 until the bytes
    // are written. The call fails when anything already has that name.
    int fd = createExclusively(path);
    if (fd < 0) throwError(errno, "Could not create", path);
    try {
        fillAndClose(fd, bytes, AtomicWriteOptions{mode, std::nullopt, std::nullopt, true}, path);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

SafeReadResult readFileWithoutFollowing(const std::filesystem::path& path, std::size_t maxBytes) {
    return readWithoutFollowing(AT_FDCWD, path.c_str(), maxBytes);
}

SafeReadResult readFileWithoutFollowingAt(int directoryFd, const std::string& name,
                                          std::size_t maxBytes) {
    // An unusable name is returned as a failed read with EINVAL rather than thrown, like the other
    // read errors.
    if (!isSingleComponent(name)) {
        SafeReadResult result;
        result.status = SafeReadStatus::failed;
        result.errorNumber = EINVAL;
        return result;
    }
    return readWithoutFollowing(directoryFd, name.c_str(), maxBytes);
}

bool removeEntry(const std::filesystem::path& path) {
    // Returns true when the entry was removed and false when it was already absent; any other
    // unlink error throws.
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    throwError(errno, "Could not remove", path);
}

}  // namespace quillaro::support
