/*
 * Wraps one open folder descriptor. open() strips trailing separators and opens the path without
 * following its last component. Every later operation names an entry relative to that descriptor
 * through an *at call, after entryPath() has checked that the name is a single component. Children
 * come from openDirectory() the same way, so walking down from an opened folder never passes
 * through a link. Failures become std::system_error carrying errno and the shown path. listSome()
 * keeps its position in a caller-owned DirectoryCursor; the HelperDirectory base versions of
 * listSome() and moveEntryInto() list everything and refuse the move.
 */
#include "QuillaroBlockerCore/LocalHelperDirectory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace quillaro::helper {
namespace {

[[noreturn]] void throwError(int errorNumber, const std::string& what,
                             const std::filesystem::path& path) {
    throw std::system_error(errorNumber, std::generic_category(),
                            what + " \"" + path.string() + "\"");
}

// Rejects empty, ".", ".." and anything with a slash, so every *at call below addresses an entry
// directly inside this folder.
bool isSingleComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The path without trailing separators, so that a link standing at it is not resolved
// ("/a/link/" names the link's target).
std::string withoutTrailingSeparators(const std::filesystem::path& path) {
    // A lone "/" is kept; "/a//" becomes "/a".
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::vector<std::string> readEntryNamesAndClose(DIR* directory,
                                                const std::filesystem::path& shownPath) {
    std::vector<std::string> names;
    // readdir returns null both at the end and on error, so errno is cleared before each call and
    // read afterwards to tell the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    // Saved before closedir, which may change errno; the folder is closed before any throw.
    const int errorNumber = errno;
    ::closedir(directory);
    if (errorNumber != 0) throwError(errorNumber, "Could not list", shownPath);
    return names;
}

LocalHelperDirectory::LocalHelperDirectory(int descriptor, std::filesystem::path path)
    : descriptor_(descriptor), path_(std::move(path)) {}

LocalHelperDirectory::~LocalHelperDirectory() { ::close(descriptor_); }

std::unique_ptr<LocalHelperDirectory> LocalHelperDirectory::open(
    const std::filesystem::path& path) {
    const std::string entry = withoutTrailingSeparators(path);
    // With AT_FDCWD a relative path is resolved from the working folder. O_NOFOLLOW guards only
    // the last component.
    return openAt(AT_FDCWD, entry, entry);
}

std::unique_ptr<LocalHelperDirectory> LocalHelperDirectory::openAt(int directoryFd,
                                                                   const std::string& name,
                                                                   std::filesystem::path path) {
    int descriptor;
    do {
        descriptor =
            ::openat(directoryFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        const int errorNumber = errno;
        // With O_DIRECTORY a link fails as "not a folder" (ENOTDIR) rather than ELOOP: look at
        // the entry itself to tell a planted link from a plain file.
        struct stat info {};
        if ((errorNumber == ELOOP || errorNumber == ENOTDIR) &&
            ::fstatat(directoryFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode)) {
            // A link is reported as ELOOP whichever code the open gave.
            throwError(ELOOP, "Refusing the symbolic link at", path);
        }
        throwError(errorNumber, "Could not open the folder", path);
    }
    return std::unique_ptr<LocalHelperDirectory>(
        new LocalHelperDirectory(descriptor, std::move(path)));
}

std::filesystem::path LocalHelperDirectory::entryPath(const std::string& name) const {
    // Throws EINVAL before any system call, so callers also use it purely as a name check.
    if (!isSingleComponent(name)) throwError(EINVAL, "Not a name inside", path_ / name);
    return path_ / name;
}

void LocalHelperDirectory::createDirectory(const std::string& name) {
    const std::filesystem::path shown = entryPath(name);
    // The mode 0777 is narrowed by the umask. EEXIST counts as success whatever stands at the
    // name; a later openDirectory refuses a file or link there.
    if (::mkdirat(descriptor_, name.c_str(), 0777) != 0 && errno != EEXIST) {
        throwError(errno, "Could not create the folder", shown);
    }
}

std::unique_ptr<HelperDirectory> LocalHelperDirectory::openDirectory(const std::string& name) {
    return openAt(descriptor_, name, entryPath(name));
}

void LocalHelperDirectory::setPermissions(mode_t mode) {
    if (::fchmod(descriptor_, mode) != 0) throwError(errno, "Could not set the mode of", path_);
}

mode_t LocalHelperDirectory::permissions() const {
    struct stat info {};
    if (::fstat(descriptor_, &info) != 0) throwError(errno, "Could not read the mode of", path_);
    // Masking keeps the permission, set-ID and sticky bits and drops the file-type bits.
    return info.st_mode & 07777;
}

uid_t LocalHelperDirectory::owner() const {
    struct stat info {};
    if (::fstat(descriptor_, &info) != 0) throwError(errno, "Could not read the owner of", path_);
    return info.st_uid;
}

std::vector<std::string> LocalHelperDirectory::list() const {
    // The listing gets a descriptor of its own (closedir closes it); it shares the read position
    // with ours, hence the rewind, so that every listing starts at the first entry.
    const int listingDescriptor = ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
    if (listingDescriptor < 0) throwError(errno, "Could not list", path_);
    DIR* directory = ::fdopendir(listingDescriptor);
    if (directory == nullptr) {
        const int errorNumber = errno;
        ::close(listingDescriptor);
        throwError(errorNumber, "Could not list", path_);
    }
    ::rewinddir(directory);
    return readEntryNamesAndClose(directory, path_);
}

HelperFileType LocalHelperDirectory::entryType(const std::string& name) const {
    const std::filesystem::path shown = entryPath(name);
    struct stat info {};
    // A link is reported as itself, not its target. ENOENT and ENOTDIR both mean nothing is there,
    // so the result is none rather than an error.
    if (::fstatat(descriptor_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return HelperFileType::none;
        throwError(errno, "Could not inspect", shown);
    }
    if (S_ISREG(info.st_mode)) return HelperFileType::regularFile;
    if (S_ISDIR(info.st_mode)) return HelperFileType::directory;
    if (S_ISLNK(info.st_mode)) return HelperFileType::symbolicLink;
    return HelperFileType::other;
}

support::SafeReadResult LocalHelperDirectory::readFileWithoutFollowing(const std::string& name,
                                                                       std::size_t maxBytes) const {
    return support::readFileWithoutFollowingAt(descriptor_, name, maxBytes);
}

void LocalHelperDirectory::writeFileAtomically(const std::string& name, std::string_view bytes,
                                               mode_t mode) {
    support::writeFileAtomicallyAt(descriptor_, name, bytes, mode, entryPath(name));
}

void LocalHelperDirectory::removeFile(const std::string& name) {
    const std::filesystem::path shown = entryPath(name);
    // Flag 0 unlinks a non-folder entry, a link itself rather than its target; a folder fails
    // here.
    if (::unlinkat(descriptor_, name.c_str(), 0) != 0) throwError(errno, "Could not remove", shown);
}

void LocalHelperDirectory::removeEmptyDirectory(const std::string& name) {
    const std::filesystem::path shown = entryPath(name);
    // AT_REMOVEDIR fails on a folder that still has entries, which is why removeTree empties it
    // first.
    if (::unlinkat(descriptor_, name.c_str(), AT_REMOVEDIR) != 0) {
        throwError(errno, "Could not remove the folder", shown);
    }
}

void LocalHelperDirectory::writeFileAtomically(const std::string& name, std::string_view bytes,
                                               const support::AtomicWriteOptions& options) {
    support::writeFileAtomicallyAt(descriptor_, name, bytes, options, entryPath(name));
}

std::optional<HelperEntryInfo> LocalHelperDirectory::entryInfo(const std::string& name) const {
    const std::filesystem::path shown = entryPath(name);
    struct stat info {};
    if (::fstatat(descriptor_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throwError(errno, "Could not inspect", shown);
    }
    HelperEntryInfo entry;
    entry.type = S_ISREG(info.st_mode)   ? HelperFileType::regularFile
                 : S_ISDIR(info.st_mode) ? HelperFileType::directory
                 : S_ISLNK(info.st_mode) ? HelperFileType::symbolicLink
                                         : HelperFileType::other;
    entry.owner = info.st_uid;
    // Rebuilt from st_mtim's seconds and nanoseconds, then cast to the system clock's tick, which
    // truncates if that tick is coarser.
    entry.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    return entry;
}

void LocalHelperDirectory::renameEntry(const std::string& from, const std::string& to) {
    const std::filesystem::path shown = entryPath(from);
    // Called only for its check: `to` must also be a single component.
    entryPath(to);
    // RENAME_NOREPLACE fails with EEXIST rather than overwrite an entry already at `to`.
    if (::renameat2(descriptor_, from.c_str(), descriptor_, to.c_str(), RENAME_NOREPLACE) != 0) {
        throwError(errno, "Could not move aside", shown);
    }
}

void LocalHelperDirectory::removeTree(const std::string& name, int maximumDepth) {
    const std::filesystem::path shown = entryPath(name);
    // Each level down spends one unit of depth. Example: with maximumDepth 2, folder "a" holding
    // folder "b" holding files is removed. A third level of folders makes its call see 0 and throw
    // ELOOP, and entries already removed stay removed.
    if (maximumDepth < 1) throwError(ELOOP, "Too deeply nested to remove:", shown);
    {
        // The inner scope closes its descriptor before removeEmptyDirectory runs. Entries are
        // typed without following, so a link inside is unlinked, never entered.
        std::unique_ptr<LocalHelperDirectory> inner = openAt(descriptor_, name, shown);
        for (const std::string& entry : inner->list()) {
            if (inner->entryType(entry) == HelperFileType::directory) {
                inner->removeTree(entry, maximumDepth - 1);
            } else {
                inner->removeFile(entry);
            }
        }
    }
    removeEmptyDirectory(name);
}

void DirectoryCursor::reset() {
    // Marking -1 makes the next listSome open a fresh descriptor at the first entry.
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
}

std::vector<std::string> HelperDirectory::listSome(DirectoryCursor& cursor,
                                                   std::size_t maximum) const {
    (void)cursor;
    std::vector<std::string> names = list();
    if (names.size() > maximum) names.resize(maximum);
    return names;
}

void HelperDirectory::moveEntryInto(const std::string& name, HelperDirectory&, const std::string&) {
    throwError(EXDEV, "Could not move", path() / name);
}

std::vector<std::string> LocalHelperDirectory::listSome(DirectoryCursor& cursor,
                                                        std::size_t maximum) const {
    struct stat info {};
    // Device and inode identify the folder now held; a cursor made for another folder, or one that
    // was reset, is replaced.
    if (::fstat(descriptor_, &info) != 0) throwError(errno, "Could not list", path_);
    if (cursor.descriptor < 0 || cursor.device != info.st_dev || cursor.inode != info.st_ino) {
        cursor.reset();
        // A descriptor of its own: the read position is the cursor's alone.
        cursor.descriptor = ::openat(descriptor_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (cursor.descriptor < 0) throwError(errno, "Could not list", path_);
        cursor.device = info.st_dev;
        cursor.inode = info.st_ino;
    }
    std::vector<std::string> names;
    // One read of the kernel's entries at a time, never more than the names asked for.
    alignas(8) char buffer[16 * 1024];
    while (names.size() < maximum) {
        // Leaves room for the remaining names at the largest dirent64 record (280 bytes for a
        // 255-byte name) plus 64, capped at the buffer. Example: 10 names wanted gives 64 + 2800 =
        // 2864 bytes.
        const std::size_t room =
            std::min<std::size_t>(sizeof buffer, 64 + (maximum - names.size()) * 280);
        long count = ::syscall(SYS_getdents64, cursor.descriptor, buffer, room);
        if (count < 0 && errno == EINTR) continue;
        // getdents64 gives EINVAL when the next record does not fit. Only a reduced read is
        // retried, once, with the whole buffer.
        if (count < 0 && errno == EINVAL && room < sizeof buffer) {
            // A name longer than the room: read with the whole buffer.
            count = ::syscall(SYS_getdents64, cursor.descriptor, buffer, sizeof buffer);
        }
        if (count < 0) throwError(errno, "Could not list", path_);
        if (count == 0) {
            // Read through: the next call starts again from the beginning.
            cursor.reset();
            break;
        }
        // Records vary in length, and d_reclen steps from one to the next. Every name of a read is
        // kept; the limit is checked only between reads.
        for (long offset = 0; offset < count;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
            const std::string entryName = entry->d_name;
            if (entryName != "." && entryName != "..") names.push_back(entryName);
            offset += entry->d_reclen;
        }
    }
    return names;
}

void LocalHelperDirectory::moveEntryInto(const std::string& name, HelperDirectory& target,
                                         const std::string& newName) {
    const std::filesystem::path shown = entryPath(name);
    // If the target's underlying() is not a LocalHelperDirectory, the move is refused with EXDEV,
    // as in the base.
    auto* local = dynamic_cast<LocalHelperDirectory*>(&target.underlying());
    if (local == nullptr) throwError(EXDEV, "Could not move", shown);
    local->entryPath(newName);
    // Each name is taken relative to its own folder's descriptor. RENAME_NOREPLACE refuses to
    // overwrite, and the kernel refuses a move across file systems.
    if (::renameat2(descriptor_, name.c_str(), local->descriptor_, newName.c_str(),
                    RENAME_NOREPLACE) != 0) {
        throwError(errno, "Could not move", shown);
    }
}

}  // namespace quillaro::helper
