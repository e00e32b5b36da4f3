#include <exception>

#include "QuillaroBlockerCore/BlockerService.hpp"
#include "QuillaroBlockerCore/HelperCommandError.hpp"
#include "QuillaroBlockerCore/HelperToolRunning.hpp"

namespace quillaro::helper {

void BlockerService::restore(bool force, std::optional<std::uint32_t> requestingUserID) {
    // 1. Root rule, before anything is read or written.
    enforceRootRule();

    // 2. Lock check: a running session ends only by force, and then only by its owner (or
    //    root). An undecodable state file refuses every unforced restore; a forced one removes
    //    it (only root writes the state folder).
    if (!force) {
        const std::optional<HelperSession> stored = loadStoredSession();
        if (stored && isRunning(*stored)) {
            throw HelperCommandError::activeSessionLocked(stored->endsAt);
        }
    } else if (requestingUserID) {
        std::optional<HelperSession> stored;
        try {
            stored = loadStoredSession();
        } catch (const std::exception&) {
        }
        if (stored) enforceOwnerRule(*stored, requestingUserID);
    }

    // 3. Legacy network blocks.
    legacyNetworkBlockCleanup_.restore(force);

    // 4.-5. The stored session, by a single unlink, and the event log. The event log is
    //    removed inside the opened shared folder (a link planted at the folder is refused), and
    //    whatever stands at its name goes without being followed: a file or link is unlinked,
    //    a folder that another user planted there is moved into the quarantine, so it can
    //    neither stop the steps below nor lead them anywhere.
    const auto statePath = paths_.statePath();
    if (fileManager_->fileExists(statePath)) fileManager_->removeFile(statePath);
    if (const std::unique_ptr<HelperDirectory> sharedFolder = openSharedFolderIfPresent()) {
        const std::string logName = paths_.blockedApplicationEventsPath().filename().string();
        if (sharedFolder->entryType(logName) != HelperFileType::none) {
            discardEntry(*sharedFolder, logName);
        }
    }

    // 6. The next stop of any application is announced at once.
    lastNotificationDatesByBundleIdentifier_.clear();

    // 7.-8.
    prepareCommandDirectory();
    flushDNSCaches();
}

void BlockerService::flushDNSCaches() {
    if (paths_.dryRun()) return;
    const std::vector<std::pair<std::string, std::vector<std::string>>> tools = {
        {"/usr/bin/dscacheutil", {"-flushcache"}},
        {"/usr/bin/killall", {"-HUP", "mDNSResponder"}},
        {"/usr/bin/killall", {"mDNSResponderHelper"}},
    };
    for (const auto& [executable, arguments] : tools) {
        try {
            run(executable, arguments);
        } catch (const std::exception&) {
            // A cache that is not flushed only delays name resolution changes.
        }
    }
}

std::string BlockerService::run(const std::string& executable,
                                const std::vector<std::string>& arguments) {
    return runHelperTool(*toolRunner_, executable, arguments, /*allowFailure=*/true);
}

}  // namespace quillaro::helper
