/*
 * Tracks an application's run state (active flag, termination flag, beep count and the windows it
 * owns) and reports each change to a HostEventSink as a named event with JSON details. When a
 * delegate is set, it is told about launch, first activation and reopen, and it is asked before
 * termination. Termination goes ahead only when the delegate answers terminateNow or there is no
 * delegate; it then runs the onTerminate callback once. Released windows stay in the list but are
 * skipped by the visibility and last-window queries. makeDefaultMainMenu builds a separate menu
 * bar whose Quit item runs the given action.
 */
#include "quillaro/platform/Application.hpp"

namespace quillaro::platform {

Application::Application(HostEventSink& events, std::function<void()> onTerminate)
    : events_(events), onTerminate_(std::move(onTerminate)) {}

void Application::finishLaunching() {
    if (delegate_ != nullptr) delegate_->applicationDidFinishLaunching();
}

void Application::activate(bool ignoringOtherApps) {
    // becameActive is captured before the flag is set, so the activation event is reported on
    // every call but the delegate hears applicationDidBecomeActive only on the change from
    // inactive to active.
    bool becameActive = !active_;
    active_ = true;
    events_.report("applicationActivated", {{"ignoringOtherApps", ignoringOtherApps}});
    if (becameActive && delegate_ != nullptr) delegate_->applicationDidBecomeActive();
}

void Application::resignActive() {
    // While inactive, further calls report nothing, so deactivation is reported once per active
    // period.
    if (!active_) return;
    active_ = false;
    events_.report("applicationDeactivated", nlohmann::json::object());
}

bool Application::terminate() {
    // After a successful termination, later calls return true without asking the delegate or
    // reporting again.
    if (terminated_) return true;
    TerminateReply reply = delegate_ != nullptr ? delegate_->applicationShouldTerminate()
                                                : TerminateReply::terminateNow;
    // Any reply other than terminateNow returns false and leaves all state unchanged.
    if (reply != TerminateReply::terminateNow) return false;
    terminated_ = true;
    events_.report("applicationTerminated", nlohmann::json::object());
    if (onTerminate_) onTerminate_();
    return true;
}

void Application::reopen() {
    if (delegate_ != nullptr) delegate_->applicationShouldHandleReopen(hasVisibleWindows());
}

void Application::beep() {
    ++beepCount_;
    events_.report("beep", nlohmann::json::object());
}

Window& Application::makeWindow(Rect frame) {
    // Each window is held by a unique_ptr, so the returned reference stays valid when the vector
    // grows.
    windows_.push_back(std::make_unique<Window>(events_, frame));
    return *windows_.back();
}

bool Application::hasVisibleWindows() const {
    for (const auto& window : windows_) {
        if (!window->isReleased() && window->isVisible()) return true;
    }
    return false;
}

Window* Application::lastWindow() const {
    // Scans from the newest window back and returns nullptr when there are no windows or every one
    // is released.
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
        if (!(*it)->isReleased()) return it->get();
    }
    return nullptr;
}

std::shared_ptr<Menu> makeDefaultMainMenu(const std::string& applicationName,
                                          std::function<void()> quitAction) {
    auto applicationMenu = std::make_shared<Menu>(applicationName);
    MenuItem about;
    about.title = "About " + applicationName;
    // About and Hide get no-op actions; only Quit runs caller code.
    about.action = [] {};
    applicationMenu->addItem(about);
    MenuItem hide;
    hide.title = "Hide " + applicationName;
    hide.keyEquivalent = "h";
    hide.action = [] {};
    applicationMenu->addItem(hide);
    applicationMenu->addItem(MenuItem::separator());
    MenuItem quit;
    quit.title = "Quit " + applicationName;
    quit.keyEquivalent = "q";
    quit.action = std::move(quitAction);
    applicationMenu->addItem(quit);

    // The bar itself has no title; its first item carries the application name and menu, followed
    // by empty Edit and Window submenus.
    auto mainMenu = std::make_shared<Menu>();
    MenuItem first;
    first.title = applicationName;
    first.submenu = applicationMenu;
    mainMenu->addItem(first);
    for (const char* title : {"Edit", "Window"}) {
        MenuItem item;
        item.title = title;
        item.submenu = std::make_shared<Menu>(title);
        mainMenu->addItem(item);
    }
    return mainMenu;
}

}  // namespace quillaro::platform
