#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillaro::support {

// Writes `bytes` to `path` so that readers see either the old file or the new one, never a
// partial one: a temporary file with an unpredictable name is created exclusively in the same
// folder without following links, written, given `mode` (umask does not apply), flushed and
// renamed over `path`. A symbolic link standing at `path` is replaced, never followed.
// Throws std::system_error naming the path on failure; the temporary file is removed then.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Creates `path` exclusively (fails when anything, link included, stands there), writes `bytes`
// and sets `mode`. Throws std::system_error; a partly written file is removed.
void writeNewFileExclusively(const std::filesystem::path& path, std::string_view bytes,
                             mode_t mode);

// Outcome of reading a file without trusting what stands at its path.
enum class SafeReadStatus {
    ok,
    notFound,        // nothing at the path
    symbolicLink,    // a link stands at the path (never followed)
    notRegularFile,  // a folder, FIFO, device or socket
    tooLarge,        // larger than the limit
    failed,          // any other error (see errorNumber)
};

struct SafeReadResult {
    SafeReadStatus status = SafeReadStatus::failed;
    std::string bytes;    // the content when status is ok
    struct stat info {};  // fstat of the opened file when it was opened
    int errorNumber = 0;  // errno of the failure, when there was one
};

// Opens `path` with O_NOFOLLOW | O_NONBLOCK (a FIFO cannot stall the caller), checks from the
// opened descriptor that it is a regular file of at most `maxBytes`, and reads it whole.
// Never throws.
SafeReadResult readFileWithoutFollowing(const std::filesystem::path& path, std::size_t maxBytes);

// The same two operations for an entry `name` directly inside the folder open at `directoryFd`
// (a descriptor opened with O_DIRECTORY). Every step (temporary file, rename, open) is made
// relative to that descriptor with the *at calls, so the folder that was opened is the one acted
// on, whatever is renamed, removed or planted at its path in the meantime. `name` is one path
// component. Error messages name `shownPath` (`name` when it is empty). The descriptor stays
// owned by the caller.
void writeFileAtomicallyAt(int directoryFd, const std::string& name, std::string_view bytes,
                           mode_t mode, const std::filesystem::path& shownPath = {});

// How writeFileAtomicallyAt below sets up the new file before it takes the name.
struct AtomicWriteOptions {
    mode_t mode = 0644;
    // Given to the temporary file (fchown) before the rename; none keeps the writer's.
    std::optional<uid_t> owner;
    std::optional<gid_t> group;
    // False skips the fsync: readers still see the old or the new file whole, but a crash may
    // lose the new one. For answers that cost nothing to lose.
    bool flush = true;
};
void writeFileAtomicallyAt(int directoryFd, const std::string& name, std::string_view bytes,
                           const AtomicWriteOptions& options,
                           const std::filesystem::path& shownPath = {});
SafeReadResult readFileWithoutFollowingAt(int directoryFd, const std::string& name,
                                          std::size_t maxBytes);

// Removes one directory entry (a file or a link, never a folder's content). Returns true when
// something was removed, false when nothing stood there; throws std::system_error otherwise.
bool removeEntry(const std::filesystem::path& path);

}  // namespace quillaro::support
