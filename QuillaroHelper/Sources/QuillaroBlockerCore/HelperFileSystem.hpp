#pragma once

// The file operations of the helper, behind one narrow interface so tests can inject failures.
// The real implementation is LocalHelperFileSystem; the test double is
// FaultInjectingHelperFileSystem. Every operation throws std::system_error (naming the path)
// on failure. Implementations are safe to use from any thread; the helper uses one thread.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillaroBlockerCore/HelperDirectory.hpp"
#include "QuillaroBlockerCore/HelperFileType.hpp"

namespace quillaro::helper {

class HelperFileSystem {
  public:
    virtual ~HelperFileSystem() = default;

    // What stands at the path itself (a symbolic link is reported as such, never followed);
    // none when nothing stands there. Throws only for errors other than "not found".
    virtual HelperFileType entryType(const std::filesystem::path& path) const = 0;

    // True when any entry (a dangling link included) stands at the path.
    bool fileExists(const std::filesystem::path& path) const {
        return entryType(path) != HelperFileType::none;
    }

    // The whole content of the regular file at the path (links followed). Never blocks on a
    // FIFO: anything but a regular file is an error.
    virtual std::string readFile(const std::filesystem::path& path) const = 0;

    // The whole content of the regular file standing at the path itself, or nothing when no
    // regular file stands there (missing, a link, a folder, a FIFO ...). Throws on other errors.
    virtual std::optional<std::string> readRegularFileWithoutFollowing(
        const std::filesystem::path& path) const = 0;

    // Replaces the file at the path as a whole: a temporary file with an unpredictable name is
    // created exclusively in the same folder without following links, written, given `mode`
    // (umask does not apply) and renamed over the path. The folder must exist.
    virtual void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                     mode_t mode) = 0;

    // Creates the folder and every missing folder above it; an existing folder is no error.
    virtual void createDirectories(const std::filesystem::path& path) = 0;

    // The permission bits (07777) of what the path names, links followed.
    virtual mode_t permissions(const std::filesystem::path& path) const = 0;

    // Sets exactly `mode` on the entry at the path itself. Fails (ELOOP) when a symbolic link
    // stands there: a link's target is never changed.
    virtual void setPermissionsWithoutFollowing(const std::filesystem::path& path, mode_t mode) = 0;

    // Removes one file or link by a single unlink; never a folder, never recursive. Fails when
    // nothing stands there.
    virtual void removeFile(const std::filesystem::path& path) = 0;

    // Removes an empty folder.
    virtual void removeEmptyDirectory(const std::filesystem::path& path) = 0;

    // Moves `from` to `to` by one rename, replacing a file at `to` in one step.
    virtual void replaceByRename(const std::filesystem::path& from,
                                 const std::filesystem::path& to) = 0;

    // The names of the folder's immediate entries, hidden ones included, in no set order.
    virtual std::vector<std::string> listDirectory(const std::filesystem::path& path) const = 0;

    // Opens the folder at the path for operations relative to it (see HelperDirectory). The
    // last component is never followed: a symbolic link standing there fails with ELOOP
    // ("Refusing the symbolic link at ..."), anything else that is not a folder with ENOTDIR.
    virtual std::unique_ptr<HelperDirectory> openDirectoryWithoutFollowing(
        const std::filesystem::path& path) = 0;
};

}  // namespace quillaro::helper
