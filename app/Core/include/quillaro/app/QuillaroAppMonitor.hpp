#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillaro/app/ApplicationMonitor.hpp"
#include "quillaro/app/ApplicationWorkspace.hpp"
#include "quillaro/app/ControlledBrowserControl.hpp"
#include "quillaro/app/ControlledBrowserExemption.hpp"
#include "quillaro/app/LooseValue.hpp"
#include "quillaro/platform/Menu.hpp"
#include "quillaro/platform/NotificationCenter.hpp"
#include "quillaro/platform/ProcessSource.hpp"
#include "quillaro/platform/RepeatingTimer.hpp"
#include "quillaro/platform/SerialQueue.hpp"
#include "quillaro/platform/StatusItem.hpp"
#include "quillaro/platform/UserDefaults.hpp"
#include "quillaro/platform/UserNotificationCenter.hpp"

namespace quillaro::app {

// User-defaults key of the helper event ids already turned into notifications.
inline constexpr const char* kDeliveredBlockedEventIdsDefaultsKey =
    "QuillaroDeliveredBlockedApplicationEventIDs";
inline constexpr const char* kSessionEndedNotificationIdentifier = "quillaro-session-ended";
inline constexpr const char* kSessionEndedNotificationTitle = "Quillaro lock ended";
inline constexpr const char* kSessionEndedNotificationBody =
    "Your lock has ended. Apps and websites are available again.";
inline constexpr const char* kBlockedAppNotificationPrefix = "quillaro-blocked-app-";
inline constexpr const char* kBlockedAppNotificationThread = "quillaro-blocked-app";
inline constexpr const char* kBlockedAppNotificationTitle = "App locked by Quillaro";

// The monitor's fixed values; tests shorten the delays.
struct QuillaroAppMonitorSettings {
    std::chrono::milliseconds tickInterval{1000};
    std::chrono::milliseconds forceStopDelay{1000};
    std::chrono::seconds notificationCooldown{30};
    std::chrono::seconds blockedNameDisplayTime{7};
    std::size_t deliveredIdLimit = 200;
    // Processes of root and the system accounts (real user id below this) are never stopped.
    uid_t firstOrdinaryUserId = 1000;
    // This program's own process, which is never stopped, and the only parent of a controlled
    // browser the monitor spares (0: this process).
    pid_t ownProcessId = 0;
    // The user the program runs as (0: this process's real user id, read at construction).
    // Only that user's processes are stopped; a program run by root (not how it is used) stops
    // those of every ordinary user.
    uid_t ownUserId = 0;
    // The programs a controlled browser may run: the Chrome the controller launches and the
    // files behind it (see `ControlledBrowserExemption`). None: no browser is spared.
    std::vector<std::filesystem::path> trustedBrowserPrograms;
    // Whether `startMonitoringWithSession` starts the repeating timer (tests call `tick`).
    bool startsTimer = true;
};

// What the monitor works with; owned by the program's wiring code and outliving the monitor.
struct QuillaroAppMonitorCollaborators {
    // The main queue: the monitor lives there.
    platform::SerialQueue& mainQueue;
    platform::UserDefaults& userDefaults;
    ApplicationWorkspace& workspace;
    ControlledBrowserControl& controlledBrowser;
    platform::UserNotificationCenter& userNotifications;
    platform::StatusBar& statusBar;
    // In-process notifications ("QuillaroOpenMainWindowNotification").
    platform::NotificationCenter& notificationCenter;
    // Asks the application to terminate (the delegate refuses during a session).
    std::function<void()> requestTermination;
    // The processes (parents, programs, arguments) for telling the controlled Chrome apart.
    platform::ProcessSource& processes;
    // The helper's blocked-application event log.
    std::filesystem::path blockedAppEventsPath;
    // The clock (the system clock when empty).
    std::function<std::chrono::system_clock::time_point()> now;
    QuillaroAppMonitorSettings settings;
};

// The application's own enforcement and presence while a lock session runs: holds the running
// session and ticks once a second until its `endsAt`; stops blocked applications the moment
// they launch (politely, then by force after 1 s), sparing the controlled Chrome (the browser
// process this program started, and its own processes: `ControlledBrowserExemption`), root and
// system processes and this program; reports a block (status item, notification) only when the
// polite request reached the process as it was listed, never for one that has ended since or
// whose pid another process has now; keeps the
// controlled browser enforcing and releases it when the session ends; turns the helper's
// blocked-application events into notifications, each event once; schedules the session-ended
// notification for `endsAt`; owns the status item (countdown, recent blocked name, menu); clears
// the stored session after it has ended.
//
// Lives on the main queue: every operation runs there. `restoreFromDefaults` and
// `startMonitoringWithSession` move there by themselves; `currentSessionIsActive` may be asked
// from any thread (it reads a copy kept under a lock). Work left on the main queue (timer,
// delayed force stops, workspace events) reaches the monitor only while it is alive.
class QuillaroAppMonitor final : public ApplicationMonitor {
  public:
    explicit QuillaroAppMonitor(QuillaroAppMonitorCollaborators collaborators);
    ~QuillaroAppMonitor() override;
    QuillaroAppMonitor(const QuillaroAppMonitor&) = delete;
    QuillaroAppMonitor& operator=(const QuillaroAppMonitor&) = delete;

    void restoreFromDefaults() override;
    bool currentSessionIsActive() override;
    void startMonitoringWithSession(const LooseValue& session) override;

    // ---- on the main queue ----
    void tick();
    void applicationLaunched(const std::shared_ptr<WorkspaceApplication>& application);
    void applicationActivated(const std::shared_ptr<WorkspaceApplication>& application);
    void terminateBlockedRunningApplications();
    void terminateIfBlocked(const std::shared_ptr<WorkspaceApplication>& application);
    bool isControlledChromeApplication(const WorkspaceApplication& application);
    void recordBlockedApplicationWithName(const std::string& name,
                                          const std::string& bundleIdentifier);
    void pollHelperBlockedApplicationEvents();
    void saveDeliveredBlockedEventIdentifiers();
    void scheduleSessionEndedNotificationForSession(const LooseValue& session);
    void deliverBlockedApplicationNotificationWithName(const std::string& name,
                                                       const std::string& bundleIdentifier);
    std::string recentBlockedApplicationName();
    void updateStatusItemWithSession(const LooseValue* session);
    void openQuillaro();
    void quitQuillaro();

    // Names longer than 18 characters: the first 18 followed by "..."; others unchanged.
    static std::string shortApplicationName(const std::string& name);
    // The countdown text for `remaining` (rounded up to a whole second; negative shows 0:00).
    static std::string countdownText(std::chrono::system_clock::duration remaining);

    // ---- inspection (main queue) ----
    const std::optional<LooseValue>& session() const { return session_; }
    const std::set<std::string>& blockedBundleIdentifiers() const {
        return blockedBundleIdentifiers_;
    }
    const std::set<std::string>& deliveredBlockedEventIdentifiers() const {
        return deliveredBlockedEventIdentifiers_;
    }
    bool timerRunning() const { return timer_ != nullptr; }

  private:
    std::chrono::system_clock::time_point now() const;
    std::set<std::string> loadDeliveredBlockedEventIdentifiers();
    void startMonitoringOnMain(const LooseValue& session);
    void endMonitoring();
    void setSession(std::optional<LooseValue> session);
    // Adds a request when notifications are (or become) authorised.
    void postWhenAuthorised(platform::UserNotificationRequest request);
    std::shared_ptr<platform::Menu> buildMenu(const std::string& title,
                                              const std::string& recentName);

    QuillaroAppMonitorCollaborators collaborators_;
    ControlledBrowserExemption exemption_;
    std::unique_ptr<platform::RepeatingTimer> timer_;
    std::optional<LooseValue> session_;
    std::set<std::string> blockedBundleIdentifiers_;
    std::string lastBlockedApplicationName_;
    std::optional<std::chrono::system_clock::time_point> lastBlockedAt_;
    std::map<std::string, std::chrono::system_clock::time_point>
        lastNotificationDatesByBundleIdentifier_;
    std::set<std::string> deliveredBlockedEventIdentifiers_;

    // A copy of the session for `currentSessionIsActive` on other threads.
    mutable std::mutex sessionMutex_;
    std::optional<LooseValue> sessionCopy_;
    // Queued work holds this weakly and does nothing once the monitor is gone.
    std::shared_ptr<QuillaroAppMonitor*> self_;
};

}  // namespace quillaro::app
