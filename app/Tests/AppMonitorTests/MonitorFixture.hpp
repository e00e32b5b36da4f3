/*
 * A test fixture that builds a `QuillaroAppMonitor` over test doubles and a manual wall clock, and
 * runs its work on a main loop that the test thread drives. `makeMonitor` hands every
 * collaborator, the event-log path in a temporary folder and a clock callback reading `clock` to
 * the monitor. Tests queue calls onto the main queue through `onMain`, `start` and `tick`, each of
 * which blocks until the work has run. `settle` lets timed main-queue work finish. The text
 * accessors then read the status item's title, tool tip and menu.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "quillaro/app/FakeApplicationWorkspace.hpp"
#include "quillaro/app/Iso8601Dates.hpp"
#include "quillaro/app/QuillaroAppMonitor.hpp"
#include "quillaro/app/RecordingControlledBrowserControl.hpp"
#include "quillaro/platform/FakeProcessSource.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app::testing {

using namespace std::chrono_literals;

// The user the monitor under test runs as: the distractors' user unless a test says otherwise.
inline constexpr uid_t kMonitorUserId = 1000;

// A monitor over a manual clock, the workspace double, recording notification centre and
// controller, in-memory user defaults and an event log in a temporary folder. The test thread
// runs the main loop; `onMain` runs work there.
struct MonitorFixture {
    // A whole second, so that `endsAt` (whole seconds) can be placed exactly.
    std::chrono::system_clock::time_point clock =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    platform::MainRunLoop loop;
    platform::InMemoryUserDefaults defaults;
    FakeApplicationWorkspace workspace;
    RecordingControlledBrowserControl browser;
    platform::RecordingUserNotificationCenter notifications;
    platform::RecordingHostEventSink events;
    platform::StatusBar statusBar{events};
    platform::NotificationCenter center;
    platform::FakeProcessSource processes;
    quillaro::testing::TemporaryDirectory folder{"quillaro-monitor"};
    // The programs a controlled Chrome may run (files in `folder`).
    std::vector<std::filesystem::path> trustedPrograms;
    // Counts calls of the quit callback passed to the monitor, so a test can see a quit request
    // without ending the process.
    int terminationRequests = 0;
    std::unique_ptr<QuillaroAppMonitor> monitor;

    MonitorFixture() {
        notifications.setAuthorization(platform::NotificationAuthorization::authorized, true);
        makeMonitor();
    }

    void makeMonitor() {
        // The old monitor is destroyed before the new one is built over the same collaborators, so
        // the two never exist side by side.
        monitor.reset();
        QuillaroAppMonitorSettings settings;
        // With the timer off, time moves only when a test changes `clock` and calls `tick`.
        settings.startsTimer = false;
        // Kept short so that `settle`'s default 100 ms, and even 30 ms, outlasts the delay before
        // a forced stop.
        settings.forceStopDelay = 20ms;
        settings.ownUserId = kMonitorUserId;
        // Copied when the monitor is built, so a test that changes `trustedPrograms` must call
        // `makeMonitor` again.
        settings.trustedBrowserPrograms = trustedPrograms;
        monitor = std::make_unique<QuillaroAppMonitor>(QuillaroAppMonitorCollaborators{
            loop.mainQueue(), defaults, workspace, browser, notifications, statusBar, center,
            [this] { ++terminationRequests; }, processes, eventLogPath(), [this] { return clock; },
            settings});
    }

    std::filesystem::path eventLogPath() const { return folder.path() / "blocked-app-events.json"; }

    template <typename Work>
    void onMain(Work work) {
        bool done = false;
        // The test thread runs the loop itself, so the queued work runs here; `runUntil` returns
        // once it sets `done`, or after at most 30 s.
        loop.mainQueue().async([&] {
            work();
            done = true;
        });
        loop.runUntil([&] { return done; }, 30s);
    }
    // Lets queued main-queue work (workspace events, delayed force stops) run.
    void settle(std::chrono::milliseconds time = 100ms) {
        // Measured on the steady clock, not `clock`, because the timed work (the 20 ms force-stop
        // delay) is scheduled in real time; the extra 5 s is only a cap on `runUntil`.
        auto until = std::chrono::steady_clock::now() + time;
        loop.runUntil([&] { return std::chrono::steady_clock::now() >= until; }, time + 5s);
    }

    LooseValue session(std::chrono::system_clock::duration left,
                       const std::string& id = "5b0c1f0e-0000-4000-8000-000000000001") const {
        // `endsAt` is floored to a whole second, so with `clock` on a whole second, `session(10s)`
        // ends exactly 10 s after `clock`. The process marker always carries the default id, even
        // when `id` is overridden.
        return {
            {"id", id},
            {"profileName", "Deep Work"},
            {"startedAt", formatISO8601Date(std::chrono::floor<std::chrono::seconds>(clock))},
            {"endsAt", formatISO8601Date(std::chrono::floor<std::chrono::seconds>(clock + left))},
            {"apps",
             {{{"id", "com.example.Distractor"},
               {"bundleIdentifier", "com.example.Distractor"},
               {"name", "Distractor"},
               {"path", "/Applications/Distractor.app"},
               {"isRunning", false}}}},
            {"websites", LooseValue::array()},
            {"websiteMode", "blocklist"},
            {"browserEnforcementEnabled", true},
            {"controlledChromeUserDataDir", "/profiles/Profile"},
            {"controlledChromeProcessMarker",
             "--quillaro-controlled-session=5b0c1f0e-0000-4000-8000-000000000001"},
            {"browserBlockingApps",
             {{{"id", "com.google.Chrome"},
               {"bundleIdentifier", "com.google.Chrome"},
               {"name", "Google Chrome"},
               {"path", "/Applications/Google Chrome.app"},
               {"isRunning", false}}}}};
    }

    void start(const LooseValue& value) {
        onMain([&] { monitor->startMonitoringWithSession(value); });
    }
    void tick() {
        onMain([&] { monitor->tick(); });
    }
    // An empty string when there is no status item, and likewise for the tool tip below.
    std::string title() { return statusBar.hasStatusItem() ? statusBar.statusItem().title() : ""; }
    std::string toolTip() {
        return statusBar.hasStatusItem() ? statusBar.statusItem().toolTip() : "";
    }
    std::vector<std::string> menuTitles() {
        // An empty list when there is no status item or it has no menu.
        if (!statusBar.hasStatusItem() || !statusBar.statusItem().menu()) return {};
        return statusBar.statusItem().menu()->titles();
    }
};

}  // namespace quillaro::app::testing
