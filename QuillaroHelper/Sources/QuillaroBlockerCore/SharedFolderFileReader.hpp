#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuillaroBlockerCore/ConsoleUserLookup.hpp"
#include "QuillaroBlockerCore/HelperDirectory.hpp"
#include "quillaro/support/AtomicFile.hpp"

namespace quillaro::helper {

// A file of the shared folder as read: its bytes and the owner of the file they came from.
struct SharedFolderFile {
    std::string bytes;
    uid_t owner = 0;
};

// Reads the files that the root helper finds in the shared folder, which every local user can
// write. A file is opened without following a symbolic link and without blocking (a FIFO cannot
// stall the daemon), and only a regular file with one link and at most 1 MiB is read:
// - a request file must be owned by root, by the helper's own user, or by the console user;
// - the event log must be owned by root or by the helper's own user (who writes it).
// Anything else reads as none; the caller never sees, and so never quotes, its bytes.
// Who sent a request is the owner of the very file that was opened and read (fstat of its
// descriptor), never what a listing or an earlier look at the name said: a file swapped in
// under the same name in between carries its own owner's authority, not the first one's.
// The forms that take an opened folder read the entry `name` of that very folder (see
// HelperDirectory); the helper uses those, so a folder swapped for a link cannot redirect a read.
// Stateless; callable from any thread.
class SharedFolderFileReader {
  public:
    static constexpr std::size_t maximumFileBytes = 1024 * 1024;

    // `helperUserID` defaults to this process's effective user id.
    explicit SharedFolderFileReader(std::shared_ptr<const ConsoleUserLookup> consoleUserLookup,
                                    std::optional<uid_t> helperUserID = std::nullopt);

    std::optional<std::string> readCommandRequest(const std::filesystem::path& path) const;
    std::optional<std::string> readEventLog(const std::filesystem::path& path) const;
    // The request with the owner of the file that was read: the user it comes from.
    std::optional<SharedFolderFile> readCommandRequest(const HelperDirectory& folder,
                                                       const std::string& name) const;
    std::optional<std::string> readEventLog(const HelperDirectory& folder,
                                            const std::string& name) const;

    // True when a request file owned by `owner` may be read: root, the helper's own user or the
    // console user.
    bool mayOwnCommandRequest(uid_t owner) const;
    // Those users' ids (the console user's when there is one), looked up once.
    std::vector<uid_t> commandRequestOwners() const;

  private:
    // The bytes and owner of what was read, when it is a file that may be trusted.
    std::optional<SharedFolderFile> accept(support::SafeReadResult result,
                                           bool acceptConsoleUser) const;
    static std::optional<std::string> bytesOf(std::optional<SharedFolderFile> file);

    std::shared_ptr<const ConsoleUserLookup> consoleUserLookup_;
    uid_t helperUserID_;
};

}  // namespace quillaro::helper
