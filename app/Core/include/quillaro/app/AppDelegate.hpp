#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "quillaro/app/ApplicationMonitor.hpp"
#include "quillaro/platform/Application.hpp"
#include "quillaro/platform/NotificationCenter.hpp"
#include "quillaro/platform/ScriptHost.hpp"
#include "quillaro/platform/SerialQueue.hpp"
#include "quillaro/platform/Updater.hpp"
#include "quillaro/platform/Window.hpp"

namespace quillaro::app {

// In-process notifications the delegate answers.
inline constexpr const char* kCheckForUpdatesNotification = "QuillaroCheckForUpdatesNotification";
inline constexpr const char* kOpenMainWindowNotification = "QuillaroOpenMainWindowNotification";
// The application-menu item added at start-up (ends in U+2026).
inline constexpr const char* kCheckForUpdatesMenuTitle = "Check for Updates\u2026";

// What the delegate works with; all owned by the program's wiring code and outliving it.
struct AppDelegateCollaborators {
    platform::Application& application;
    platform::ScriptHost& scriptHost;
    platform::SerialQueue& mainQueue;
    platform::NotificationCenter& notificationCenter;
    // The standard updater controller; the delegate starts it and becomes its delegate.
    platform::UpdaterController& updater;
    ApplicationMonitor& monitor;
    // The application's resource folder (the script bundle "main.jsbundle" lies there).
    std::filesystem::path resourceDirectory;
    // How long a held update install waits before the session is looked at again.
    std::chrono::milliseconds pendingUpdateRecheckInterval{5000};
};

// The application delegate: start-up in its fixed order, the one fixed-size main window (closing
// hides it), quitting refused while a session runs, the "Check for Updates…" menu item, and an
// update's relaunch held back until the session has ended (looked at every 5 s).
//
// Lives on the main thread: every operation runs there; notification handlers and the focus check
// hand their work to the main queue. Delayed re-checks never outlive the delegate.
class AppDelegate final : public platform::ApplicationDelegate,
                          public platform::WindowDelegate,
                          public platform::UpdaterDelegate,
                          public platform::ScriptHostDelegate {
  public:
    explicit AppDelegate(AppDelegateCollaborators collaborators);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    static constexpr platform::Size kFixedMainWindowSize{370, 590};
    static platform::Size fixedMainWindowSize() { return kFixedMainWindowSize; }

    // Application callbacks.
    void applicationDidFinishLaunching() override;
    void applicationDidBecomeActive() override;
    platform::TerminateReply applicationShouldTerminate() override;
    bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
    bool applicationShouldTerminateAfterLastWindowClosed() override;

    // Window callbacks.
    bool windowShouldClose(platform::Window& window) override;
    platform::Size windowWillResize(platform::Window& window, platform::Size proposed) override;
    void windowDidResize(platform::Window& window) override;

    // Updater callback: the postpone question.
    bool updaterShouldPostponeRelaunchForUpdate(const platform::UpdateItem& item,
                                                platform::InstallHandler install) override;

    // Script host questions.
    std::string bundleURL() override;
    bool concurrentRootEnabled() override { return false; }

    // Own operations.
    void presentMainWindow();
    void configureMainWindow(platform::Window& window);
    void applyFixedMainWindowSizeToWindow(platform::Window* window);
    void installCheckForUpdatesMenuItem();
    void checkForUpdatesFromNotification();
    void checkForUpdatesInBackgroundWhenFocused();
    void openMainWindowFromNotification();
    void runPendingUpdateInstallWhenSessionEnds();

    platform::Window* mainWindow() const { return window_; }
    platform::UpdaterController* updaterController() const { return updaterController_; }
    bool hasPendingUpdateInstall() const { return static_cast<bool>(pendingUpdateInstallHandler_); }

  private:
    // Main-queue work that reaches the delegate only while it is alive: the updater's
    // user-initiated check, and presenting the main window.
    platform::Task userInitiatedCheckTask() const;
    platform::Task presentMainWindowTask() const;

    AppDelegateCollaborators collaborators_;
    platform::UpdaterController* updaterController_ = nullptr;
    platform::InstallHandler pendingUpdateInstallHandler_;
    platform::Window* window_ = nullptr;
    platform::ObserverToken checkForUpdatesObserver_ = 0;
    platform::ObserverToken openMainWindowObserver_ = 0;
    // Work handed to the main queue holds a weak reference, so it does nothing once the delegate
    // is gone.
    std::shared_ptr<AppDelegate*> self_;
};

}  // namespace quillaro::app
