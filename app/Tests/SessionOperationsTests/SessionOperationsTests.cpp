// The session operations with a scripted helper channel: every reject code, the orders of the
// helper and the controlled browser, and what is (not) stored.

#include <gtest/gtest.h>

#include "SessionFixture.hpp"
#include "quillaro/app/SessionMethods.hpp"
#include "quillaro/app/SessionPredicates.hpp"

namespace quillaro::app {
namespace {

using testing::SessionFixture;
using namespace std::chrono_literals;

// The error a refusing helper command returns in these tests, carrying the given message.
NativeError helperError(const std::string& message) {
    return NativeError{"QuillaroNative", 1, message, "helper_command_failed"};
}

// One word per helper command, in the order sent, with " --force" appended when forced: a forced
// restore reads "restore --force", so order and force are compared together.
std::vector<std::string> commandWords(const FakeHelperCommandClient& helper) {
    std::vector<std::string> words;
    for (const auto& command : helper.commands()) {
        words.push_back(command.command + (command.force ? " --force" : ""));
    }
    return words;
}

// The apps and websites keys are present only when asked for, not empty. For example
// startRequest(true, false) gives 25 minutes, blocklist mode and one app.
LooseValue startRequest(bool apps, bool websites, int minutes = 25) {
    LooseValue request = {{"durationMinutes", minutes}, {"websiteMode", "blocklist"}};
    if (apps) request["apps"] = LooseValue::array({SessionFixture::app("com.example.Distractor")});
    if (websites)
        request["websites"] = LooseValue::array({SessionFixture::website("news.example")});
    return request;
}

// No helper is installed and the helper is not ready, yet the start resolves: a session without
// targets needs neither the helper nor Chrome, nor a launch daemon query.
TEST(SessionOperationsTest, AStartWithoutTargetsIsStoredAndMonitoredWithoutHelperOrChrome) {
    SessionFixture fixture(false);
    FakeHelperCommandClient helper;
    helper.setReady(false);
    auto settled = fixture.call(helper, "startSession", startRequest(false, false, 5));
    ASSERT_TRUE(settled.resolved) << settled.message;
    EXPECT_EQ(settled.value["browserEnforcementEnabled"], false);
    EXPECT_EQ(fixture.stored(), settled.value);
    ASSERT_EQ(fixture.monitor.monitoredSessions().size(), 1u);
    EXPECT_EQ(fixture.monitor.monitoredSessions()[0], settled.value);
    EXPECT_TRUE(helper.commands().empty());
    EXPECT_TRUE(fixture.browser.calls().empty());
    EXPECT_TRUE(fixture.launchDaemons.labels().empty());
}

// The order under test is one apply, then the browser start, then storing and monitoring.
TEST(SessionOperationsTest, AStartWithTargetsAppliesThenStartsTheBrowserThenStores) {
    SessionFixture fixture;
    FakeHelperCommandClient helper;
    helper.setReady(true);
    auto settled = fixture.call(helper, "startSession", startRequest(true, true));
    ASSERT_TRUE(settled.resolved) << settled.message;
    ASSERT_EQ(commandWords(helper), std::vector<std::string>{"apply"});
    // The helper gets the helper form: the session's keys, a valid mode, the browser keys.
    const LooseValue sent = *helper.commands()[0].session;
    EXPECT_EQ(sent["id"], settled.value["id"]);
    EXPECT_EQ(sent["controlledChromeProcessMarker"],
              settled.value["controlledChromeProcessMarker"]);
    EXPECT_EQ(fixture.browser.callNames(), std::vector<std::string>{"startWithSessionAndWait"});
    EXPECT_EQ(fixture.browser.calls()[0].session, settled.value);
    EXPECT_EQ(fixture.stored(), settled.value);
    EXPECT_EQ(fixture.monitor.monitoredSessions().size(), 1u);
}

// Every way a start ends without storing anything.
TEST(SessionOperationsTest, AFailedStartStoresNothing) {
    struct Case {
        const char* what;
        LooseValue request;
        bool chromeInstalled;
        int launchDaemonStatus;
        std::optional<std::string> applyError;
        std::string browserError;
        std::string code;
        std::string message;
        std::vector<std::string> commands;
        std::vector<std::string> browserCalls;
    };
    // Exact text expected for the case where the launch daemon query reports 113.
    const std::string daemonNotLoaded =
        "Helper is installed but the LaunchDaemon is not loaded. Repair the helper.";
    // Each case names how the start is set up and the calls expected. "only apps, no Chrome" shows
    // apps alone still need Chrome. "apply refused" expects the browser to be stopped after the
    // helper refuses. "browser fails after apply" expects the helper to be forced to restore once
    // the browser wait fails, undoing the apply.
    const Case cases[] = {
        {"only apps, no Chrome",
         startRequest(true, false),
         false,
         0,
         {},
         "",
         "chrome_missing",
         "Google Chrome is required for controlled website sessions.",
         {},
         {}},
        {"daemon not loaded",
         startRequest(true, true),
         true,
         113,
         {},
         "",
         "helper_needs_repair",
         daemonNotLoaded,
         {},
         {}},
        {"apply refused",
         startRequest(false, true),
         true,
         0,
         "Session is locked.",
         "",
         "helper_apply_failed",
         "Session is locked.",
         {"apply"},
         {"stop"}},
        {"browser fails after apply",
         startRequest(true, true),
         true,
         0,
         {},
         "Controlled Chrome did not expose DevTools.",
         "controlled_browser_launch_failed",
         "Controlled Chrome did not expose DevTools.",
         {"apply", "restore --force"},
         {"startWithSessionAndWait"}},
    };
    for (const auto& entry : cases) {
        // A fresh fixture per case, so no file, record or stored value leaks between cases.
        SessionFixture fixture;
        if (!entry.chromeInstalled) std::filesystem::remove(fixture.paths.chromeExecutablePath);
        fixture.launchDaemons.setStatus(entry.launchDaemonStatus);
        // Cases whose browser calls are expected to succeed pass an empty text.
        fixture.browser.failWaitingCallsWith(entry.browserError);
        FakeHelperCommandClient helper;
        helper.setReady(true);
        // Only apply is refused, and only when the case sets applyError; every other command,
        // including restore, succeeds.
        helper.setHandler([&](const FakeHelperCommandClient::Command& command) {
            if (command.command == "apply" && entry.applyError) {
                return FakeHelperCommandClient::failure(helperError(*entry.applyError));
            }
            return FakeHelperCommandClient::success();
        });
        auto settled = fixture.call(helper, "startSession", entry.request);
        EXPECT_FALSE(settled.resolved) << entry.what;
        EXPECT_EQ(settled.code, entry.code) << entry.what;
        EXPECT_EQ(settled.message, entry.message) << entry.what;
        EXPECT_EQ(commandWords(helper), entry.commands) << entry.what;
        EXPECT_EQ(fixture.browser.callNames(), entry.browserCalls) << entry.what;
        // The optional converts to false when nothing was stored.
        EXPECT_FALSE(fixture.stored()) << entry.what;
        EXPECT_TRUE(fixture.monitor.monitoredSessions().empty()) << entry.what;
    }
}

// A running stored session is never replaced, with or without targets in either.
TEST(SessionOperationsTest, AStartWhileASessionRunsIsRefusedAndChangesNothing) {
    // All four pairs of running and new sessions, with and without targets, must be refused the
    // same way.
    for (bool runningHasTargets : {false, true}) {
        for (bool newHasTargets : {false, true}) {
            SessionFixture fixture;
            LooseValue running = fixture.storedRunningSession(runningHasTargets);
            FakeHelperCommandClient helper;
            helper.setReady(true);
            auto settled =
                fixture.call(helper, "startSession", startRequest(newHasTargets, newHasTargets));
            EXPECT_FALSE(settled.resolved);
            EXPECT_EQ(settled.code, "session_active");
            EXPECT_EQ(settled.message, "A lock session is already running.");
            EXPECT_TRUE(helper.commands().empty());
            EXPECT_TRUE(fixture.browser.calls().empty());
            EXPECT_TRUE(fixture.monitor.monitoredSessions().empty());
            EXPECT_EQ(fixture.stored(), running);
        }
    }
    // A stored session that has ended does not stand in the way.
    SessionFixture fixture;
    // Ended a second ago; the helper is not made ready because a start without targets never asks
    // it.
    fixture.storedRunningSession(false, -1s);
    FakeHelperCommandClient helper;
    auto settled = fixture.call(helper, "startSession", startRequest(false, false));
    EXPECT_TRUE(settled.resolved) << settled.message;
}

// The update must reach the browser before the helper, and the result keeps the stored id.
TEST(SessionOperationsTest, AnUpdateStartsTheBrowserBeforeTheHelperIsAsked) {
    SessionFixture fixture;
    LooseValue running = fixture.storedRunningSession(true);
    FakeHelperCommandClient helper;
    helper.setReady(true);
    auto settled = fixture.call(
        helper, "updateActiveSession",
        {{"additionalMinutes", 15}, {"apps", LooseValue::array({SessionFixture::app("com.x.Y")})}});
    ASSERT_TRUE(settled.resolved) << settled.message;
    EXPECT_EQ(fixture.browser.callNames(), std::vector<std::string>{"startWithSessionAndWait"});
    EXPECT_EQ(commandWords(helper), std::vector<std::string>{"update"});
    // Both times are parsed so the check is on instants, not strings: a session ending at now plus
    // 1h ends at now plus 1h15m after 15 additional minutes.
    EXPECT_EQ(*parseISO8601Date(settled.value["endsAt"].get<std::string>()),
              *parseISO8601Date(running["endsAt"].get<std::string>()) + 15min);
    EXPECT_EQ(settled.value["id"], running["id"]);
    // The stored session has no apps, so exactly the one sent is expected.
    EXPECT_EQ(settled.value["apps"].size(), 1u);
    EXPECT_EQ(fixture.stored(), settled.value);
    EXPECT_EQ(fixture.monitor.monitoredSessions().back(), settled.value);
}

// "first website, refused" starts the browser for a session that had no targets and stops it again
// once the helper refuses. "browser already used, refused" leaves the browser running, since the
// session already had it. "ended" is refused before the browser is touched, with endsAt 5 seconds
// in the past.
TEST(SessionOperationsTest, AFailedUpdateKeepsTheStoredSession) {
    struct Case {
        const char* what;
        std::optional<bool> stored;  // nothing; a running session with or without targets
        std::chrono::seconds left;
        LooseValue request;
        std::string browserError;
        bool updateRefused;
        std::string code;
        std::string message;
        std::vector<std::string> browserCalls;
    };
    const LooseValue addWebsite = {
        {"websites", LooseValue::array({SessionFixture::website("video.example")})}};
    const Case cases[] = {
        {"nothing stored",
         std::nullopt,
         1h,
         addWebsite,
         "",
         false,
         "session_unavailable",
         "No active session is available to update.",
         {}},
        {"ended",
         false,
         -5s,
         addWebsite,
         "",
         false,
         "session_update_invalid",
         "Active session has expired.",
         {}},
        {"first website, refused",
         false,
         1h,
         addWebsite,
         "",
         true,
         "helper_update_failed",
         "No active session.",
         {"startWithSessionAndWait", "stop"}},
        {"browser already used, refused",
         true,
         1h,
         addWebsite,
         "",
         true,
         "helper_update_failed",
         "No active session.",
         {"startWithSessionAndWait"}},
        {"browser fails",
         true,
         1h,
         addWebsite,
         "Controlled Chrome could not be launched.",
         false,
         "controlled_browser_launch_failed",
         "Controlled Chrome could not be launched.",
         {"startWithSessionAndWait"}},
    };
    for (const auto& entry : cases) {
        SessionFixture fixture;
        std::optional<LooseValue> running;
        if (entry.stored) running = fixture.storedRunningSession(*entry.stored, entry.left);
        fixture.browser.failWaitingCallsWith(entry.browserError);
        FakeHelperCommandClient helper;
        helper.setReady(true);
        // When the case says so, every helper command is refused; otherwise every one succeeds.
        helper.setHandler([&](const FakeHelperCommandClient::Command&) {
            return entry.updateRefused
                       ? FakeHelperCommandClient::failure(helperError("No active session."))
                       : FakeHelperCommandClient::success();
        });
        auto settled = fixture.call(helper, "updateActiveSession", entry.request);
        EXPECT_FALSE(settled.resolved) << entry.what;
        EXPECT_EQ(settled.code, entry.code) << entry.what;
        EXPECT_EQ(settled.message, entry.message) << entry.what;
        EXPECT_EQ(fixture.browser.callNames(), entry.browserCalls) << entry.what;
        // The stored value must equal what was seeded, or stay empty when nothing was.
        EXPECT_EQ(fixture.stored(), running) << entry.what;
        EXPECT_TRUE(fixture.monitor.monitoredSessions().empty()) << entry.what;
    }
}

// Nothing stored gives null; a running session is returned and handed to the monitor. An ended one
// with targets is removed from the defaults and the browser's control is released, keeping the
// browser open, and null is returned.
TEST(SessionOperationsTest, GetActiveSessionHandsARunningOneToTheMonitorAndDropsAnEndedOne) {
    SessionFixture fixture;
    FakeHelperCommandClient helper;
    EXPECT_TRUE(fixture.call(helper, "getActiveSession").value.is_null());
    LooseValue running = fixture.storedRunningSession(false);
    auto settled = fixture.call(helper, "getActiveSession");
    EXPECT_EQ(settled.value, running);
    EXPECT_EQ(fixture.monitor.monitoredSessions().back(), running);

    // Overwrites the running session with one that ended a second ago.
    fixture.storedRunningSession(true, -1s);
    settled = fixture.call(helper, "getActiveSession");
    ASSERT_TRUE(settled.resolved);
    EXPECT_TRUE(settled.value.is_null());
    EXPECT_FALSE(fixture.stored());
    EXPECT_EQ(fixture.browser.callNames(),
              std::vector<std::string>{"releaseControlKeepingBrowser"});
}

TEST(SessionOperationsTest, BlockerStatusIsBuiltLocallyOrPassedThroughFromTheHelper) {
    // No helper installed, a running stored session.
    SessionFixture local(false);
    // With no helper installed the status is built from the stored session, hence phase "active"
    // and both block flags false.
    LooseValue running = local.storedRunningSession(false);
    FakeHelperCommandClient helper;
    auto settled = local.call(helper, "getBlockerStatus");
    ASSERT_TRUE(settled.resolved);
    EXPECT_EQ(settled.value["phase"], "active");
    EXPECT_EQ(settled.value["helperInstalled"], false);
    EXPECT_EQ(settled.value["hostsBlockPresent"], false);
    EXPECT_EQ(settled.value["pfAnchorPresent"], false);
    EXPECT_EQ(settled.value["activeSession"], running);
    EXPECT_EQ(settled.value["message"], "Native status loaded.");
    EXPECT_EQ(settled.value["controlledBrowser"]["phase"], "idle");

    // A helper reporting "expired" (and anything else) is passed through, flags forced false.
    SessionFixture reported(false);
    // The script prints the JSON object only when its first argument is status, and exits 2
    // otherwise.
    testing::writeExecutable(
        reported.paths.installedHelperPath,
        "#!/bin/sh\n[ \"$1\" = status ] || exit 2\n"
        "echo '{\"phase\":\"expired\",\"helperInstalled\":true,\"hostsBlockPresent\":true,"
        "\"pfAnchorPresent\":true,\"message\":\"Session expired.\",\"extra\":7}'\n");
    // The helper's phase and extra keys come through as printed, the block flags are false
    // although the helper reported true, and a controlledBrowser entry is added.
    settled = reported.call(helper, "getBlockerStatus");
    EXPECT_EQ(settled.value["phase"], "expired");
    EXPECT_EQ(settled.value["hostsBlockPresent"], false);
    EXPECT_EQ(settled.value["pfAnchorPresent"], false);
    EXPECT_EQ(settled.value["extra"], 7);
    EXPECT_TRUE(settled.value.contains("controlledBrowser"));

    // A helper that fails or prints no object: the local status, silently.
    for (const char* script : {"#!/bin/sh\necho '{}'\nexit 1\n", "#!/bin/sh\necho '[1]'\n"}) {
        SessionFixture failing(false);
        testing::writeExecutable(failing.paths.installedHelperPath, script);
        settled = failing.call(helper, "getBlockerStatus");
        // Idle because nothing is stored in this fixture; helperInstalled is true because the
        // script exists at the installed path.
        EXPECT_EQ(settled.value["phase"], "idle");
        EXPECT_EQ(settled.value["helperInstalled"], true);
        EXPECT_TRUE(settled.value["activeSession"].is_null());
    }
}

// Without a helper, cleanup clears the stored session locally, releases the browser's control and
// then reads the browser status for the reply, never sending a helper command.
TEST(SessionOperationsTest, CleanupWithoutHelperClearsTheStoredSession) {
    SessionFixture fixture(false);
    fixture.storedRunningSession(true);
    FakeHelperCommandClient helper;
    auto settled = fixture.call(helper, "cleanupExpiredSession");
    ASSERT_TRUE(settled.resolved);
    EXPECT_EQ(settled.value["phase"], "idle");
    EXPECT_EQ(settled.value["message"], "Local session cleared.");
    EXPECT_TRUE(settled.value["activeSession"].is_null());
    EXPECT_FALSE(fixture.stored());
    EXPECT_TRUE(helper.commands().empty());
    EXPECT_EQ(fixture.browser.callNames(),
              (std::vector<std::string>{"releaseControlKeepingBrowser", "statusPayload"}));
}

// Preparing without websites is refused. With websites the reply is the prepared id plus the
// default profile directory, and nothing is stored or sent to the helper. That reply is passed
// straight back to cancel, which reaches the browser with the same id.
TEST(SessionOperationsTest, PreparedAndProfileBrowsers) {
    SessionFixture fixture;
    FakeHelperCommandClient helper;
    auto settled =
        fixture.call(helper, "prepareControlledBrowserSession", startRequest(false, false));
    EXPECT_EQ(settled.code, "controlled_browser_not_required");
    EXPECT_EQ(settled.message, "Controlled Chrome is not required for this session.");

    settled = fixture.call(helper, "prepareControlledBrowserSession",
                           {{"websites", LooseValue::array({SessionFixture::website("a.example")})},
                            {"preparedBrowserSession", {{"id", "prepared-id"}}}});
    ASSERT_TRUE(settled.resolved);
    EXPECT_EQ(settled.value, (LooseValue{{"id", "prepared-id"},
                                         {"controlledChromeUserDataDir",
                                          fixture.paths.defaultControlledChromeProfilePath()}}));
    EXPECT_FALSE(fixture.stored());
    EXPECT_TRUE(helper.commands().empty());

    settled = fixture.call(helper, "cancelPreparedBrowserSession", settled.value);
    EXPECT_EQ(settled.value, true);
    EXPECT_EQ(fixture.browser.calls().back().name, "cancelPreparationForSession");
    EXPECT_EQ(fixture.browser.calls().back().session["id"], "prepared-id");

    EXPECT_EQ(fixture.call(helper, "openInternalProfileChrome").value, true);
    fixture.browser.failWaitingCallsWith("Controlled Chrome could not be launched.");
    // The browser now fails its waiting calls, so opening the profile browser is rejected with the
    // browser's text.
    settled = fixture.call(helper, "openInternalProfileChrome");
    EXPECT_EQ(settled.code, "controlled_browser_launch_failed");
    EXPECT_EQ(settled.message, "Controlled Chrome could not be launched.");
    std::filesystem::remove(fixture.paths.chromeExecutablePath);
    // The browser failure is still set, yet the code is chrome_missing: the Chrome check comes
    // before any launch.
    settled = fixture.call(helper, "openInternalProfileChrome");
    EXPECT_EQ(settled.code, "chrome_missing");
    EXPECT_EQ(settled.message, "Google Chrome is required to open the Quillaro profile browser.");
}

}  // namespace
}  // namespace quillaro::app
