/*
 * Builds and updates the session records that are stored and sent to the blocking helper, all as
 * loose key-value objects. sessionFromRequest makes a new session from a request,
 * updatedActiveSessionFromRequest extends a session that is still running and merges in new
 * targets, and helperSessionFromSession prepares a stored session for sending. All three share one
 * rule for the browser keys: when enforcement is off, the controlled-browser directory, process
 * marker and blocking app list are removed, and when it is on they are filled in. Times come from
 * the injected clock, floored to whole seconds.
 */
#include "quillaro/app/SessionModel.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "quillaro/app/BrowserBlockingApps.hpp"
#include "quillaro/app/ControlledChrome.hpp"
#include "quillaro/app/ControlledSessionMarker.hpp"
#include "quillaro/app/SessionMerge.hpp"
#include "quillaro/app/SessionPredicates.hpp"
#include "quillaro/support/Iso8601.hpp"
#include "quillaro/support/Uuid.hpp"

namespace quillaro::app {
namespace {

constexpr double kSecondsPerMinute = 60.0;
constexpr double kDefaultSessionMinutes = 45.0;
constexpr double kShortestSessionSeconds = 60.0;
constexpr std::string_view kDefaultProfileName = "Deep Work";

// A whole number of minutes read from a loose value: the fraction is dropped; a value that is not
// a number, or not finite, counts as absent. Kept as a double so that no size overflows.
std::optional<double> wholeMinutes(const LooseValue* value) {
    if (!isNumber(value)) return std::nullopt;
    double number = numberOrDefault(value, 0.0);
    if (!std::isfinite(number)) return std::nullopt;
    // For example, 12.9 gives 12 and -3.5 gives -3; callers treat a result of zero or less as no
    // positive duration.
    return std::trunc(number);
}

// `base` moved by `seconds`, clamped to the range the date form can write.
support::Instant endAfter(support::Instant base, double seconds) {
    // When the sum cannot be written, the latest writable instant is used instead, so even a
    // request for 1e12 minutes gives a valid end date.
    auto end = support::addSecondsClamped(base, seconds);
    return end ? *end : support::latestWritableInstant();
}

// True only for an array with at least one element; a missing key, a non-array or an empty array
// all give false.
bool holdsElements(const LooseValue& session, const char* key) {
    const LooseValue* value = valueForKey(session, key);
    return isArray(value) && !value->empty();
}

// A value that is not an array, such as a string or a number, becomes an empty array, so merging
// and emptiness checks always see an array.
LooseValue arrayOrEmpty(const LooseValue* value) {
    return isArray(value) ? *value : LooseValue::array();
}

}  // namespace

SessionModel::SessionModel(std::filesystem::path browserRoot,
                           std::filesystem::path controlledChromeProfileBase, Now now,
                           platform::DesktopApplicationCatalog* desktopApplications)
    : browserRoot_(std::move(browserRoot)),
      controlledChromeProfileBase_(std::move(controlledChromeProfileBase)),
      now_(std::move(now)),
      desktopApplications_(desktopApplications) {
    // Without a clock, the current date is used, so every later now_() call has something to run.
    if (!now_) now_ = [] { return currentDate(); };
}

LooseValue SessionModel::browserBlockingApps() const {
    return app::browserBlockingApps(browserRoot_, desktopApplications_);
}

std::string SessionModel::defaultControlledChromeProfilePath() const {
    return app::defaultControlledChromeProfilePath(controlledChromeProfileBase_);
}

void SessionModel::applyBrowserKeys(LooseValue& session, bool enforcement) const {
    if (!enforcement) {
        session.erase("controlledChromeUserDataDir");
        session.erase("controlledChromeProcessMarker");
        session.erase("browserBlockingApps");
        return;
    }
    // The data directory and marker are set only when empty, so repeated calls keep the same
    // marker, while the blocking app list is rebuilt on every call.
    if (stringOrDefault(valueForKey(session, "controlledChromeUserDataDir"), "").empty()) {
        session["controlledChromeUserDataDir"] = defaultControlledChromeProfilePath();
    }
    if (sessionProcessMarker(session).empty()) {
        session["controlledChromeProcessMarker"] = makeControlledSessionMarker();
    }
    session["browserBlockingApps"] = browserBlockingApps();
}

LooseValue SessionModel::sessionFromRequest(const LooseValue& request) const {
    // Flooring drops fractions of a second, so a clock reading 10:00:00.7 starts the session at
    // 10:00:00, and both stored dates are in whole seconds.
    auto startedAt = std::chrono::floor<std::chrono::seconds>(now_());

    double minutes =
        wholeMinutes(valueForKey(request, "durationMinutes")).value_or(kDefaultSessionMinutes);
    // An absent or non-numeric duration gives 45 minutes (2700 s); zero or a negative value,
    // including 0.4 truncated to 0, gives the 60-second shortest session; 30 gives 1800 s.
    double durationSeconds = minutes > 0 ? minutes * kSecondsPerMinute : kShortestSessionSeconds;
    auto endsAt = endAfter(startedAt, durationSeconds);

    std::string profileName =
        stringOrDefault(valueForKey(request, "profileName"), kDefaultProfileName);
    if (profileName.empty()) profileName = kDefaultProfileName;

    LooseValue apps = arrayOrEmpty(valueForKey(request, "apps"));
    LooseValue websites = arrayOrEmpty(valueForKey(request, "websites"));

    std::string id;
    const LooseValue* prepared = valueForKey(request, "preparedBrowserSession");
    // The id of a prepared browser session is reused when it is a non-empty string; otherwise a
    // fresh lowercase UUID is made.
    if (isDictionary(prepared)) id = stringOrDefault(valueForKey(*prepared, "id"), "");
    if (id.empty()) id = support::makeLowercaseUuid();

    // Enforcement is on only when the request names at least one app or website; otherwise the
    // browser keys are never added.
    bool enforcement = !apps.empty() || !websites.empty();

    LooseValue session = LooseValue::object();
    session["id"] = id;
    session["profileName"] = profileName;
    session["startedAt"] = support::formatISO8601(startedAt);
    session["endsAt"] = support::formatISO8601(endsAt);
    session["apps"] = std::move(apps);
    session["websites"] = std::move(websites);
    session["websiteMode"] =
        normalizeWebsiteMode(valueForKey(request, "websiteMode"), kWebsiteModeAllowlist);
    session["browserEnforcementEnabled"] = enforcement;
    if (enforcement) applyBrowserKeys(session, true);
    return session;
}

std::optional<LooseValue> SessionModel::updatedActiveSessionFromRequest(
    const LooseValue& request, const LooseValue& currentSession, NativeError* error) const {
    // Instants in whole seconds (not the clock's own resolution) reach the year 9999 safely; an
    // end in whole seconds lies after the present moment exactly when it lies after its second.
    auto currentEnd =
        support::parseISO8601(stringOrDefault(valueForKey(currentSession, "endsAt"), ""));
    auto presentSecond = std::chrono::floor<std::chrono::seconds>(now_());
    // An endsAt that is missing or cannot be parsed, a session that is not a dictionary, or an end
    // at or before the present second all count as expired; an end at 10:00:05 has expired when
    // the clock reads 10:00:05.4.
    if (!currentEnd || !isDictionary(currentSession) || *currentEnd <= presentSecond) {
        if (error != nullptr)
            *error = nativeError("session_expired", "Active session has expired.");
        return std::nullopt;
    }

    // Only a positive whole number moves the end: 20 adds 1200 s, while absent, zero or negative
    // values add nothing, and the targets are still merged below.
    double minutes = wholeMinutes(valueForKey(request, "additionalMinutes")).value_or(0.0);
    double extraSeconds = minutes > 0 ? minutes * kSecondsPerMinute : 0.0;
    auto endsAt = endAfter(*currentEnd, extraSeconds);

    LooseValue session = currentSession;
    session["endsAt"] = support::formatISO8601(endsAt);
    session["apps"] =
        mergeUniqueByKeys(arrayOrEmpty(valueForKey(currentSession, "apps")),
                          arrayOrEmpty(valueForKey(request, "apps")), applicationMergeKeys());
    session["websites"] =
        mergeUniqueByKeys(arrayOrEmpty(valueForKey(currentSession, "websites")),
                          arrayOrEmpty(valueForKey(request, "websites")), websiteMergeKeys());
    // A session that holds targets is locked in its mode: the helper keeps the mode it was sent
    // (the one the helper form gives it) and refuses another, which would turn an allowlist into
    // a blocklist or back. A session without targets blocks nothing, so its mode is free.
    const bool currentHoldsTargets = holdsElements(currentSession, "apps") ||
                                     holdsElements(currentSession, "websites") ||
                                     sessionNeedsControlledBrowser(currentSession);
    // Without targets, the request's mode wins, then the stored mode, then blocklist; a session
    // that holds apps keeps its stored mode whatever the request sends.
    session["websiteMode"] =
        currentHoldsTargets
            ? normalizeWebsiteMode(valueForKey(currentSession, "websiteMode"),
                                   kWebsiteModeAllowlist)
            : normalizeWebsiteMode(valueForKey(request, "websiteMode"),
                                   normalizeWebsiteMode(valueForKey(currentSession, "websiteMode"),
                                                        kWebsiteModeBlocklist));

    // A session that already needs the controlled browser keeps enforcement even with no apps or
    // websites, so its browser keys are not stripped.
    bool enforcement = !session["apps"].empty() || !session["websites"].empty() ||
                       sessionNeedsControlledBrowser(currentSession);
    session["browserEnforcementEnabled"] = enforcement;
    applyBrowserKeys(session, enforcement);
    return session;
}

LooseValue SessionModel::helperSessionFromSession(const LooseValue& session) const {
    // A value that is not a dictionary is replaced by an empty object, so the keys set below
    // always go into an object.
    LooseValue helperSession = isDictionary(session) ? session : LooseValue::object();
    if (sessionNeedsControlledBrowser(helperSession)) {
        helperSession["browserBlockingApps"] = browserBlockingApps();
        if (stringOrDefault(valueForKey(helperSession, "controlledChromeUserDataDir"), "")
                .empty()) {
            helperSession["controlledChromeUserDataDir"] = defaultControlledChromeProfilePath();
        }
        // The marker is sent as the session holds it; an empty one is not replaced here.
    } else {
        helperSession.erase("controlledChromeUserDataDir");
        helperSession.erase("controlledChromeProcessMarker");
        helperSession.erase("browserBlockingApps");
    }
    // The mode is always written, with allowlist as the fallback passed to normalizeWebsiteMode.
    helperSession["websiteMode"] =
        normalizeWebsiteMode(valueForKey(helperSession, "websiteMode"), kWebsiteModeAllowlist);
    return helperSession;
}

}  // namespace quillaro::app
