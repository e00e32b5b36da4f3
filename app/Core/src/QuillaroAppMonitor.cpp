/*
 * Watches a focus session. While a session is active, it terminates running or newly launched
 * applications whose bundle identifier the session lists, and it reports blocks found by its own
 * terminations and in the helper's event log. It posts user notifications and keeps the status-bar
 * title, tooltip and menu current. Workspace callbacks, timers and menu actions reach the monitor
 * through weak pointers to self_ and run on mainQueue, so after destruction they find nothing and
 * return. startMonitoringWithSession or restoreFromDefaults begins a session, tick repeats the
 * checks, and endMonitoring clears both memory and stored defaults once the session is no longer
 * active.
 */
#include "quillaro/app/QuillaroAppMonitor.hpp"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "quillaro/app/AppDelegate.hpp"
#include "quillaro/app/ControlledChrome.hpp"
#include "quillaro/app/Iso8601Dates.hpp"
#include "quillaro/app/LocalizedCaseInsensitiveOrder.hpp"
#include "quillaro/app/SessionPredicates.hpp"
#include "quillaro/support/Uuid.hpp"

namespace quillaro::app {
namespace {

constexpr const char* kIdleTitle = "Quil";
constexpr const char* kIdleToolTip = "Quillaro is idle.";
constexpr const char* kRunningToolTip = "Quillaro is blocking selected apps and websites.";
// Names longer than 18 characters are cut to 18 and followed by "...".
constexpr std::size_t kShortNameLimit = 18;
// The event log is written by the helper; a bigger file is not read.
constexpr std::uintmax_t kMaximumEventLogBytes = 16 * 1024 * 1024;

// Replaces only the first "%@"; a pattern without one is returned unchanged.
std::string format(const char* pattern, const std::string& value) {
    std::string text = pattern;
    auto at = text.find("%@");
    if (at != std::string::npos) text.replace(at, 2, value);
    return text;
}

// The bundle identifiers of the dictionary entries of `session`[key] (when an array).
void collectBundleIdentifiers(const LooseValue& session, const char* key,
                              std::set<std::string>& into) {
    const LooseValue* entries = valueForKey(session, key);
    if (!isArray(entries)) return;
    for (const auto& entry : *entries) {
        if (!isDictionary(entry)) continue;
        std::string bundle = stringOrDefault(valueForKey(entry, "bundleIdentifier"), "");
        if (!bundle.empty()) into.insert(bundle);
    }
}

// An empty, missing or unreadable file, or one over 16 MiB, gives nullopt; otherwise the whole
// file is returned as bytes.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    if (error || size == 0 || size > kMaximumEventLogBytes) return std::nullopt;
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// The collaborators with this process as the program's own when none was named.
QuillaroAppMonitorCollaborators withOwnProcessAndUser(
    QuillaroAppMonitorCollaborators collaborators) {
    // Zero means unset. When running as root, getuid gives 0 again, which later switches off the
    // same-user check in terminateIfBlocked.
    if (collaborators.settings.ownProcessId == 0) collaborators.settings.ownProcessId = getpid();
    if (collaborators.settings.ownUserId == 0) collaborators.settings.ownUserId = getuid();
    return collaborators;
}

}  // namespace

QuillaroAppMonitor::QuillaroAppMonitor(QuillaroAppMonitorCollaborators collaborators)
    : collaborators_(withOwnProcessAndUser(std::move(collaborators))),
      exemption_(collaborators_.processes, collaborators_.settings.trustedBrowserPrograms,
                 collaborators_.settings.ownProcessId),
      self_(std::make_shared<QuillaroAppMonitor*>(this)) {
    // Loaded at start so that helper events already reported in an earlier run are not reported
    // twice.
    deliveredBlockedEventIdentifiers_ = loadDeliveredBlockedEventIdentifiers();
    std::weak_ptr<QuillaroAppMonitor*> weak = self_;
    auto& queue = collaborators_.mainQueue;
    // Makes the launch or activation callback, which hops to the main queue and calls the monitor
    // only while self_ still exists.
    auto forward = [weak, &queue](bool launched) {
        return [weak, &queue, launched](std::shared_ptr<WorkspaceApplication> application) {
            queue.async([weak, launched, application] {
                auto self = weak.lock();
                if (!self) return;
                if (launched) {
                    (*self)->applicationLaunched(application);
                } else {
                    (*self)->applicationActivated(application);
                }
            });
        };
    };
    collaborators_.workspace.setObservers(forward(true), forward(false));
}

// Removes the observers and stops the timer, so the workspace stops calling in and no tick fires.
QuillaroAppMonitor::~QuillaroAppMonitor() {
    collaborators_.workspace.setObservers({}, {});
    if (timer_) timer_->invalidate();
}

// An injected clock, when set, replaces the system clock for every session, display and cool-down
// check.
std::chrono::system_clock::time_point QuillaroAppMonitor::now() const {
    return collaborators_.now ? collaborators_.now() : std::chrono::system_clock::now();
}

// sessionCopy_ is the copy that currentSessionIsActive reads under sessionMutex_; session_ is read
// without the lock by main-queue code.
void QuillaroAppMonitor::setSession(std::optional<LooseValue> session) {
    {
        std::lock_guard lock(sessionMutex_);
        sessionCopy_ = session;
    }
    session_ = std::move(session);
}

void QuillaroAppMonitor::restoreFromDefaults() {
    // Off the main queue, the call is posted there and returns at once.
    if (!collaborators_.mainQueue.isCurrent()) {
        std::weak_ptr<QuillaroAppMonitor*> weak = self_;
        collaborators_.mainQueue.async([weak] {
            if (auto self = weak.lock()) (*self)->restoreFromDefaults();
        });
        return;
    }
    auto stored = collaborators_.userDefaults.objectForKey(kActiveSessionDefaultsKey);
    // A stored session resumes only if it is a dictionary that is still active now. Anything else
    // is deleted, and the status item shows idle.
    if (stored && isDictionary(*stored) && sessionIsActive(*stored, now())) {
        startMonitoringOnMain(*stored);
        return;
    }
    collaborators_.userDefaults.removeObjectForKey(kActiveSessionDefaultsKey);
    updateStatusItemWithSession(nullptr);
}

bool QuillaroAppMonitor::currentSessionIsActive() {
    std::lock_guard lock(sessionMutex_);
    return sessionCopy_ && sessionIsActive(*sessionCopy_, now());
}

void QuillaroAppMonitor::startMonitoringWithSession(const LooseValue& session) {
    if (!collaborators_.mainQueue.isCurrent()) {
        std::weak_ptr<QuillaroAppMonitor*> weak = self_;
        collaborators_.mainQueue.async([weak, copy = session] {
            if (auto self = weak.lock()) (*self)->startMonitoringOnMain(copy);
        });
        return;
    }
    startMonitoringOnMain(session);
}

// setSession comes first because the termination and event steps below check
// currentSessionIsActive, and the status item reads session_.
void QuillaroAppMonitor::startMonitoringOnMain(const LooseValue& session) {
    setSession(session);
    collaborators_.controlledBrowser.startWithSession(session);
    std::set<std::string> blocked;
    collectBundleIdentifiers(session, "apps", blocked);
    collectBundleIdentifiers(session, "browserBlockingApps", blocked);
    blockedBundleIdentifiers_ = std::move(blocked);
    // Any earlier timer is stopped before a new one is made, so restarting a session leaves a
    // single timer.
    if (timer_) timer_->invalidate();
    timer_.reset();
    if (collaborators_.settings.startsTimer) {
        std::weak_ptr<QuillaroAppMonitor*> weak = self_;
        timer_ = std::make_unique<platform::RepeatingTimer>(
            collaborators_.mainQueue, collaborators_.settings.tickInterval, [weak] {
                if (auto self = weak.lock()) (*self)->tick();
            });
    }
    scheduleSessionEndedNotificationForSession(session);
    terminateBlockedRunningApplications();
    pollHelperBlockedApplicationEvents();
    updateStatusItemWithSession(&*session_);
}

void QuillaroAppMonitor::tick() {
    // While the session is active, each tick keeps the controlled browser running, terminates
    // blocked applications, reads helper events and refreshes the countdown. Otherwise monitoring
    // ends.
    if (currentSessionIsActive()) {
        collaborators_.controlledBrowser.ensureRunningForSession(*session_);
        terminateBlockedRunningApplications();
        pollHelperBlockedApplicationEvents();
        updateStatusItemWithSession(&*session_);
        return;
    }
    endMonitoring();
}

// Clears in-memory and stored state, including delivered event identifiers, so the next session
// starts with none.
void QuillaroAppMonitor::endMonitoring() {
    collaborators_.controlledBrowser.releaseControlKeepingBrowser();
    setSession(std::nullopt);
    blockedBundleIdentifiers_.clear();
    lastBlockedApplicationName_.clear();
    lastBlockedAt_.reset();
    lastNotificationDatesByBundleIdentifier_.clear();
    deliveredBlockedEventIdentifiers_.clear();
    collaborators_.userDefaults.removeObjectForKey(kDeliveredBlockedEventIdsDefaultsKey);
    collaborators_.userDefaults.removeObjectForKey(kActiveSessionDefaultsKey);
    collaborators_.userDefaults.synchronize();
    if (timer_) timer_->invalidate();
    timer_.reset();
    updateStatusItemWithSession(nullptr);
}

void QuillaroAppMonitor::applicationLaunched(
    const std::shared_ptr<WorkspaceApplication>& application) {
    terminateIfBlocked(application);
}

void QuillaroAppMonitor::applicationActivated(
    const std::shared_ptr<WorkspaceApplication>& application) {
    terminateIfBlocked(application);
}

void QuillaroAppMonitor::terminateBlockedRunningApplications() {
    // An empty blocked set skips the scan of running applications.
    if (!currentSessionIsActive() || blockedBundleIdentifiers_.empty()) return;
    for (const auto& application : collaborators_.workspace.runningApplications()) {
        terminateIfBlocked(application);
    }
}

void QuillaroAppMonitor::terminateIfBlocked(
    const std::shared_ptr<WorkspaceApplication>& application) {
    // Skipped when the application has already terminated or no session is active.
    if (!application || application->isTerminated()) return;
    if (!currentSessionIsActive()) return;
    // The application, or another one running the same program, must be blocked.
    std::string bundle = application->bundleIdentifier();
    std::string name = application->localizedName();
    // When the application's own identifier is not blocked, the first blocked alias is used
    // instead, and its name replaces the application's name.
    if (bundle.empty() || !blockedBundleIdentifiers_.contains(bundle)) {
        bundle.clear();
        for (auto& [otherBundle, otherName] : application->alsoKnownAs()) {
            if (!otherBundle.empty() && blockedBundleIdentifiers_.contains(otherBundle)) {
                bundle = std::move(otherBundle);
                name = std::move(otherName);
                break;
            }
        }
        if (bundle.empty()) return;
    }
    // Never this program, never a process of root or a system account, and never another
    // user's process.
    if (application->processIdentifier() == collaborators_.settings.ownProcessId) return;
    // Real user IDs below firstOrdinaryUserId are spared, including the 0 given to processes whose
    // user cannot be read.
    if (application->realUserId() < collaborators_.settings.firstOrdinaryUserId) return;
    const uid_t ownUser = collaborators_.settings.ownUserId;
    if (ownUser != 0 && application->realUserId() != ownUser) return;
    // This session's controlled Chrome is spared even when its bundle is blocked.
    if (isControlledChromeApplication(*application)) return;

    // A block is reported only when the request reached the very process that was listed (same
    // pid, same start time). One that ended meanwhile (a closed tab's renderer) or whose pid now
    // names another process was not blocked: the request finds nothing, and nothing is said.
    if (!application->terminate()) return;
    // An empty name is reported by its bundle identifier.
    recordBlockedApplicationWithName(name.empty() ? bundle : name, bundle);
    std::weak_ptr<QuillaroAppMonitor*> weak = self_;
    // After forceStopDelay, an application still running is force-terminated, but only while the
    // monitor exists.
    collaborators_.mainQueue.asyncAfter(collaborators_.settings.forceStopDelay,
                                        [weak, application] {
                                            if (!weak.lock()) return;
                                            if (!application->isTerminated()) {
                                                application->forceTerminate();
                                            }
                                        });
}

// Needs the session's controlledChromeUserDataDir and process marker; without both, nothing is
// spared here.
bool QuillaroAppMonitor::isControlledChromeApplication(const WorkspaceApplication& application) {
    if (!session_) return false;
    std::string folder = stringOrDefault(valueForKey(*session_, "controlledChromeUserDataDir"), "");
    std::string marker = sessionProcessMarker(*session_);
    if (folder.empty() || marker.empty()) return false;
    return exemption_.spares(application.processIdentifier(),
                             controlledChromeCommandLineNeedles(folder, marker));
}

// Sets the recent name that the status item shows, then notifies, subject to the per-bundle
// cool-down.
void QuillaroAppMonitor::recordBlockedApplicationWithName(const std::string& name,
                                                          const std::string& bundleIdentifier) {
    lastBlockedApplicationName_ = name.empty() ? bundleIdentifier : name;
    lastBlockedAt_ = now();
    updateStatusItemWithSession(session_ ? &*session_ : nullptr);
    deliverBlockedApplicationNotificationWithName(lastBlockedApplicationName_, bundleIdentifier);
}

// Reads the helper's JSON event array; a missing, empty, oversized or non-array file is ignored.
void QuillaroAppMonitor::pollHelperBlockedApplicationEvents() {
    if (!currentSessionIsActive()) return;
    auto text = readSmallFile(collaborators_.blockedAppEventsPath);
    if (!text) return;
    auto events = LooseValue::parse(*text, nullptr, false);
    if (!events.is_array()) return;
    const std::string sessionId = stringOrDefault(valueForKey(*session_, "id"), "");
    bool changed = false;
    for (const auto& event : events) {
        if (!isDictionary(event)) continue;
        std::string eventId = stringOrDefault(valueForKey(event, "id"), "");
        std::string eventSession = stringOrDefault(valueForKey(event, "sessionID"), "");
        std::string bundle = stringOrDefault(valueForKey(event, "bundleIdentifier"), "");
        // A missing name falls back to the bundle identifier.
        std::string name = stringOrDefault(valueForKey(event, "name"), bundle);
        if (eventId.empty() || deliveredBlockedEventIdentifiers_.contains(eventId)) continue;
        // Session IDs are compared only when both are present, so an event without one counts for
        // the current session.
        if (!sessionId.empty() && !eventSession.empty() && sessionId != eventSession) continue;
        // Events for bundles this session does not block are skipped without being marked
        // delivered.
        if (bundle.empty() || !blockedBundleIdentifiers_.contains(bundle)) continue;
        deliveredBlockedEventIdentifiers_.insert(eventId);
        changed = true;
        recordBlockedApplicationWithName(name, bundle);
    }
    // Saved only when something new was delivered.
    if (changed) saveDeliveredBlockedEventIdentifiers();
}

std::set<std::string> QuillaroAppMonitor::loadDeliveredBlockedEventIdentifiers() {
    std::set<std::string> identifiers;
    auto stored = collaborators_.userDefaults.objectForKey(kDeliveredBlockedEventIdsDefaultsKey);
    if (!stored || !stored->is_array()) return identifiers;
    for (const auto& element : *stored) {
        // Non-string and empty entries are dropped.
        if (element.is_string() && !element.get<std::string>().empty()) {
            identifiers.insert(element.get<std::string>());
        }
    }
    return identifiers;
}

void QuillaroAppMonitor::saveDeliveredBlockedEventIdentifiers() {
    std::vector<std::string> sorted(deliveredBlockedEventIdentifiers_.begin(),
                                    deliveredBlockedEventIdentifiers_.end());
    const LocalizedCaseInsensitiveOrder order;
    // Sorted by the collation order, with case ignored.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&order](const auto& left, const auto& right) { return order(left, right); });
    const std::size_t limit = collaborators_.settings.deliveredIdLimit;
    // Over the limit, the first entries of that order are dropped and the last limit kept. For
    // example, limit 2 with "a", "b" and "c" keeps "b" and "c", and the set is replaced to match.
    if (sorted.size() > limit) {
        sorted.erase(sorted.begin(), sorted.end() - static_cast<std::ptrdiff_t>(limit));
        deliveredBlockedEventIdentifiers_ = std::set<std::string>(sorted.begin(), sorted.end());
    }
    collaborators_.userDefaults.setObject(kDeliveredBlockedEventIdsDefaultsKey, sorted);
    collaborators_.userDefaults.synchronize();
}

void QuillaroAppMonitor::postWhenAuthorised(platform::UserNotificationRequest request) {
    auto& center = collaborators_.userNotifications;
    // If authorisation has not been asked yet, it asks and posts only when granted. If authorized
    // or provisional, it posts now. For any other status, the request is dropped.
    switch (center.authorizationStatus()) {
        case platform::NotificationAuthorization::notDetermined:
            center.requestAuthorization(
                [&center, request = std::move(request)](bool granted) mutable {
                    if (granted) center.add(std::move(request));
                });
            break;
        case platform::NotificationAuthorization::authorized:
        case platform::NotificationAuthorization::provisional:
            center.add(std::move(request));
            break;
        default:
            break;
    }
}

void QuillaroAppMonitor::scheduleSessionEndedNotificationForSession(const LooseValue& session) {
    auto endsAt = parseISO8601Date(stringOrDefault(valueForKey(session, "endsAt"), ""));
    // No notification is scheduled for a missing, unparsable or already past end time.
    if (!endsAt || *endsAt <= now()) return;
    // A pending request with the same identifier is removed first, so restarting a session leaves
    // one reminder.
    collaborators_.userNotifications.removePendingRequests({kSessionEndedNotificationIdentifier});
    platform::UserNotificationRequest request;
    request.identifier = kSessionEndedNotificationIdentifier;
    request.threadIdentifier = kSessionEndedNotificationIdentifier;
    request.title = kSessionEndedNotificationTitle;
    request.body = kSessionEndedNotificationBody;
    request.deliverAt = *endsAt;
    postWhenAuthorised(std::move(request));
}

void QuillaroAppMonitor::deliverBlockedApplicationNotificationWithName(
    const std::string& name, const std::string& bundleIdentifier) {
    const auto present = now();
    auto last = lastNotificationDatesByBundleIdentifier_.find(bundleIdentifier);
    // Nothing is posted within the cool-down since the last notice for the same bundle. With a
    // 60-second cool-down, blocks at 0 s and 30 s give one notice, and a block at 61 s gives
    // another.
    if (last != lastNotificationDatesByBundleIdentifier_.end() &&
        present - last->second < collaborators_.settings.notificationCooldown) {
        return;
    }
    // Stored before authorisation is known, so a denied notification still starts the cool-down.
    lastNotificationDatesByBundleIdentifier_[bundleIdentifier] = present;
    platform::UserNotificationRequest request;
    // A fresh UUID keeps each notification distinct, while the shared thread identifier groups
    // them.
    request.identifier = std::string(kBlockedAppNotificationPrefix) + support::makeLowercaseUuid();
    request.threadIdentifier = kBlockedAppNotificationThread;
    request.title = kBlockedAppNotificationTitle;
    request.body = format("%@ is locked until your focus session ends.", name);
    postWhenAuthorised(std::move(request));
}

std::string QuillaroAppMonitor::recentBlockedApplicationName() {
    // The name is shown for blockedNameDisplayTime after the block, then cleared on the next read.
    if (lastBlockedApplicationName_.empty() || !lastBlockedAt_) return {};
    if (now() - *lastBlockedAt_ > collaborators_.settings.blockedNameDisplayTime) {
        lastBlockedApplicationName_.clear();
        lastBlockedAt_.reset();
        return {};
    }
    return lastBlockedApplicationName_;
}

std::string QuillaroAppMonitor::shortApplicationName(const std::string& name) {
    // Counted in characters (code points), never cutting one in half.
    std::size_t characters = 0;
    for (std::size_t index = 0; index < name.size(); ++index) {
        // UTF-8 continuation bytes (10xxxxxx) do not start a character.
        if ((static_cast<unsigned char>(name[index]) & 0xC0) == 0x80) continue;
        // Reached at the lead byte of the 19th character. A 20-letter ASCII name gives its first
        // 18 letters and "...", while an 18-letter name comes back unchanged.
        if (characters == kShortNameLimit) return name.substr(0, index) + "...";
        ++characters;
    }
    return name;
}

std::string QuillaroAppMonitor::countdownText(std::chrono::system_clock::duration remaining) {
    using namespace std::chrono;
    if (remaining <= system_clock::duration::zero()) return "0:00";
    auto seconds = duration_cast<std::chrono::seconds>(remaining);
    // Partial seconds round up: 59.2 s left shows "1:00", never "0:59" while time remains.
    if (seconds < remaining) seconds += std::chrono::seconds(1);
    long long total = seconds.count();
    char text[64];
    // Under an hour the text is m:ss; 3725 s shows "1:02:05".
    if (total < 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, (total / 60) % 60,
                      total % 60);
    }
    return text;
}

void QuillaroAppMonitor::updateStatusItemWithSession(const LooseValue* session) {
    platform::StatusItem& item = collaborators_.statusBar.statusItem();
    const std::string recent = recentBlockedApplicationName();
    std::string title = kIdleTitle;
    std::string toolTip = kIdleToolTip;
    // Outside an active session, the idle title and tooltip are shown; inside one, a recent block
    // replaces the countdown.
    if (session && currentSessionIsActive()) {
        if (!recent.empty()) {
            title = format("Quil blocking %@", shortApplicationName(recent));
            toolTip = format("Quillaro blocked %@ from opening.", recent);
        } else {
            auto endsAt = parseISO8601Date(stringOrDefault(valueForKey(*session, "endsAt"), ""));
            // An unparsable end time shows "0:00".
            std::string countdown = endsAt ? countdownText(*endsAt - now()) : "0:00";
            title = format("Quil %@", countdown);
            toolTip = kRunningToolTip;
        }
    }
    item.setTitleAndToolTip(title, toolTip);
    // The menu's second line appears only for a recent block in an active session.
    item.setMenu(buildMenu(title, session && currentSessionIsActive() ? recent : std::string()));
}

std::shared_ptr<platform::Menu> QuillaroAppMonitor::buildMenu(const std::string& title,
                                                              const std::string& recentName) {
    auto menu = std::make_shared<platform::Menu>();
    platform::MenuItem heading;
    heading.title = title;
    menu->addItem(heading);
    if (!recentName.empty()) {
        platform::MenuItem blocked;
        blocked.title = format("Blocked app open: %@", recentName);
        menu->addItem(blocked);
    }
    menu->addItem(platform::MenuItem::separator());
    std::weak_ptr<QuillaroAppMonitor*> weak = self_;
    platform::MenuItem open;
    open.title = "Open Quillaro";
    // Actions hold the monitor weakly, so after it is gone they do nothing.
    open.target = this;
    open.action = [weak] {
        if (auto self = weak.lock()) (*self)->openQuillaro();
    };
    menu->addItem(open);
    platform::MenuItem quit;
    quit.title = "Quit Quillaro";
    quit.target = this;
    quit.action = [weak] {
        if (auto self = weak.lock()) (*self)->quitQuillaro();
    };
    menu->addItem(quit);
    return menu;
}

void QuillaroAppMonitor::openQuillaro() {
    std::weak_ptr<QuillaroAppMonitor*> weak = self_;
    // Posted asynchronously, so the menu action returns before the main window is asked to open.
    collaborators_.mainQueue.async([weak] {
        if (auto self = weak.lock()) {
            (*self)->collaborators_.notificationCenter.post(kOpenMainWindowNotification, *self);
        }
    });
}

void QuillaroAppMonitor::quitQuillaro() {
    std::weak_ptr<QuillaroAppMonitor*> weak = self_;
    collaborators_.mainQueue.async([weak] {
        if (auto self = weak.lock()) {
            // Termination is requested only when a handler was supplied.
            if ((*self)->collaborators_.requestTermination) {
                (*self)->collaborators_.requestTermination();
            }
        }
    });
}

}  // namespace quillaro::app
