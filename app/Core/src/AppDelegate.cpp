/*
 * Runs the desktop application's lifecycle: the launch sequence, the single fixed-size main
 * window, the updater hooks, and the quit and relaunch rules that apply while the session
 * `monitor` reports an active session. Deferred work goes through `whileAlive`, which holds a weak
 * reference to `self_`. When the delegate is destroyed, `self_` goes with it, so queued main-queue
 * tasks, notification handlers and menu actions quietly do nothing. `window_` and
 * `updaterController_` are the shared state. They are set during launch and window creation, and
 * the destructor detaches both so neither calls back into a freed object.
 */
#include "quillaro/app/AppDelegate.hpp"

#include <algorithm>

namespace quillaro::app {
namespace {

// Runs `operation` on the delegate later on `queue`, unless the delegate is gone by then.
template <typename Operation>
platform::Task whileAlive(const std::shared_ptr<AppDelegate*>& self, Operation operation) {
    // The lambda copies only the weak pointer and the operation. `lock` fails once `self_` has
    // been destroyed along with the delegate, so the operation is skipped.
    return [weak = std::weak_ptr<AppDelegate*>(self), operation] {
        if (auto alive = weak.lock()) operation(**alive);
    };
}

}  // namespace

// `self_` is a shared pointer to `this`. Its lifetime is the delegate's, and it is the handle
// every `whileAlive` task observes.
AppDelegate::AppDelegate(AppDelegateCollaborators collaborators)
    : collaborators_(std::move(collaborators)), self_(std::make_shared<AppDelegate*>(this)) {}

// Zero means the observer was never added. Clearing the window and updater delegates stops either
// one from calling into this object after it is gone.
AppDelegate::~AppDelegate() {
    if (checkForUpdatesObserver_ != 0) {
        collaborators_.notificationCenter.removeObserver(checkForUpdatesObserver_);
    }
    if (openMainWindowObserver_ != 0) {
        collaborators_.notificationCenter.removeObserver(openMainWindowObserver_);
    }
    if (window_ != nullptr) window_->setDelegate(nullptr);
    if (updaterController_ != nullptr) updaterController_->setDelegate(nullptr);
}

// The steps run in a fixed order. Module name and properties are set before `finishLaunching`, and
// the window and menu come only after the framework has launched.
void AppDelegate::applicationDidFinishLaunching() {
    auto& host = collaborators_.scriptHost;
    // 1. The script root: component "main", no initial properties, a dependency provider.
    host.setModuleName("main");
    host.setInitialProperties(nlohmann::json::object());
    host.installDependencyProvider();

    // 2. The updater, started now, with this delegate.
    updaterController_ = &collaborators_.updater;
    updaterController_->setDelegate(this);
    updaterController_->startUpdater();

    // 3. The two in-process notifications. They may arrive on any thread, also while the
    // delegate is being destroyed on the main thread, so the handlers never touch the delegate:
    // they hand work to the main queue (which outlives it) that reaches the delegate only while
    // it is alive.
    auto& mainQueue = collaborators_.mainQueue;
    // Each handler captures a task built once at registration. Posting it only copies the task
    // onto the main queue; the handler never touches the delegate.
    checkForUpdatesObserver_ = collaborators_.notificationCenter.addObserver(
        kCheckForUpdatesNotification,
        [&mainQueue, task = userInitiatedCheckTask()](const platform::Notification&) {
            mainQueue.async(task);
        });
    openMainWindowObserver_ = collaborators_.notificationCenter.addObserver(
        kOpenMainWindowNotification, [&mainQueue, task = presentMainWindowTask()](
                                         const platform::Notification&) { mainQueue.async(task); });

    // 4. URLs opened with the application reach the script side and bring the last window up.
    host.registerURLHandler(true);

    // 5. A session stored before the application last quit is monitored again.
    collaborators_.monitor.restoreFromDefaults();

    // 6. The framework's own launch (loads the script bundle, starts the module bridge).
    host.finishLaunching();

    // 7. and 8.
    presentMainWindow();
    installCheckForUpdatesMenuItem();
}

void AppDelegate::applicationDidBecomeActive() { checkForUpdatesInBackgroundWhenFocused(); }

// Quitting is refused while a session is active: the main window comes forward, the application
// beeps, and termination is cancelled.
platform::TerminateReply AppDelegate::applicationShouldTerminate() {
    if (!collaborators_.monitor.currentSessionIsActive()) {
        return platform::TerminateReply::terminateNow;
    }
    presentMainWindow();
    collaborators_.application.beep();
    return platform::TerminateReply::terminateCancel;
}

// A reopen, such as a dock click, always brings up the main window and reports that it was
// handled.
bool AppDelegate::applicationShouldHandleReopen(bool) {
    presentMainWindow();
    return true;
}

// The application keeps running with no windows open; the main window is only hidden, never
// closed.
bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() { return false; }

// Only the main window is intercepted. It is ordered out and the close is refused, so `window_`
// stays valid. Other windows close normally.
bool AppDelegate::windowShouldClose(platform::Window& window) {
    if (&window != window_) return true;
    window.orderOut();
    return false;
}

// The main window cannot be resized: every proposed size becomes the fixed size. Other windows get
// what they proposed.
platform::Size AppDelegate::windowWillResize(platform::Window& window, platform::Size proposed) {
    return &window == window_ ? fixedMainWindowSize() : proposed;
}

void AppDelegate::windowDidResize(platform::Window& window) {
    if (&window == window_) applyFixedMainWindowSizeToWindow(&window);
}

// Returning false lets the updater relaunch at once when no session is active. Otherwise the
// install handler is kept, the window is shown, and polling runs it once the session ends.
bool AppDelegate::updaterShouldPostponeRelaunchForUpdate(const platform::UpdateItem&,
                                                         platform::InstallHandler install) {
    if (!collaborators_.monitor.currentSessionIsActive()) return false;
    pendingUpdateInstallHandler_ = std::move(install);
    presentMainWindow();
    runPendingUpdateInstallWhenSessionEnds();
    return true;
}

std::string AppDelegate::bundleURL() {
    return "file://" + (collaborators_.resourceDirectory / "main.jsbundle").string();
}

// The existing window is reused when it is not released and still has a content view controller.
// Otherwise the script host creates a new root window, which becomes `window_`.
void AppDelegate::presentMainWindow() {
    collaborators_.application.activate(true);
    if (window_ != nullptr && !window_->isReleased() && window_->hasContentViewController) {
        configureMainWindow(*window_);
        if (window_->isMiniaturized()) window_->deminiaturize();
        window_->makeKeyAndOrderFront();
        return;
    }
    platform::Window& window = collaborators_.scriptHost.createRootWindow(nlohmann::json::object());
    window_ = &window;
    configureMainWindow(window);
    window.makeKeyAndOrderFront();
}

// `releasedWhenClosed` is false so the hidden window survives for `presentMainWindow` to reuse.
// The delegate is set here, so windows created later get the same hooks.
void AppDelegate::configureMainWindow(platform::Window& window) {
    window.title = "Quillaro";
    window.titleHidden = true;
    window.titlebarTransparent = true;
    window.resizable = false;
    window.fullSizeContentView = true;
    window.zoomButtonEnabled = false;
    window.setDelegate(this);
    applyFixedMainWindowSizeToWindow(&window);
    window.releasedWhenClosed = false;
}

// The minimum and maximum sizes are pinned, then the frame is resized keeping `y + height`
// unchanged. Example: y 100, height 500, fixed height 600 gives y 0, so y + height stays 600.
void AppDelegate::applyFixedMainWindowSizeToWindow(platform::Window* window) {
    if (window == nullptr) return;
    const platform::Size fixed = fixedMainWindowSize();
    window->minSize = fixed;
    window->maxSize = fixed;
    window->minContentSize = fixed;
    window->maxContentSize = fixed;
    platform::Rect frame = window->frame();
    // Returning when the size already matches stops the loop `setFrame` → `windowDidResize` → this
    // method.
    if (frame.size() == fixed) return;
    frame.y = frame.y + frame.height - fixed.height;
    frame.width = fixed.width;
    frame.height = fixed.height;
    window->setFrame(frame, true);
}

// Adds the item to the first submenu of the main menu only once. It does nothing without a main
// menu or submenu, or when an item with the same title already exists.
void AppDelegate::installCheckForUpdatesMenuItem() {
    auto mainMenu = collaborators_.application.mainMenu();
    if (!mainMenu || mainMenu->count() == 0) return;
    auto applicationMenu = mainMenu->itemAt(0).submenu;
    if (!applicationMenu) return;
    if (applicationMenu->itemWithTitle(kCheckForUpdatesMenuTitle) != nullptr) return;

    platform::MenuItem item;
    item.title = kCheckForUpdatesMenuTitle;
    item.target = updaterController_;
    item.action = userInitiatedCheckTask();
    // Directly below the first item, or at the end of a shorter menu.
    std::size_t index = std::min<std::size_t>(1, applicationMenu->count());
    applicationMenu->insertItem(std::move(item), index);
    applicationMenu->insertItem(platform::MenuItem::separator(), index + 1);
}

platform::Task AppDelegate::userInitiatedCheckTask() const {
    return whileAlive(self_, [](AppDelegate& delegate) {
        if (delegate.updaterController_ != nullptr) delegate.updaterController_->checkForUpdates();
    });
}

platform::Task AppDelegate::presentMainWindowTask() const {
    return whileAlive(self_, [](AppDelegate& delegate) { delegate.presentMainWindow(); });
}

void AppDelegate::checkForUpdatesFromNotification() {
    collaborators_.mainQueue.async(userInitiatedCheckTask());
}

// A background check starts only when automatic checks are enabled and the updater has no session
// in progress.
void AppDelegate::checkForUpdatesInBackgroundWhenFocused() {
    collaborators_.mainQueue.async(whileAlive(self_, [](AppDelegate& delegate) {
        auto* updater = delegate.updaterController_;
        if (updater == nullptr) return;
        if (updater->automaticallyChecksForUpdates() && !updater->sessionInProgress()) {
            updater->checkForUpdatesInBackground();
        }
    }));
}

void AppDelegate::openMainWindowFromNotification() {
    collaborators_.mainQueue.async(presentMainWindowTask());
}

// Polls on the main queue every `pendingUpdateRecheckInterval` until the session ends, then runs
// the stored install exactly once. The handler is moved out and cleared before it is called, so a
// re-entrant call finds nothing to run.
void AppDelegate::runPendingUpdateInstallWhenSessionEnds() {
    if (!pendingUpdateInstallHandler_) return;
    if (!collaborators_.monitor.currentSessionIsActive()) {
        auto install = std::move(pendingUpdateInstallHandler_);
        pendingUpdateInstallHandler_ = nullptr;
        install();
        return;
    }
    collaborators_.mainQueue.asyncAfter(collaborators_.pendingUpdateRecheckInterval,
                                        whileAlive(self_, [](AppDelegate& delegate) {
                                            delegate.runPendingUpdateInstallWhenSessionEnds();
                                        }));
}

}  // namespace quillaro::app
