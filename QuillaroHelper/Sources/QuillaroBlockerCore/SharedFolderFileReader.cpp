/*
 * Reads files from the shared folder without following links and accepts one only when it has a
 * single link and its owner is root, the helper's user or, for command requests alone, the current
 * console user. Every read goes through accept(), which checks read status, link count and owner;
 * most forms then keep only the bytes, while the folder-based command-request form also returns
 * the owner. The console user is looked up afresh at each check, and any exception from that
 * lookup counts as no match.
 */
#include "QuillaroBlockerCore/SharedFolderFileReader.hpp"

#include <unistd.h>

#include "quillaro/support/AtomicFile.hpp"

namespace quillaro::helper {

// With no lookup given, a FixedConsoleUserLookup is used; with no helper user id, this process's
// effective uid at construction.
SharedFolderFileReader::SharedFolderFileReader(
    std::shared_ptr<const ConsoleUserLookup> consoleUserLookup, std::optional<uid_t> helperUserID)
    : consoleUserLookup_(consoleUserLookup ? std::move(consoleUserLookup)
                                           : std::make_shared<FixedConsoleUserLookup>()),
      helperUserID_(helperUserID.value_or(::geteuid())) {}

std::optional<std::string> SharedFolderFileReader::readCommandRequest(
    const std::filesystem::path& path) const {
    // The second argument true lets the console user own a command request; event logs pass false.
    return bytesOf(accept(support::readFileWithoutFollowing(path, maximumFileBytes), true));
}

std::optional<std::string> SharedFolderFileReader::readEventLog(
    const std::filesystem::path& path) const {
    return bytesOf(accept(support::readFileWithoutFollowing(path, maximumFileBytes), false));
}

std::optional<SharedFolderFile> SharedFolderFileReader::readCommandRequest(
    const HelperDirectory& folder, const std::string& name) const {
    return accept(folder.readFileWithoutFollowing(name, maximumFileBytes), true);
}

std::optional<std::string> SharedFolderFileReader::readEventLog(const HelperDirectory& folder,
                                                                const std::string& name) const {
    return bytesOf(accept(folder.readFileWithoutFollowing(name, maximumFileBytes), false));
}

// Applies accept()'s owner rule to a bare uid; a throwing lookup gives false.
bool SharedFolderFileReader::mayOwnCommandRequest(uid_t owner) const {
    if (owner == 0 || owner == helperUserID_) return true;
    try {
        const std::optional<ConsoleUser> consoleUser = consoleUserLookup_->consoleUser();
        return consoleUser && consoleUser->userID == owner;
    } catch (...) {
        return false;
    }
}

std::vector<uid_t> SharedFolderFileReader::commandRequestOwners() const {
    // May hold duplicates: when the helper runs as root, 0 appears twice, and the console user may
    // equal either entry.
    std::vector<uid_t> owners = {0, helperUserID_};
    try {
        if (const std::optional<ConsoleUser> user = consoleUserLookup_->consoleUser()) {
            owners.push_back(user->userID);
        }
    } catch (...) {
    }
    return owners;
}

std::optional<std::string> SharedFolderFileReader::bytesOf(std::optional<SharedFolderFile> file) {
    if (!file) return std::nullopt;
    return std::move(file->bytes);
}

std::optional<SharedFolderFile> SharedFolderFileReader::accept(support::SafeReadResult result,
                                                               bool acceptConsoleUser) const {
    // Any read status other than ok gives none.
    if (result.status != support::SafeReadStatus::ok) return std::nullopt;
    // A second name for the file would let its owner change it behind another path.
    if (result.info.st_nlink != 1) return std::nullopt;
    // The owner of the opened file itself, taken from its descriptor.
    const uid_t owner = result.info.st_uid;
    // Root and the helper's user are accepted for both kinds of file without consulting the
    // lookup.
    if (owner == 0 || owner == helperUserID_) {
        return SharedFolderFile{std::move(result.bytes), owner};
    }
    if (!acceptConsoleUser) return std::nullopt;
    std::optional<ConsoleUser> consoleUser;
    try {
        consoleUser = consoleUserLookup_->consoleUser();
    } catch (...) {
        return std::nullopt;
    }
    if (consoleUser && consoleUser->userID == owner) {
        return SharedFolderFile{std::move(result.bytes), owner};
    }
    return std::nullopt;
}

}  // namespace quillaro::helper
