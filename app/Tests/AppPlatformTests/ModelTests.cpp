/*
 * Tests the platform model objects: menu, application, window, status bar, notification center and
 * updater. Each reports what it shows or does as named events to a RecordingHostEventSink, which
 * the tests count or inspect. Most take an optional delegate that may veto or postpone an action,
 * and setting it back to nullptr restores the default behaviour. Notifications run on a
 * MainRunLoop and fire only while that loop runs.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "quillaro/platform/Application.hpp"
#include "quillaro/platform/HostEvents.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/platform/Menu.hpp"
#include "quillaro/platform/StatusItem.hpp"
#include "quillaro/platform/Updater.hpp"
#include "quillaro/platform/UserNotificationCenter.hpp"
#include "quillaro/platform/Window.hpp"

namespace quillaro::platform {
namespace {

using namespace std::chrono_literals;

// An index equal to the item count appends, and any index beyond it throws std::out_of_range. An
// item given only a title reports itself disabled, and performing it by title returns false.
TEST(MenuTest, InsertingPastTheEndIsRefusedLikeTheSystemMenu) {
    Menu menu;
    MenuItem item;
    item.title = "One";
    menu.insertItem(item, 0);
    EXPECT_THROW(menu.insertItem(item, 2), std::out_of_range);
    menu.insertItem(MenuItem::separator(), 1);
    EXPECT_EQ(menu.titles(), (std::vector<std::string>{"One", "-"}));
    EXPECT_FALSE(menu.itemAt(0).isEnabled());
    EXPECT_FALSE(menu.performActionForItemWithTitle("One"));
}

// A delegate answering terminateCancel stops terminate() before the quit callback runs. With no
// delegate, termination goes ahead, calls the callback once and emits one applicationTerminated
// event.
TEST(ApplicationTest, TheDelegateDecidesTermination) {
    struct Refusing : ApplicationDelegate {
        TerminateReply applicationShouldTerminate() override {
            return TerminateReply::terminateCancel;
        }
    } refusing;
    RecordingHostEventSink events;
    int terminations = 0;
    Application application(events, [&] { ++terminations; });
    application.setDelegate(&refusing);
    EXPECT_FALSE(application.terminate());
    EXPECT_EQ(terminations, 0);
    application.setDelegate(nullptr);
    EXPECT_TRUE(application.terminate());
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(events.count("applicationTerminated"), 1u);
    application.beep();
    EXPECT_EQ(application.beepCount(), 1);
}

// The first item of the default main menu holds the application submenu, whose quit item takes its
// title from the given application name.
TEST(ApplicationTest, DefaultMainMenuQuitRunsTheQuitAction) {
    int quits = 0;
    auto menu = makeDefaultMainMenu("Quillaro", [&] { ++quits; });
    ASSERT_GE(menu->count(), 1u);
    auto appMenu = menu->itemAt(0).submenu;
    ASSERT_TRUE(appMenu);
    EXPECT_TRUE(appMenu->performActionForItemWithTitle("Quit Quillaro"));
    EXPECT_EQ(quits, 1);
}

// The frame starts at y 100 with height 300, so its top edge is at 400. The delegate's 200 x 100
// replaces the requested 999 x 999, and y becomes 400 - 100 = 300 so the top stays where it was.
TEST(WindowTest, CloseAsksTheDelegateAndResizeKeepsTheTopEdge) {
    RecordingHostEventSink events;
    Window window(events, Rect{10, 100, 400, 300});
    window.makeKeyAndOrderFront();
    struct KeepOpen : WindowDelegate {
        bool windowShouldClose(Window&) override { return false; }
        Size windowWillResize(Window&, Size) override { return {200, 100}; }
    } keepOpen;
    window.setDelegate(&keepOpen);
    window.performClose();
    EXPECT_TRUE(window.isVisible());
    window.userResize({999, 999});
    EXPECT_EQ(window.frame(), (Rect{10, 300, 200, 100}));
    window.setDelegate(nullptr);
    // With releasedWhenClosed cleared, closing only hides the window, and isReleased() stays
    // false.
    window.releasedWhenClosed = false;
    window.performClose();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.isReleased());
    EXPECT_EQ(events.count("windowShown"), 1u);
    EXPECT_EQ(events.count("windowHidden"), 1u);
}

// The repeated title is not reported again, so there are two events: the title and then the
// tooltip. The last event's detail carries the whole state, title included.
TEST(StatusItemTest, ReportsOnlyChanges) {
    RecordingHostEventSink events;
    StatusBar bar(events);
    EXPECT_FALSE(bar.hasStatusItem());
    bar.statusItem().setTitle("Quil");
    bar.statusItem().setTitle("Quil");
    bar.statusItem().setToolTip("Quillaro is idle.");
    auto reported = events.events();
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[1].detail,
              (nlohmann::json{{"title", "Quil"}, {"toolTip", "Quillaro is idle."}}));
}

// The request without a date is reported during add(). Dated ones fire from the main queue only
// while the loop runs. A removed request never fires, and a second add with the same identifier
// replaces the first.
TEST(UserNotificationCenterTest, ShowsNowSchedulesAndCancels) {
    MainRunLoop loop;
    RecordingHostEventSink events;
    HostUserNotificationCenter center(events, loop.mainQueue());
    auto now = std::chrono::system_clock::now();
    center.add({"now", "t", "Title", "Body", std::nullopt});
    // Far enough ahead that a loaded machine makes every request below before the first fires,
    // and "New" well after "Soon", so that the two cannot swap.
    center.add({"soon", "t", "Soon", "Body", now + 500ms});
    center.add({"cancelled", "t", "Never", "Body", now + 500ms});
    center.removePendingRequests({"cancelled"});
    center.add({"replaced", "t", "Old", "Body", now + 500ms});
    center.add({"replaced", "t", "New", "Body", now + 1200ms});
    EXPECT_EQ(events.count("notification"), 1u);
    ASSERT_TRUE(loop.runUntil([&] { return events.count("notification") >= 3; }, 10s));
    // Runs 80 ms more so that an extra or late notification would show up in the titles below.
    loop.runUntil([] { return false; }, 80ms);
    std::vector<std::string> titles;
    for (const auto& event : events.events()) titles.push_back(event.detail["title"]);
    EXPECT_EQ(titles, (std::vector<std::string>{"Title", "Soon", "New"}));
    bool granted = false;
    // The authorization reply comes through the queue, so drain() must run before granted is read.
    center.requestAuthorization([&](bool value) { granted = value; });
    loop.drain();
    EXPECT_TRUE(granted);
    EXPECT_EQ(center.authorizationStatus(), NotificationAuthorization::authorized);
}

// A delegate returning true keeps the install handler, and nothing installs until that handler is
// called. Without a delegate, an offered update installs at once.
TEST(UpdaterTest, AnOfferedUpdateWaitsWhileTheDelegatePostpones) {
    RecordingHostEventSink events;
    HostUpdaterController updater(events);
    struct Holding : UpdaterDelegate {
        bool updaterShouldPostponeRelaunchForUpdate(const UpdateItem&,
                                                    InstallHandler install) override {
            held = std::move(install);
            return true;
        }
        InstallHandler held;
    } holding;
    updater.setDelegate(&holding);
    updater.offerUpdate({"2.0", "2.0"});
    EXPECT_EQ(updater.installs(), 0);
    holding.held();
    EXPECT_EQ(updater.installs(), 1);
    updater.setDelegate(nullptr);
    updater.offerUpdate({"2.1", "2.1"});
    EXPECT_EQ(updater.installs(), 2);
}

}  // namespace
}  // namespace quillaro::platform
