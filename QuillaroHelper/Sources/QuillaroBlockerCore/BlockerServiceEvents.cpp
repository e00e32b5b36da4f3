// The blocked-application event log, the helper's own notices and the controlled-browser
// exemption.

#include <string>
#include <system_error>
#include <vector>

#include "QuillaroBlockerCore/ApplicationBlocker.hpp"
#include "QuillaroBlockerCore/BlockedApplicationNotifier.hpp"
#include "QuillaroBlockerCore/BlockerService.hpp"
#include "QuillaroBlockerCore/SharedFolderFileReader.hpp"

namespace quillaro::helper {
namespace {

constexpr std::size_t maximumLoggedEvents = 100;
// Written by the root daemon, read by the logged-in user.
constexpr mode_t eventLogMode = 0644;

}  // namespace

void BlockerService::appendBlockedApplicationEvents(
    const std::vector<HelperBlockedAppEvent>& events) {
    if (events.empty()) return;
    // Read and written in the shared folder that the preparation opened, never by its path.
    const PreparedSharedFolder folders = prepareCommandDirectory();
    HelperDirectory& sharedFolder = *folders.sharedFolder;

    const std::string logName = paths_.blockedApplicationEventsPath().filename().string();
    std::vector<HelperBlockedAppEvent> log;
    if (std::optional<std::string> bytes =
            sharedFolderFileReader().readEventLog(sharedFolder, logName)) {
        try {
            log = decoder_.decode<std::vector<HelperBlockedAppEvent>>(*bytes);
        } catch (const HelperJSONDecodingError&) {
            log.clear();  // an unusable log starts over
        }
    }
    log.insert(log.end(), events.begin(), events.end());
    if (log.size() > maximumLoggedEvents) {
        log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(maximumLoggedEvents));
    }
    const std::string encoded = encoder_.encode(log);
    try {
        sharedFolder.writeFileAtomically(logName, encoded, eventLogMode);
    } catch (const std::system_error&) {
        // Another user may plant a folder at the name again right after the preparation took
        // one away, and the new log cannot take the place of a folder. It goes like the first
        // one (never followed) and the log is written again; when yet another folder stands
        // there by then, this pass's events stay unlogged rather than stop enforcement.
        if (sharedFolder.entryType(logName) != HelperFileType::directory) throw;
        removeWrongKindOfEntry(sharedFolder, logName, HelperFileType::regularFile);
        try {
            sharedFolder.writeFileAtomically(logName, encoded, eventLogMode);
        } catch (const std::system_error& error) {
            if (sharedFolder.entryType(logName) != HelperFileType::directory) throw;
            logSink_(std::string("Could not write the blocked-application event log: ") +
                     error.what());
        }
    }

    notifyBlockedApplicationEvents(events);
}

void BlockerService::notifyBlockedApplicationEvents(
    const std::vector<HelperBlockedAppEvent>& events) {
    const auto now = dateProvider_();
    for (const auto& event : events) {
        if (event.bundleIdentifier.empty()) continue;
        auto last = lastNotificationDatesByBundleIdentifier_.find(event.bundleIdentifier);
        if (last != lastNotificationDatesByBundleIdentifier_.end()) {
            const double secondsSince = std::chrono::duration<double>(now - last->second).count();
            if (secondsSince < notificationCooldown_) continue;
        }
        lastNotificationDatesByBundleIdentifier_[event.bundleIdentifier] = now;
        blockedApplicationNotifier_->notify(event);
    }
}

std::vector<AllowedProcessMatcher> BlockerService::controlledChromeAllowedProcessMatchers(
    const HelperSession& session) const {
    const auto& directory = session.controlledChromeUserDataDir;
    const auto& marker = session.controlledChromeProcessMarker;
    if (!directory || directory->empty() || !marker || marker->empty()) return {};
    // Spared only when the real controlled browser carries these (ControlledBrowserExemption).
    return {AllowedProcessMatcher(
        {"--user-data-dir=" + *directory, "--remote-debugging-pipe", *marker})};
}

const SharedFolderFileReader& BlockerService::sharedFolderFileReader() {
    std::lock_guard lock(readerMutex_);
    if (!sharedFolderFileReader_) {
        sharedFolderFileReader_ =
            std::make_shared<SharedFolderFileReader>(std::make_shared<SystemConsoleUserLookup>());
    }
    return *sharedFolderFileReader_;
}

}  // namespace quillaro::helper
