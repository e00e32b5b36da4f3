/*
 * Undoes a legacy hosts-file block, either by putting a saved hosts copy back or by cutting the
 * marked block out of the current hosts text. restore picks the way: a backup in the state folder
 * wins. Otherwise the hosts file, or a default localhost text when it is missing, goes through
 * stripBlock and is written back atomically with its old mode.
 */
#include "QuillaroBlockerCore/HostsBlocker.hpp"

#include <utility>

#include "QuillaroBlockerCore/LegacyFileText.hpp"

namespace quillaro::helper {

namespace {
// Used when no hosts file exists, so the rewritten file still maps localhost for both IPv4 and
// IPv6.
constexpr std::string_view defaultHostsText = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
constexpr mode_t newHostsFileMode = 0644;
}  // namespace

HostsBlocker::HostsBlocker(HelperPaths paths, std::shared_ptr<HelperFileSystem> fileManager)
    : paths_(std::move(paths)),
      fileManager_(std::move(fileManager)),
      beginMarker_(defaultBeginMarker),
      endMarker_(defaultEndMarker) {}

void HostsBlocker::restore() const {
    const auto& hostsPath = paths_.hostsPath();
    const auto backupPath = paths_.hostsBackupPath();

    if (fileManager_->fileExists(backupPath)) {
        // The backup takes the place of the hosts file by one rename, so name resolution never
        // meets a missing hosts file. It keeps the current file's mode where it can.
        if (fileManager_->fileExists(hostsPath)) {
            try {
                fileManager_->setPermissionsWithoutFollowing(backupPath,
                                                             fileManager_->permissions(hostsPath));
            } catch (const std::exception&) {
                // The backup keeps its own mode.
            }
        }
        // Returns at once: the backup's text is used as it stands and is not passed through
        // stripBlock.
        fileManager_->replaceByRename(backupPath, hostsPath);
        return;
    }

    std::string text;
    mode_t mode = newHostsFileMode;
    if (fileManager_->fileExists(hostsPath)) {
        text = fileManager_->readFile(hostsPath);
        mode = fileManager_->permissions(hostsPath);
    } else {
        text = defaultHostsText;
    }
    fileManager_->writeFileAtomically(hostsPath, stripBlock(text), mode);
}

std::string HostsBlocker::stripBlock(std::string_view input) const {
    std::string text(input);
    // Each pass removes the first complete block. A begin marker with no later end marker stops
    // the loop and leaves that unfinished block in place.
    for (;;) {
        const std::size_t begin = text.find(beginMarker_);
        if (begin == std::string::npos) break;
        // The end marker is searched only after the begin marker, so an end marker that comes
        // before the begin marker does not pair with it.
        const std::size_t end = text.find(endMarker_, begin + beginMarker_.size());
        if (end == std::string::npos) break;
        // The cut is widened on each side by the line-break length that the legacy_text helpers
        // report around the block.
        const std::size_t cutStart = begin - legacy_text::lineBreakLengthBefore(text, begin);
        std::size_t cutEnd = end + endMarker_.size();
        cutEnd += legacy_text::lineBreakLengthAt(text, cutEnd);
        text.erase(cutStart, cutEnd - cutStart);
    }
    return text;
}

}  // namespace quillaro::helper
