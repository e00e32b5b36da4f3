#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "quillaro/platform/HostEvents.hpp"
#include "quillaro/platform/Menu.hpp"
#include "quillaro/platform/Window.hpp"

namespace quillaro::platform {

enum class TerminateReply { terminateNow, terminateCancel };

// What the application asks its delegate. Defaults are the system's.
class ApplicationDelegate {
  public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() {}
    virtual void applicationDidBecomeActive() {}
    virtual TerminateReply applicationShouldTerminate() { return TerminateReply::terminateNow; }
    virtual bool applicationShouldHandleReopen(bool /*hasVisibleWindows*/) { return true; }
    virtual bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
};

// The application model: activation, termination requests answered by the delegate, the system
// beep, the main menu and the windows. Reports "applicationActivated", "applicationDeactivated",
// "beep" and "applicationTerminated". Lives on the main thread; `onTerminate` runs when a
// termination is accepted (the program stops its run loop there).
class Application {
  public:
    Application(HostEventSink& events, std::function<void()> onTerminate = {});

    void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }

    // The launch is complete: tells the delegate `applicationDidFinishLaunching`.
    void finishLaunching();

    // Brings the application to the front; tells the delegate it became active when it was not
    // active before (activating an application already in front tells nobody, as on the system).
    void activate(bool ignoringOtherApps);
    // Another application comes to the front.
    void resignActive();
    bool isActive() const { return active_; }

    // A termination request (a menu's Quit, the system): the delegate decides. Returns true when
    // the application terminated.
    bool terminate();
    bool isTerminated() const { return terminated_; }

    // The user reopens the application (clicks it again): asks the delegate.
    void reopen();

    // Sounds the system beep.
    void beep();
    int beepCount() const { return beepCount_; }

    // The main menu; may be absent.
    std::shared_ptr<Menu> mainMenu() const { return mainMenu_; }
    void setMainMenu(std::shared_ptr<Menu> menu) { mainMenu_ = std::move(menu); }

    // The windows the application owns (made by the script host), in creation order.
    Window& makeWindow(Rect frame);
    const std::vector<std::unique_ptr<Window>>& windows() const { return windows_; }
    bool hasVisibleWindows() const;
    // The last window made that is still there (not released), or nullptr.
    Window* lastWindow() const;

    HostEventSink& events() { return events_; }

  private:
    HostEventSink& events_;
    std::function<void()> onTerminate_;
    ApplicationDelegate* delegate_ = nullptr;
    std::shared_ptr<Menu> mainMenu_;
    std::vector<std::unique_ptr<Window>> windows_;
    bool active_ = false;
    bool terminated_ = false;
    int beepCount_ = 0;
};

// The default main menu of a freshly made application: an application menu (the first item,
// titled `applicationName`, whose submenu holds "About <name>", "Hide <name>", a separator and
// "Quit <name>"), then "Edit" and "Window".
std::shared_ptr<Menu> makeDefaultMainMenu(const std::string& applicationName,
                                          std::function<void()> quitAction);

}  // namespace quillaro::platform
