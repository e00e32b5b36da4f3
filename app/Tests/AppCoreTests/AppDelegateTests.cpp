/*
 * Drives AppDelegate through the collaborators the program wires it to: a main run loop, a
 * notification center, an application, an updater controller, a module bridge, a script host and a
 * recording session monitor. DelegateFixture builds them in dependency order, and a test calls
 * launch, then acts through the application, the window, the menu or notifications and drains the
 * main loop so the delegate's queued work runs. The tests cover the fixed 370 x 590 main window,
 * refused quits while a session runs, placing the Check for Updates item, when update checks
 * start, installs held back during a session, and delayed work after the delegate is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "quillaro/app/AppDelegate.hpp"
#include "quillaro/app/QuillaroNative.hpp"
#include "quillaro/app/RecordingApplicationMonitor.hpp"
#include "quillaro/platform/GlobalQueue.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/platform/ModuleBridge.hpp"

namespace quillaro::app {
namespace {

using namespace std::chrono_literals;

// The monitor's answers, set by the test.
class FakeMonitor final : public ApplicationMonitor {
  public:
    void restoreFromDefaults() override { ++restores; }
    bool currentSessionIsActive() override { return active; }
    void startMonitoringWithSession(const LooseValue&) override {}
    std::atomic<bool> active{false};
    int restores = 0;
};

// A module that records whether the bridge made it.
class ProbeModule final : public platform::NativeModule {
  public:
    // Sets the flag from its constructor, so moduleMade turns true only once the bridge has called
    // the registered factory.
    explicit ProbeModule(bool& made) { made = true; }
    std::string moduleName() const override { return "Probe"; }
    std::vector<platform::NativeMethod> methods() override { return {}; }
};

// The delegate with every collaborator it talks to, as the program wires them.
struct DelegateFixture {
    platform::MainRunLoop loop;
    platform::GlobalQueue global{2};
    platform::RecordingHostEventSink events;
    platform::NotificationCenter center;
    // The application and the updater report to the same recording sink, so a test can read back
    // the events they emitted, as the install test does.
    platform::Application application{events};
    platform::HostUpdaterController updater{events};
    platform::ModuleRegistry registry;
    bool moduleMade = false;
    std::unique_ptr<platform::ModuleBridge> bridge;
    std::unique_ptr<platform::ScriptHost> host;
    RecordingApplicationMonitor monitor;
    // Members are destroyed in reverse order, so the delegate goes first and is gone before the
    // host, the bridge and the application that hold pointers to it.
    std::unique_ptr<AppDelegate> delegate;

    explicit DelegateFixture(std::shared_ptr<platform::Menu> mainMenu =
                                 platform::makeDefaultMainMenu("Quillaro", [] {})) {
        application.setMainMenu(std::move(mainMenu));
        // The factory captures this and writes into moduleMade when the bridge calls it.
        registry.registerModule("Probe",
                                [this] { return std::make_unique<ProbeModule>(moduleMade); });
        bridge = std::make_unique<platform::ModuleBridge>(registry, global);
        host = std::make_unique<platform::ScriptHost>(application, *bridge);
        delegate = std::make_unique<AppDelegate>(AppDelegateCollaborators{
            application, *host, loop.mainQueue(), center, updater, monitor, "/res", 40ms});
        // Both hold raw pointers to the delegate, so tests that destroy the delegate clear them
        // first.
        application.setDelegate(delegate.get());
        host->setDelegate(delegate.get());
    }
    // finishLaunching only queues part of the delegate's start-up on the main queue; draining runs
    // that work before the test checks anything.
    void launch() {
        application.finishLaunching();
        loop.drain();
    }
    // Valid only after launch, when the delegate has a main window.
    platform::Window& window() { return *delegate->mainWindow(); }
};

TEST(AppDelegateTest, StartUpPreparesEverythingAndShowsTheFixedWindow) {
    DelegateFixture fixture;
    fixture.launch();
    auto& host = *fixture.host;
    EXPECT_EQ(host.moduleName(), "main");
    EXPECT_EQ(host.initialProperties(), nlohmann::json::object());
    EXPECT_TRUE(host.dependencyProviderInstalled());
    EXPECT_TRUE(host.launched());
    EXPECT_TRUE(fixture.moduleMade);
    EXPECT_EQ(host.loadedBundleURL(), "file:///res/main.jsbundle");
    EXPECT_FALSE(host.concurrentRoot());
    EXPECT_TRUE(host.urlHandlerRegistered());
    EXPECT_TRUE(fixture.updater.started());
    // Launch restores the session monitor's state from its defaults once.
    EXPECT_EQ(fixture.monitor.restores(), 1);

    auto& window = fixture.window();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.frame().size(), (platform::Size{370, 590}));
    // The framework's 800 x 600 frame shrank with its top edge in place.
    const auto defaultFrame = platform::ScriptHost::kDefaultRootWindowFrame;
    // The top edge is y + height, so keeping it while the height shrinks from 600 to 590 moves y
    // up by 10.
    EXPECT_EQ(window.frame().y + window.frame().height, defaultFrame.y + defaultFrame.height);
    EXPECT_EQ(window.title, "Quillaro");
    EXPECT_TRUE(window.titleHidden);
    EXPECT_TRUE(window.titlebarTransparent);
    EXPECT_FALSE(window.resizable);
    EXPECT_TRUE(window.fullSizeContentView);
    EXPECT_FALSE(window.zoomButtonEnabled);
    EXPECT_FALSE(window.releasedWhenClosed);
    EXPECT_EQ(window.minSize, (platform::Size{370, 590}));
    EXPECT_EQ(window.maxContentSize, (platform::Size{370, 590}));
    // Closing the last window must not end the application, since closing only hides the window.
    EXPECT_FALSE(fixture.delegate->applicationShouldTerminateAfterLastWindowClosed());

    // Item 0's submenu is the application menu; the new item goes at index 1, followed by a
    // separator.
    auto titles = fixture.application.mainMenu()->itemAt(0).submenu->titles();
    ASSERT_GE(titles.size(), 3u);
    EXPECT_EQ(titles[1], "Check for Updates\u2026");
    EXPECT_EQ(titles[2], "-");
}

TEST(AppDelegateTest, ClosingHidesAndReopeningShowsTheSameFixedWindow) {
    DelegateFixture fixture;
    fixture.launch();
    platform::Window* first = fixture.delegate->mainWindow();
    first->performClose();
    EXPECT_FALSE(first->isVisible());
    // Closing hides the window but keeps it, so reopening can show the same object.
    EXPECT_FALSE(first->isReleased());
    fixture.application.reopen();
    EXPECT_EQ(fixture.delegate->mainWindow(), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->frame().size(), (platform::Size{370, 590}));
    // Reopening made no second window.
    EXPECT_EQ(fixture.application.windows().size(), 1u);
}

TEST(AppDelegateTest, ResizingAndZoomingKeepTheFixedSizeAndTopEdge) {
    DelegateFixture fixture;
    fixture.launch();
    auto& window = fixture.window();
    // A resize that reaches the window anyway (the framework, the system) is undone.
    window.resizable = true;
    window.userResize({600, 800});
    EXPECT_EQ(window.frame().size(), (platform::Size{370, 590}));
    window.setFrame({0, 0, 500, 500}, true);
    // A 500 x 500 frame at y 0 has its top at 500; keeping that top with height 590 gives y = 500
    // - 590 = -90.
    EXPECT_EQ(window.frame(), (platform::Rect{0, -90, 370, 590}));
    window.performZoom();
    EXPECT_EQ(window.frame().size(), (platform::Size{370, 590}));
    // Other windows are left alone.
    auto& other = fixture.application.makeWindow({0, 0, 100, 100});
    // The other window shares the delegate but is not the main window, so its size is kept and it
    // may close.
    other.setDelegate(fixture.delegate.get());
    other.userResize({200, 200});
    EXPECT_EQ(other.frame().size(), (platform::Size{200, 200}));
    EXPECT_TRUE(fixture.delegate->windowShouldClose(other));
}

TEST(AppDelegateTest, QuittingIsRefusedWhileASessionRuns) {
    DelegateFixture fixture;
    fixture.launch();
    fixture.window().performClose();
    fixture.monitor.setActive(true);
    // The refused quit beeps once and shows the closed window again.
    EXPECT_FALSE(fixture.application.terminate());
    EXPECT_EQ(fixture.application.beepCount(), 1);
    EXPECT_TRUE(fixture.window().isVisible());
    EXPECT_FALSE(fixture.application.isTerminated());
    // The Quit item of the menu is a termination request like any other.
    EXPECT_TRUE(fixture.application.mainMenu()->itemAt(0).submenu->performActionForItemWithTitle(
        "Quit Quillaro"));
    fixture.monitor.setActive(false);
    EXPECT_TRUE(fixture.application.terminate());
    // An allowed quit does not beep, so the count stays at 1.
    EXPECT_EQ(fixture.application.beepCount(), 1);
}

TEST(AppDelegateTest, CheckForUpdatesItemGoesAtIndexOneOrAtTheEndOfAShorterMenu) {
    auto menuWith = [](std::vector<std::string> titles) {
        auto appMenu = std::make_shared<platform::Menu>("Quillaro");
        for (const auto& title : titles) {
            platform::MenuItem item;
            item.title = title;
            appMenu->addItem(item);
        }
        auto main = std::make_shared<platform::Menu>();
        platform::MenuItem first;
        first.title = "Quillaro";
        first.submenu = appMenu;
        main->addItem(first);
        return main;
    };
    struct Case {
        const char* name;
        std::vector<std::string> before;
        std::vector<std::string> after;
    };
    const std::string check = "Check for Updates\u2026";
    // standard puts the item at index 1 with a separator after it; one item and empty have fewer
    // than two items, so both go at the end; already there adds neither the item nor a separator.
    const Case cases[] = {
        {"standard", {"About", "Quit"}, {"About", check, "-", "Quit"}},
        {"one item", {"About"}, {"About", check, "-"}},
        {"empty", {}, {check, "-"}},
        {"already there", {"About", check}, {"About", check}},
    };
    for (const auto& item : cases) {
        DelegateFixture fixture(menuWith(item.before));
        fixture.launch();
        // Launch has already installed the item once, so this call checks that installing again
        // adds no duplicate.
        fixture.delegate->installCheckForUpdatesMenuItem();  // a second call adds nothing
        EXPECT_EQ(fixture.application.mainMenu()->itemAt(0).submenu->titles(), item.after)
            << item.name;
    }
    // No main menu, or no submenu: nothing, silently.
    DelegateFixture noMenu(nullptr);
    EXPECT_NO_THROW(noMenu.launch());
    auto bare = std::make_shared<platform::Menu>();
    platform::MenuItem plain;
    plain.title = "Quillaro";
    bare->addItem(plain);
    DelegateFixture noSubmenu(bare);
    EXPECT_NO_THROW(noSubmenu.launch());
    // A main-menu item without a submenu gets nothing, and the main menu itself gains no item.
    EXPECT_EQ(bare->count(), 1u);
}

TEST(AppDelegateTest, TheMenuItemAndTheNotificationStartAUserCheck) {
    DelegateFixture fixture;
    fixture.launch();
    auto appMenu = fixture.application.mainMenu()->itemAt(0).submenu;
    EXPECT_TRUE(appMenu->performActionForItemWithTitle("Check for Updates\u2026"));
    EXPECT_EQ(fixture.updater.userInitiatedChecks(), 1);
    fixture.center.post(kCheckForUpdatesNotification);
    // Posting does not run the handler at once; it queues the work on the main queue, which the
    // drain below runs.
    EXPECT_EQ(fixture.updater.userInitiatedChecks(), 1) << "handled on the main queue";
    fixture.loop.drain();
    EXPECT_EQ(fixture.updater.userInitiatedChecks(), 2);

    fixture.window().performClose();
    fixture.center.post(kOpenMainWindowNotification);
    fixture.loop.drain();
    EXPECT_TRUE(fixture.window().isVisible());
}

TEST(AppDelegateTest, BackgroundChecksOnFocusRespectTheUpdaterSettings) {
    DelegateFixture fixture;
    fixture.launch();
    int afterLaunch = fixture.updater.backgroundChecks();
    // Launch already counted one background check, because presenting the window activated the
    // application.
    EXPECT_EQ(afterLaunch, 1);  // the window was presented, which activates the application
    auto bringToFront = [&] {
        // Resigning first makes each activate a new activation, so every round can start a check.
        fixture.application.resignActive();
        fixture.application.activate(false);
        fixture.loop.drain();
    };
    // Of three rounds, only the last starts a check: automatic checks off, then a session in
    // progress, then neither.
    fixture.updater.setAutomaticallyChecksForUpdates(false);
    bringToFront();
    EXPECT_EQ(fixture.updater.backgroundChecks(), afterLaunch);
    fixture.updater.setAutomaticallyChecksForUpdates(true);
    fixture.updater.setSessionInProgress(true);
    bringToFront();
    EXPECT_EQ(fixture.updater.backgroundChecks(), afterLaunch);
    fixture.updater.setSessionInProgress(false);
    bringToFront();
    EXPECT_EQ(fixture.updater.backgroundChecks(), afterLaunch + 1);
    // Presenting the window of an application already in front (a refused quit, a reopen) is no
    // new activation and starts no further check.
    fixture.monitor.setActive(true);
    EXPECT_FALSE(fixture.application.terminate());
    fixture.application.reopen();
    fixture.loop.drain();
    EXPECT_EQ(fixture.updater.backgroundChecks(), afterLaunch + 1);
}

TEST(AppDelegateTest, AnUpdateWaitsUntilTheSessionEnds) {
    DelegateFixture fixture;
    fixture.launch();
    // No session: installed at once.
    fixture.updater.offerUpdate({"2.0", "2.0"});
    // With no session running, an offered update installs at once.
    EXPECT_EQ(fixture.updater.installs(), 1);

    fixture.monitor.setActive(true);
    fixture.window().performClose();
    fixture.updater.offerUpdate({"2.1", "2.1"});
    EXPECT_EQ(fixture.updater.installs(), 1);
    EXPECT_TRUE(fixture.delegate->hasPendingUpdateInstall());
    EXPECT_TRUE(fixture.window().isVisible());
    // Still held across several re-checks while the session runs.
    fixture.loop.runUntil([] { return false; }, 150ms);
    EXPECT_EQ(fixture.updater.installs(), 1);
    // A newer question replaces the held install.
    fixture.updater.offerUpdate({"2.2", "2.2"});
    fixture.monitor.setActive(false);
    ASSERT_TRUE(fixture.loop.runUntil([&] { return fixture.updater.installs() == 2; }, 5s));
    EXPECT_FALSE(fixture.delegate->hasPendingUpdateInstall());
    // Running on afterwards installs nothing more, so the replaced offer is not installed later.
    fixture.loop.runUntil([] { return false; }, 150ms);
    EXPECT_EQ(fixture.updater.installs(), 2);
    auto events = fixture.events.events();
    EXPECT_EQ(events.back().kind, "updateInstalled");
    EXPECT_EQ(events.back().detail["version"], "2.2");
}

// Destroys the delegate while an install is held and an open-window notification is queued, then
// ends the session and runs the loop.
TEST(AppDelegateTest, DelayedWorkDoesNothingOnceTheDelegateIsGone) {
    DelegateFixture fixture;
    fixture.launch();
    fixture.monitor.setActive(true);
    fixture.updater.offerUpdate({"3.0", "3.0"});
    fixture.center.post(kOpenMainWindowNotification);
    // The raw pointers are cleared before the reset so nothing calls into a destroyed delegate.
    fixture.application.setDelegate(nullptr);
    fixture.host->setDelegate(nullptr);
    fixture.delegate.reset();
    fixture.monitor.setActive(false);
    fixture.loop.runUntil([] { return false; }, 150ms);
    // Nothing was installed, not even the first held update, since the session was active when it
    // was offered.
    EXPECT_EQ(fixture.updater.installs(), 0);
}

TEST(AppDelegateTest, ANotificationStillUnderWayWhenTheDelegateGoesDoesNothing) {
    DelegateFixture fixture;
    // Observers that run before the delegate's own and end the delegate, as a teardown racing
    // with a post from another thread would: the delegate's handlers still run afterwards.
    auto endDelegate = [&](const platform::Notification&) {
        // Guards against a second run once the delegate is already gone.
        if (!fixture.delegate) return;
        fixture.application.setDelegate(nullptr);
        fixture.host->setDelegate(nullptr);
        fixture.delegate.reset();
    };
    // Registered before launch, so these observers run before the delegate's own handlers for the
    // same notification.
    fixture.center.addObserver(kCheckForUpdatesNotification, endDelegate);
    fixture.center.addObserver(kOpenMainWindowNotification, endDelegate);
    fixture.launch();
    fixture.window().performClose();
    platform::Window* window = fixture.delegate->mainWindow();
    fixture.center.post(kCheckForUpdatesNotification);
    fixture.loop.drain();
    // No check started and the window stayed hidden, although the delegate's handler was still
    // reached after the delegate was gone.
    EXPECT_EQ(fixture.updater.userInitiatedChecks(), 0);
    EXPECT_FALSE(window->isVisible());
}

TEST(AppDelegateTest, OpenedUrlsBringTheLastWindowForward) {
    DelegateFixture fixture;
    fixture.launch();
    fixture.window().performClose();
    // Opening a URL through the host is accepted and shows the closed window again.
    EXPECT_TRUE(fixture.host->openURL("quillaro://auth?code=1"));
    EXPECT_TRUE(fixture.window().isVisible());
}

}  // namespace
}  // namespace quillaro::app
