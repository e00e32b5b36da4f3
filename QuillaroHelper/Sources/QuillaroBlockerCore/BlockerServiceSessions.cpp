// The lock rules: apply, update and cleanup of the stored session.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "QuillaroBlockerCore/ApplicationBlocker.hpp"
#include "QuillaroBlockerCore/BlockerService.hpp"
#include "QuillaroBlockerCore/HelperCommandError.hpp"
#include "QuillaroBlockerCore/UnicodeText.hpp"

namespace quillaro::helper {
namespace {

// The state file is read by the users who run `status`.
constexpr mode_t stateFileMode = 0644;

// The sorted "bundleIdentifier|path" strings of the session's apps and browser-blocking apps,
// duplicates kept: whether the set of applications to stop has changed. Texts are taken in
// their canonical form, as everywhere the lock compares texts: a form that differs only in
// how its characters are composed is the same text.
std::vector<std::string> appSetSignature(const HelperSession& session) {
    std::vector<std::string> signature;
    signature.reserve(session.apps.size() + session.browserBlockingApps.size());
    for (const auto* list : {&session.apps, &session.browserBlockingApps}) {
        for (const auto& app : *list) {
            signature.push_back(unicode::canonicalForm(app.bundleIdentifier) + "|" +
                                unicode::canonicalForm(app.path));
        }
    }
    std::sort(signature.begin(), signature.end());
    return signature;
}

}  // namespace

HelperStatus BlockerService::apply(const HelperSession& session) {
    enforceRootRule();
    if (std::optional<HelperSession> stored = loadStoredSession()) {
        if (isRunning(*stored)) throw HelperCommandError::activeSessionLocked(stored->endsAt);
        // An ended session is simply replaced.
    }
    applyBlocks(session, std::nullopt);
    return status("Session applied.");
}

HelperStatus BlockerService::update(const HelperSession& session) {
    enforceRootRule();
    std::optional<HelperSession> stored = loadStoredSession();
    if (!stored || !isRunning(*stored)) throw HelperCommandError::noActiveSession();

    if (!unicode::canonicallyEqual(session.id, stored->id)) {
        throw HelperCommandError::sessionUpdateRejected("Active session id does not match.");
    }
    if (!unicode::canonicallyEqual(session.profileName, stored->profileName) ||
        session.startedAt != stored->startedAt) {
        throw HelperCommandError::sessionUpdateRejected(
            "Active session identity cannot be changed during a lock.");
    }
    if (session.endsAt < stored->endsAt) {
        throw HelperCommandError::sessionUpdateRejected("Active session time cannot be shortened.");
    }
    if (!sessionIncludesExistingTargets(session, *stored)) {
        throw HelperCommandError::sessionUpdateRejected(
            "Active session targets cannot be removed during a lock.");
    }
    applyBlocks(session, stored);
    return status("Session updated.");
}

HelperStatus BlockerService::cleanupIfExpired() {
    if (std::optional<HelperSession> stored = loadStoredSession()) {
        if (isRunning(*stored)) throw HelperCommandError::activeSessionLocked(stored->endsAt);
    }
    restore(false);
    return status("Expired session restored.");
}

bool BlockerService::sessionIncludesExistingTargets(const HelperSession& next,
                                                    const HelperSession& existing) const {
    std::set<std::string> bundleIdentifiers;
    for (const auto& app : next.apps) {
        bundleIdentifiers.insert(unicode::canonicalForm(app.bundleIdentifier));
    }
    std::set<std::string> websiteIDs;
    for (const auto& website : next.websites) websiteIDs.insert(unicode::canonicalForm(website.id));

    for (const auto& app : existing.apps) {
        if (bundleIdentifiers.count(unicode::canonicalForm(app.bundleIdentifier)) == 0) {
            return false;
        }
    }
    for (const auto& website : existing.websites) {
        if (websiteIDs.count(unicode::canonicalForm(website.id)) == 0) return false;
    }
    return true;
}

void BlockerService::applyBlocks(const HelperSession& session,
                                 const std::optional<HelperSession>& previousSession) {
    fileManager_->createDirectories(paths_.stateDirectory());
    prepareCommandDirectory();

    const bool stopApplications =
        !previousSession || appSetSignature(*previousSession) != appSetSignature(session);

    fileManager_->writeFileAtomically(paths_.statePath(), encoder_.encode(session), stateFileMode);

    if (!stopApplications) return;
    std::vector<HelperApp> apps = session.apps;
    apps.insert(apps.end(), session.browserBlockingApps.begin(), session.browserBlockingApps.end());
    appendBlockedApplicationEvents(applicationBlocker_->terminate(
        apps, session.id, controlledChromeAllowedProcessMatchers(session)));
}

}  // namespace quillaro::helper
