// The lock rules: apply, update and cleanup of the stored session.

#include <algorithm>
#include <cstdint>
#include <optional>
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

// What a stored target blocks, in canonical form: an app by its bundle identifier and path, a
// website by its id, domain and both subdomain flags.
std::string appTargetKey(const HelperApp& app) {
    return unicode::canonicalForm(app.bundleIdentifier) + "|" + unicode::canonicalForm(app.path);
}

std::string websiteTargetKey(const HelperWebsite& website) {
    return unicode::canonicalForm(website.id) + "|" + unicode::canonicalForm(website.domain) + "|" +
           (website.includeSubdomains ? "1" : "0") +
           (website.includeWildcardSubdomains ? "1" : "0");
}

// True when every app and website that `existing` blocks is blocked by `next` exactly as
// before: the same path under the same bundle identifier, the same domain and subdomain flags
// under the same website id. Entries may be added, also beside an old one under its identifier.
bool sessionKeepsEveryTargetUnchanged(const HelperSession& next, const HelperSession& existing) {
    std::set<std::string> apps;
    for (const auto& app : next.apps) apps.insert(appTargetKey(app));
    std::set<std::string> websites;
    for (const auto& website : next.websites) websites.insert(websiteTargetKey(website));
    return std::all_of(existing.apps.begin(), existing.apps.end(),
                       [&](const HelperApp& app) { return apps.count(appTargetKey(app)) != 0; }) &&
           std::all_of(existing.websites.begin(), existing.websites.end(),
                       [&](const HelperWebsite& website) {
                           return websites.count(websiteTargetKey(website)) != 0;
                       });
}

// The owner an applied session gets: the requesting user, unless that is root or the command
// line (no requester).
std::optional<std::uint32_t> ownerFor(std::optional<std::uint32_t> requestingUserID) {
    if (!requestingUserID || *requestingUserID == 0) return std::nullopt;
    return requestingUserID;
}

}  // namespace

void BlockerService::enforceOwnerRule(const HelperSession& stored,
                                      std::optional<std::uint32_t> requestingUserID) {
    if (!stored.ownerUserID || !requestingUserID || *requestingUserID == 0) return;
    if (*requestingUserID != *stored.ownerUserID && isRunning(stored)) {
        throw HelperCommandError::sessionOwnedByAnotherUser();
    }
}

HelperStatus BlockerService::apply(const HelperSession& session,
                                   std::optional<std::uint32_t> requestingUserID) {
    enforceRootRule();
    if (std::optional<HelperSession> stored = loadStoredSession()) {
        if (isRunning(*stored)) throw HelperCommandError::activeSessionLocked(stored->endsAt);
        // An ended session is simply replaced.
    }
    HelperSession owned = session;
    owned.ownerUserID = ownerFor(requestingUserID);
    applyBlocks(owned, std::nullopt);
    return status("Session applied.");
}

HelperStatus BlockerService::update(const HelperSession& session,
                                    std::optional<std::uint32_t> requestingUserID) {
    enforceRootRule();
    std::optional<HelperSession> stored = loadStoredSession();
    if (!stored || !isRunning(*stored)) throw HelperCommandError::noActiveSession();
    enforceOwnerRule(*stored, requestingUserID);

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
    // Nothing the lock blocks may come free: an app moved to another path under its old
    // bundle identifier would let the old program run, a website given another domain or
    // narrower subdomains would open what it blocked, and the other website mode turns an
    // allowlist into a blocklist (or back).
    if (!sessionKeepsEveryTargetUnchanged(session, *stored)) {
        throw HelperCommandError::sessionUpdateRejected(
            "Active session targets cannot be changed during a lock.");
    }
    if (!unicode::canonicallyEqual(session.websiteMode, stored->websiteMode)) {
        throw HelperCommandError::sessionUpdateRejected(
            "Active session website mode cannot be changed during a lock.");
    }
    HelperSession next = session;
    next.ownerUserID = stored->ownerUserID;
    applyBlocks(next, stored);
    return status("Session updated.");
}

HelperStatus BlockerService::cleanupIfExpired(std::optional<std::uint32_t> requestingUserID) {
    if (std::optional<HelperSession> stored = loadStoredSession()) {
        enforceOwnerRule(*stored, requestingUserID);
        if (isRunning(*stored)) throw HelperCommandError::activeSessionLocked(stored->endsAt);
    }
    restore(false, requestingUserID);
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
        apps, session.id, controlledChromeAllowedProcessMatchers(session), session.ownerUserID));
}

}  // namespace quillaro::helper
