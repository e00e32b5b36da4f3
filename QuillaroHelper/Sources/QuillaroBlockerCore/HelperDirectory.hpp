#pragma once

// One folder that the helper has opened, and the operations on the entries directly inside it.
//
// Contract: the folder is opened once, without following a symbolic link standing at its path,
// and every operation afterwards acts on that very folder, whatever is renamed, removed or
// planted at its path in the meantime. This is what keeps the root helper inside the shared
// folder, which every local user can write: a folder swapped for a link after it was opened
// redirects nothing. Names are single path components; a name holding "/", or that is empty,
// "." or "..", is refused (EINVAL). No operation follows a symbolic link standing at a name.
//
// The real implementation is LocalHelperDirectory (an open descriptor); the test double is the
// one that FaultInjectingHelperFileSystem hands out. Every failure throws std::system_error
// naming the entry's path. Owned by whoever opened it; not for use by two threads at once.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillaroBlockerCore/HelperFileType.hpp"
#include "quillaro/support/AtomicFile.hpp"

namespace quillaro::helper {

// What stands at one name of an opened folder (the entry itself, a link not followed).
struct HelperEntryInfo {
    HelperFileType type = HelperFileType::none;
    uid_t owner = 0;
    std::chrono::system_clock::time_point modified;
};

// Where a bounded listing of one folder stands (see HelperDirectory::listSome): its own open
// descriptor of the folder, read on from call to call. Owns the descriptor.
class DirectoryCursor {
  public:
    DirectoryCursor() = default;
    ~DirectoryCursor() { reset(); }
    DirectoryCursor(const DirectoryCursor&) = delete;
    DirectoryCursor& operator=(const DirectoryCursor&) = delete;
    void reset();

    int descriptor = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

class HelperDirectory {
  public:
    virtual ~HelperDirectory() = default;

    // The path the folder was opened at. Used to name entries in messages only: operations never
    // look the path up again.
    virtual const std::filesystem::path& path() const = 0;

    // Creates the folder `name` inside (the process's default creation mode). Something that
    // already stands there, of any kind, is no error: opening it tells what it is.
    virtual void createDirectory(const std::string& name) = 0;

    // Opens the folder `name` inside. Fails with ELOOP ("Refusing the symbolic link at ...") when
    // a link stands there, and with ENOTDIR for anything else that is not a folder.
    virtual std::unique_ptr<HelperDirectory> openDirectory(const std::string& name) = 0;

    // Sets exactly `mode` (07777 bits) on this folder itself; owner and group stay.
    virtual void setPermissions(mode_t mode) = 0;

    // The 07777 bits of this folder itself, read from the opened folder; writes nothing.
    virtual mode_t permissions() const = 0;
    // The user who owns this folder itself, read from the opened folder.
    virtual uid_t owner() const = 0;

    // The names of the immediate entries, hidden ones included, in no set order.
    virtual std::vector<std::string> list() const = 0;

    // What stands at `name` itself (a link is reported as such); none when nothing does.
    virtual HelperFileType entryType(const std::string& name) const = 0;

    // Opens `name` without following a link and without blocking and, when it is a regular file
    // of at most `maxBytes`, reads it whole (support::readFileWithoutFollowing). Never throws.
    virtual support::SafeReadResult readFileWithoutFollowing(const std::string& name,
                                                             std::size_t maxBytes) const = 0;

    // Replaces `name` as a whole: an exclusively created temporary file with an unpredictable
    // name inside this folder, given `mode` (umask does not apply), renamed over `name`.
    virtual void writeFileAtomically(const std::string& name, std::string_view bytes,
                                     mode_t mode) = 0;

    // Replaces `name` as a whole like writeFileAtomically, with the owner, mode and flushing
    // that `options` give the temporary file before the rename.
    virtual void writeFileAtomically(const std::string& name, std::string_view bytes,
                                     const support::AtomicWriteOptions& options) = 0;

    // Removes the file or link `name` by one unlink; never a folder, never recursive.
    virtual void removeFile(const std::string& name) = 0;

    // Removes the empty folder `name`.
    virtual void removeEmptyDirectory(const std::string& name) = 0;

    // What stands at `name` itself; none when nothing does.
    virtual std::optional<HelperEntryInfo> entryInfo(const std::string& name) const = 0;

    // Renames the entry `from` to `to` inside this folder, failing (EEXIST) when something
    // stands at `to`. The entry is moved as it is: a link is not followed.
    virtual void renameEntry(const std::string& from, const std::string& to) = 0;

    // Removes the folder `name` with everything inside it, never following a link: each inner
    // folder is opened relative to its parent without following, links and files are unlinked.
    // Folders nested deeper than `maximumDepth` are left (and so is every folder above them).
    virtual void removeTree(const std::string& name, int maximumDepth) = 0;

    // At most `maximum` names of the folder's immediate entries, going on from where the last
    // call with `cursor` stopped; once the folder has been read through, one call returns none
    // and the next starts again from the beginning. A cursor left by another folder starts
    // afresh. So a folder of any size is read in bounded steps. This default lists the whole
    // folder and hands out its first `maximum` names (for test doubles).
    virtual std::vector<std::string> listSome(DirectoryCursor& cursor, std::size_t maximum) const;

    // Moves the entry `name` into the folder `target` under `newName` (which must be free), in
    // one rename: nothing of it is followed or read. Fails (EXDEV) when the two folders lie on
    // different file systems or the implementation cannot move between them.
    virtual void moveEntryInto(const std::string& name, HelperDirectory& target,
                               const std::string& newName);

    // The folder that does the work (a wrapper gives the one it wraps).
    virtual HelperDirectory& underlying() { return *this; }
};

}  // namespace quillaro::helper
