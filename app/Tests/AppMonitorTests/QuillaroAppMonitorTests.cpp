// The application monitor over a manual clock and the workspace double.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "MonitorFixture.hpp"
#include "quillaro/app/AppDelegate.hpp"
#include "quillaro/support/AtomicFile.hpp"

namespace quillaro::app {
namespace {

using testing::MonitorFixture;
using namespace std::chrono_literals;

// By default this builds an application of the blocked bundle with pid 4242, owned by user 1000
// (`kMonitorUserId`), which quits when asked. Pass `quits = false` for one that only stops when
// forced.
std::shared_ptr<FakeWorkspaceApplication> distractor(pid_t pid = 4242, uid_t uid = 1000,
                                                     bool quits = true,
                                                     std::string name = "Distractor") {
    return std::make_shared<FakeWorkspaceApplication>(pid, "com.example.Distractor",
                                                      std::move(name), uid, quits);
}

// Seeds the event log that the monitor reads, writing the whole array as JSON with mode 0644.
void writeEvents(const std::filesystem::path& path, const LooseValue& events) {
    support::writeFileAtomically(path, events.dump(), 0644);
}

// A helper's record of a blocked launch. `occurredAt` is fixed and no test checks it.
LooseValue event(const std::string& id, const LooseValue& sessionId, const std::string& bundle,
                 const std::string& name = "Distractor") {
    LooseValue value = {{"id", id},
                        {"bundleIdentifier", bundle},
                        {"name", name},
                        {"path", "/Applications/X.app"},
                        {"occurredAt", "2026-01-01T00:00:00Z"}};
    // A null session id leaves the "sessionID" key out altogether, which is different from an
    // empty or a different id.
    if (!sessionId.is_null()) value["sessionID"] = sessionId;
    return value;
}

// Counts only requests on the blocked-app thread, so the session-ended notification that `start`
// schedules is not counted.
std::size_t blockedNotifications(const platform::RecordingUserNotificationCenter& center) {
    auto added = center.added();
    return static_cast<std::size_t>(std::count_if(added.begin(), added.end(), [](const auto& r) {
        return r.threadIdentifier == kBlockedAppNotificationThread;
    }));
}

TEST(QuillaroAppMonitorTest, CountdownTextsRoundUpAndSwitchToHoursAtOneHour) {
    struct Case {
        std::chrono::system_clock::duration left;
        const char* text;
    };
    // Partial seconds round up: 200 ms gives "0:01", and 3599 s + 1 ms becomes 3600 s, "1:00:00".
    // Below an hour minutes are not padded ("5:07"). Zero and negative times show "0:00", and
    // hours have no upper bound ("100:00:01").
    const Case cases[] = {
        {1h + 2min + 5s, "1:02:05"}, {59s, "0:59"},    {200ms, "0:01"},
        {5min + 7s, "5:07"},         {3599s, "59:59"}, {3600s, "1:00:00"},
        {3599s + 1ms, "1:00:00"},    {0s, "0:00"},     {-5s, "0:00"},
        {100h + 1s, "100:00:01"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(QuillaroAppMonitor::countdownText(entry.left), entry.text);
    }
}

TEST(QuillaroAppMonitorTest, StatusItemCountsDownFromTheSessionsEnd) {
    struct Case {
        std::chrono::system_clock::duration left;
        const char* title;
    };
    const Case cases[] = {
        {1h + 2min + 5s, "Quil 1:02:05"}, {59s, "Quil 0:59"}, {200ms, "Quil 0:01"}};
    for (const auto& entry : cases) {
        MonitorFixture fixture;
        // The session ends on a whole second; the clock stands `left` before it.
        auto end = fixture.clock + 10s;
        LooseValue session = fixture.session(10s);
        fixture.clock = end - entry.left;
        fixture.start(session);
        EXPECT_EQ(fixture.title(), entry.title);
        EXPECT_EQ(fixture.toolTip(), "Quillaro is blocking selected apps and websites.");
        // The first menu item repeats the status title, followed by a separator and the two
        // actions.
        EXPECT_EQ(fixture.menuTitles(),
                  (std::vector<std::string>{entry.title, "-", "Open Quillaro", "Quit Quillaro"}));
    }
    // An unparsable end is no running session: idle texts.
    MonitorFixture fixture;
    LooseValue broken = fixture.session(1h);
    // `endsAt` cannot be parsed, so the session counts as not running even though the rest of it
    // is valid.
    broken["endsAt"] = "soon";
    fixture.start(broken);
    EXPECT_EQ(fixture.title(), "Quil");
    EXPECT_EQ(fixture.toolTip(), "Quillaro is idle.");
}

TEST(QuillaroAppMonitorTest, ShortNamesAreCutAtEighteenCharacters) {
    struct Case {
        const char* name;
        const char* shortName;
    };
    // The cut counts characters, not bytes: "Überlange Anwendun" is 18 characters although "Ü"
    // takes two bytes in UTF-8. The cut part is replaced by three dots, and an empty name stays
    // empty.
    const Case cases[] = {
        {"Distractor", "Distractor"},
        {"ExactlyEighteen123", "ExactlyEighteen123"},
        {"NineteenCharacters1", "NineteenCharacters..."},
        {"Überlange Anwendung mit Umlauten", "Überlange Anwendun..."},
        {"", ""},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(QuillaroAppMonitor::shortApplicationName(entry.name), entry.shortName);
    }
}

TEST(QuillaroAppMonitorTest, ABlockedLaunchIsStoppedShownForSevenSecondsAndNotifiedOnce) {
    MonitorFixture fixture;
    fixture.start(fixture.session(1h));
    EXPECT_EQ(fixture.browser.callNames(), std::vector<std::string>{"startWithSession"});
    // The blocked set joins `apps` and `browserBlockingApps`, so Chrome is blocked as well as the
    // distractor.
    EXPECT_EQ(fixture.monitor->blockedBundleIdentifiers(),
              (std::set<std::string>{"com.example.Distractor", "com.google.Chrome"}));

    // An application that ignores the polite request is forced after the delay.
    auto stubborn = distractor(4242, 1000, false, "A Rather Long Distractor Name");
    fixture.workspace.launch(stubborn);
    // The default 100 ms outlasts the 20 ms force delay, so the forced stop has already happened
    // when the counts are read.
    fixture.settle();
    EXPECT_EQ(stubborn->terminateRequests(), 1);
    EXPECT_EQ(stubborn->forceRequests(), 1);
    // The title keeps 18 characters, "A Rather Long Dist", followed by "..."; the tool tip and the
    // second menu item keep the full name.
    EXPECT_EQ(fixture.title(), "Quil blocking A Rather Long Dist...");
    EXPECT_EQ(fixture.toolTip(), "Quillaro blocked A Rather Long Distractor Name from opening.");
    EXPECT_EQ(fixture.menuTitles(),
              (std::vector<std::string>{"Quil blocking A Rather Long Dist...",
                                        "Blocked app open: A Rather Long Distractor Name", "-",
                                        "Open Quillaro", "Quit Quillaro"}));
    auto added = fixture.notifications.added();
    ASSERT_EQ(blockedNotifications(fixture.notifications), 1u);
    const auto& posted = added.back();
    EXPECT_EQ(posted.title, "App locked by Quillaro");
    EXPECT_EQ(posted.body,
              "A Rather Long Distractor Name is locked until your focus session ends.");
    // The identifier starts with the prefix and adds 36 more characters, the length of a UUID in
    // text form. Unlike the session-ended notification it has no `deliverAt`.
    EXPECT_EQ(posted.identifier.rfind("quillaro-blocked-app-", 0), 0u);
    EXPECT_EQ(posted.identifier.size(), std::string("quillaro-blocked-app-").size() + 36);
    EXPECT_FALSE(posted.deliverAt);

    // A polite application is not forced.
    auto polite = distractor(4243);
    fixture.workspace.launch(polite);
    fixture.settle();
    EXPECT_EQ(polite->terminateRequests(), 1);
    EXPECT_EQ(polite->forceRequests(), 0);
    // Within the 30 s cool-down: stopped again, but no second notification.
    EXPECT_EQ(blockedNotifications(fixture.notifications), 1u);

    // The name shows for 7 s, then the countdown returns.
    fixture.clock += 7s;
    fixture.tick();
    EXPECT_EQ(fixture.title(), "Quil blocking Distractor");
    fixture.clock += 1s;
    fixture.tick();
    EXPECT_EQ(fixture.title(), "Quil 59:52");

    // After the cool-down a new launch notifies again; activation is watched as launch is.
    fixture.clock += 30s;
    auto again = distractor(4244);
    // `add` puts the application in place without a launch event, so only the activation can
    // trigger the stop.
    fixture.workspace.add(again);
    fixture.workspace.activate(again);
    fixture.settle();
    EXPECT_EQ(again->terminateRequests(), 1);
    EXPECT_EQ(blockedNotifications(fixture.notifications), 2u);
}

// Spared processes get no request; a blocked one that has ended since it was listed gets the one
// request that finds it gone. Neither is recorded as blocked nor notified.
TEST(QuillaroAppMonitorTest, SparesWhatItMustNeverStopAndReportsNoProcessThatHasEnded) {
    struct Case {
        const char* what;
        std::shared_ptr<FakeWorkspaceApplication> application;
        int terminateRequests;
    };
    // The application ends without the workspace seeing it, so the monitor's one terminate request
    // finds no process.
    const auto endedUnnoticed = [](std::shared_ptr<FakeWorkspaceApplication> application) {
        application->endUnnoticed();
        return application;
    };
    MonitorFixture probe;
    const Case cases[] = {
        {"unblocked bundle",
         std::make_shared<FakeWorkspaceApplication>(500, "com.example.Editor", "Editor", 1000), 0},
        {"no bundle identifier", std::make_shared<FakeWorkspaceApplication>(501, "", "x", 1000), 0},
        {"root process", distractor(502, 0), 0},
        {"system account", distractor(503, 999), 0},
        {"another user's process", distractor(504, testing::kMonitorUserId + 1), 0},
        {"this program", distractor(getpid(), 1000), 0},
        {"a blocked process that ended between its listing and its check (or whose pid another "
         "process has now)",
         endedUnnoticed(distractor(505)), 1},
    };
    for (const auto& entry : cases) {
        // Each case gets a fresh fixture so that blocked names, notifications and the title from
        // one case cannot leak into the next.
        MonitorFixture fixture;
        fixture.start(fixture.session(1h));
        fixture.workspace.launch(entry.application);
        // 30 ms outlasts the 20 ms force delay, so a force count of zero means no forced stop was
        // attempted.
        fixture.settle(30ms);
        EXPECT_EQ(entry.application->terminateRequests(), entry.terminateRequests) << entry.what;
        EXPECT_EQ(entry.application->forceRequests(), 0) << entry.what;
        EXPECT_EQ(fixture.monitor->recentBlockedApplicationName(), "") << entry.what;
        EXPECT_EQ(fixture.title(), "Quil 1:00:00") << entry.what;
        EXPECT_EQ(blockedNotifications(fixture.notifications), 0u) << entry.what;
    }
    // Without a running session nothing is stopped.
    MonitorFixture idle;
    auto application = distractor();
    idle.workspace.launch(application);
    idle.settle(30ms);
    EXPECT_EQ(application->terminateRequests(), 0);
}

TEST(QuillaroAppMonitorTest, OnlyTheRealControlledChromeAndItsOwnProcessesAreSpared) {
    MonitorFixture fixture;
    // The trusted Chrome program, a copy of it (another file) and a shell, as files.
    const auto chrome = fixture.folder.write("chrome", "chrome");
    const auto copy = fixture.folder.write("copy-of-chrome", "chrome");
    const auto shell = fixture.folder.write("sh", "shell");
    fixture.trustedPrograms = {chrome};
    fixture.makeMonitor();
    const pid_t self = getpid();
    const std::string marker = "--quillaro-controlled-session=5b0c1f0e-0000-4000-8000-000000000001";
    // Each needle must be a separate argument of the controlled Chrome; case 53 puts all of them
    // into one string and is not spared.
    const std::vector<std::string> needles = {"--user-data-dir=/profiles/Profile",
                                              "--remote-debugging-pipe", marker};
    // A process with exactly these arguments, argument zero included.
    auto withArguments = [&](pid_t pid, pid_t parent, const std::filesystem::path& program,
                             std::vector<std::string> arguments) {
        platform::ProcessInfo info;
        info.pid = pid;
        info.parentPid = parent;
        info.executablePath = program;
        // Taken from the file on disk, which is how the trusted program and its copy come to
        // differ.
        info.executableIdentity = platform::fileIdentity(program);
        info.arguments = std::move(arguments);
        fixture.processes.set(std::move(info));
    };
    auto process = [&](pid_t pid, pid_t parent, const std::filesystem::path& program,
                       std::vector<std::string> arguments) {
        // Argument zero, the program path, is put first, as in a real command line.
        arguments.insert(arguments.begin(), program.string());
        withArguments(pid, parent, program, std::move(arguments));
    };
    // The controlled Chrome, started by this program, its zygote (command line rewritten into
    // one string) and a renderer below that.
    process(20, self, chrome, needles);
    fixture.processes.set([&] {
        platform::ProcessInfo info;
        info.pid = 21;
        info.parentPid = 20;
        info.executablePath = chrome;
        info.executableIdentity = platform::fileIdentity(chrome);
        // Only the zygote's command line is one rewritten string with the marker inside it. It is
        // still spared, because its parent is the controlled Chrome.
        info.arguments = {chrome.string() + " --type=zygote " + marker};
        return info;
    }());
    process(22, 21, chrome, {"--type=renderer"});
    // A Chrome below a shell that the controlled Chrome started.
    process(23, 20, shell, {"-c", "chrome"});
    process(24, 23, chrome, {});
    // The trusted Chrome with the needles, started by a shell instead of this program.
    process(31, self, shell, {});
    // Pid 31 is listed before its child 30, which shows that the listing order does not matter.
    process(30, 31, chrome, needles);
    // A shell borrowing the needles, and what it runs.
    process(40, self, shell, needles);
    process(41, 40, copy, {});
    // Not quite the controlled Chrome: a needle missing, another profile, a copy of the program,
    // the needles inside one rewritten argument.
    process(50, self, chrome, {needles[0], needles[1]});
    process(51, self, chrome, {"--user-data-dir=/profiles/Profile-2", needles[1], marker});
    process(52, self, copy, needles);
    fixture.processes.set([&] {
        platform::ProcessInfo info;
        info.pid = 53;
        info.parentPid = self;
        info.executablePath = chrome;
        info.executableIdentity = platform::fileIdentity(chrome);
        info.arguments = {chrome.string() + " " + needles[0] + " " + needles[1] + " " + marker};
        return info;
    }());
    // A cycle in the parents ends the walk.
    process(60, 61, chrome, {});
    process(61, 60, chrome, {});
    // Caught in an exec: the program in place, no arguments yet (an empty command line, or one
    // of empty arguments).
    withArguments(70, self, chrome, {});
    withArguments(71, self, chrome, {"", ""});
    withArguments(72, self, copy, {});
    withArguments(73, 31, chrome, {});
    withArguments(74, 20, chrome, {});

    struct Case {
        pid_t pid;
        bool spared;
        const char* what;
    };
    const Case cases[] = {
        {20, true, "the controlled Chrome"},
        {21, true, "its zygote"},
        {22, true, "a renderer below the zygote"},
        {24, false, "a Chrome below a shell the controlled one started"},
        {30, false, "a Chrome with the needles that a shell started"},
        {40, false, "a shell carrying the needles"},
        {41, false, "a program below that shell"},
        {50, false, "a Chrome without the marker"},
        {51, false, "a Chrome on another profile"},
        {52, false, "a copy of Chrome with the needles"},
        {53, false, "the needles in one rewritten argument"},
        {60, false, "a cycle of parents"},
        {70, true, "the browser this program launches, in its exec"},
        {71, true, "the same, its arguments cleared"},
        {72, false, "a copy of Chrome this program launches, in its exec"},
        {73, false, "a Chrome a shell launches, in its exec"},
        {74, true, "a process of the controlled Chrome in its exec"},
        {99, false, "a process that is gone"},
    };
    fixture.start(fixture.session(1h));
    // All cases share one fixture and one session; 10 ms is enough for the terminate request, and
    // force counts are not checked here.
    for (const Case& each : cases) {
        auto application = std::make_shared<FakeWorkspaceApplication>(each.pid, "com.google.Chrome",
                                                                      "Google Chrome", 1000);
        fixture.workspace.launch(application);
        fixture.settle(10ms);
        EXPECT_EQ(application->terminateRequests(), each.spared ? 0 : 1) << each.what;
    }
    // Without trusted programs no Chrome is spared.
    fixture.trustedPrograms.clear();
    fixture.makeMonitor();
    fixture.start(fixture.session(1h));
    auto controlled =
        std::make_shared<FakeWorkspaceApplication>(20, "com.google.Chrome", "Google Chrome", 1000);
    fixture.workspace.launch(controlled);
    fixture.settle(10ms);
    EXPECT_EQ(controlled->terminateRequests(), 1);
}

TEST(QuillaroAppMonitorTest, HelperEventsAreFilteredAndDeliveredOnce) {
    MonitorFixture fixture;
    const std::string sessionId = "5b0c1f0e-0000-4000-8000-000000000001";
    // Only two records pass. The others are dropped for another session, an unblocked bundle, an
    // empty id, an empty bundle, or not being a dictionary. A record with no session id counts for
    // the running session.
    writeEvents(fixture.eventLogPath(),
                LooseValue::array({
                    event("e-other-session", "another-session", "com.example.Distractor"),
                    event("e-no-session", nullptr, "com.example.Distractor", "From Helper"),
                    event("e-unblocked", sessionId, "com.example.Editor"),
                    event("", sessionId, "com.example.Distractor"),
                    event("e-this-session", sessionId, "com.google.Chrome", "Google Chrome"),
                    event("e-no-bundle", sessionId, ""),
                    LooseValue("not a dictionary"),
                }));
    fixture.start(fixture.session(1h, sessionId));
    EXPECT_EQ(fixture.monitor->deliveredBlockedEventIdentifiers(),
              (std::set<std::string>{"e-no-session", "e-this-session"}));
    EXPECT_EQ(blockedNotifications(fixture.notifications), 2u);
    // The title shows the last delivered record in the log's order, Chrome.
    EXPECT_EQ(fixture.title(), "Quil blocking Google Chrome");
    // The delivered ids are stored in the defaults as an array, which is what lets them survive
    // the restart below.
    EXPECT_EQ(*fixture.defaults.objectForKey(kDeliveredBlockedEventIdsDefaultsKey),
              LooseValue({"e-no-session", "e-this-session"}));

    // The ids survive a restart: a new monitor over the same defaults notifies nothing again.
    fixture.makeMonitor();
    fixture.clock += 1min;
    fixture.start(fixture.session(1h, sessionId));
    EXPECT_EQ(blockedNotifications(fixture.notifications), 2u);

    // A malformed or missing log is absorbed.
    support::writeFileAtomically(fixture.eventLogPath(), "{not json", 0644);
    fixture.tick();
    std::filesystem::remove(fixture.eventLogPath());
    fixture.tick();
    EXPECT_EQ(blockedNotifications(fixture.notifications), 2u);

    // The end of the session clears them.
    fixture.clock += 2h;
    fixture.tick();
    EXPECT_FALSE(fixture.defaults.objectForKey(kDeliveredBlockedEventIdsDefaultsKey));
    EXPECT_TRUE(fixture.monitor->deliveredBlockedEventIdentifiers().empty());
}

TEST(QuillaroAppMonitorTest, KeepsTheTwoHundredGreatestIdsInCaseInsensitiveOrder) {
    MonitorFixture fixture;
    LooseValue stored = LooseValue::array();
    // Even indexes get "id-" and odd ones "ID-", so a case-sensitive order would separate them;
    // compared case-insensitively the ids follow their numbers.
    for (int index = 0; index < 250; ++index) {
        char id[16];
        std::snprintf(id, sizeof id, "%s%03d", index % 2 ? "ID-" : "id-", index);
        stored.push_back(id);
    }
    fixture.defaults.setObject(kDeliveredBlockedEventIdsDefaultsKey, stored);
    fixture.makeMonitor();
    writeEvents(fixture.eventLogPath(),
                LooseValue::array({event("a-new", nullptr, "com.example.Distractor")}));
    fixture.start(fixture.session(1h));
    auto kept = fixture.defaults.objectForKey(kDeliveredBlockedEventIdsDefaultsKey);
    ASSERT_TRUE(kept && kept->is_array());
    // The 250 stored ids and "a-new" make 251; keeping 200 drops the 51 smallest, "a-new" (since
    // "a" sorts before "i") and numbers 000 through 049, so "id-050" comes first.
    ASSERT_EQ(kept->size(), 200u);
    // The oldest-sorting ones went: "a-new" and id-000 .. id-050; kept: 050 .. 249, in order.
    EXPECT_EQ((*kept)[0], "id-050");
    EXPECT_EQ((*kept)[1], "ID-051");
    EXPECT_EQ((*kept)[199], "ID-249");
    EXPECT_EQ(fixture.monitor->deliveredBlockedEventIdentifiers().size(), 200u);
    // "a-new" was still notified on delivery; only its id was cut from the kept set.
    EXPECT_FALSE(fixture.monitor->deliveredBlockedEventIdentifiers().contains("a-new"));
}

TEST(QuillaroAppMonitorTest, DeliveredIdsSortInTheLocalizedOrderNotByBytes) {
    // By bytes an accented letter sorts after every ASCII letter; in the localized order "é"
    // sorts beside "e", so "f" is the greatest and "é-2" comes before it.
    MonitorFixture fixture;
    fixture.defaults.setObject(kDeliveredBlockedEventIdsDefaultsKey,
                               LooseValue::array({"f-3", "\u00e9-2", "E-1"}));
    fixture.makeMonitor();
    writeEvents(fixture.eventLogPath(),
                LooseValue::array({event("Z-4", nullptr, "com.example.Distractor")}));
    fixture.start(fixture.session(1h));
    // Ordered case-insensitively with "é" beside "e": E-1, é-2, f-3, then the new Z-4 as the
    // greatest.
    EXPECT_EQ(*fixture.defaults.objectForKey(kDeliveredBlockedEventIdsDefaultsKey),
              LooseValue({"E-1", "\u00e9-2", "f-3", "Z-4"}));
}

TEST(QuillaroAppMonitorTest, TheFirstTickAfterTheEndReturnsToIdle) {
    MonitorFixture fixture;
    LooseValue session = fixture.session(90s);
    // The stored copy lets the test check that ending the session also removes it from the
    // defaults.
    fixture.defaults.setObject(kActiveSessionDefaultsKey, session);
    fixture.start(session);
    fixture.tick();
    EXPECT_TRUE(fixture.monitor->currentSessionIsActive());
    // Starting calls `startWithSession`, and each tick in a running session calls
    // `ensureRunningForSession`.
    EXPECT_EQ(fixture.browser.callNames(),
              (std::vector<std::string>{"startWithSession", "ensureRunningForSession"}));
    // Exactly at `endsAt`, with 0 s left, the session counts as ended.
    fixture.clock += 90s;
    fixture.tick();
    EXPECT_FALSE(fixture.monitor->currentSessionIsActive());
    EXPECT_FALSE(fixture.monitor->session());
    EXPECT_FALSE(fixture.defaults.objectForKey(kActiveSessionDefaultsKey));
    EXPECT_EQ(fixture.title(), "Quil");
    EXPECT_EQ(fixture.toolTip(), "Quillaro is idle.");
    // At the end the controlled browser is released, not stopped.
    EXPECT_EQ(fixture.browser.callNames().back(), "releaseControlKeepingBrowser");
    EXPECT_TRUE(fixture.monitor->blockedBundleIdentifiers().empty());
    // Nothing is stopped any more.
    auto application = distractor();
    fixture.workspace.launch(application);
    fixture.settle(30ms);
    EXPECT_EQ(application->terminateRequests(), 0);
}

TEST(QuillaroAppMonitorTest, RestoresARunningStoredSessionAndClearsAnEndedOne) {
    MonitorFixture fixture;
    LooseValue running = fixture.session(10min);
    auto stillRunning = distractor();
    // `add` without a launch event: the application was already running before the restore.
    fixture.workspace.add(stillRunning);
    fixture.defaults.setObject(kActiveSessionDefaultsKey, running);
    fixture.onMain([&] { fixture.monitor->restoreFromDefaults(); });
    EXPECT_TRUE(fixture.monitor->currentSessionIsActive());
    // The application still running from before is stopped at once.
    EXPECT_EQ(stillRunning->terminateRequests(), 1);
    EXPECT_EQ(fixture.title(), "Quil blocking Distractor");

    MonitorFixture ended;
    ended.defaults.setObject(kActiveSessionDefaultsKey, ended.session(-1s));
    // Called off the main queue, it moves there by itself.
    ended.monitor->restoreFromDefaults();
    ended.settle(30ms);
    EXPECT_FALSE(ended.defaults.objectForKey(kActiveSessionDefaultsKey));
    EXPECT_EQ(ended.title(), "Quil");
    // An already-ended session never starts the browser controller.
    EXPECT_TRUE(ended.browser.calls().empty());
}

TEST(QuillaroAppMonitorTest, SchedulesTheSessionEndedNotificationByPermission) {
    struct Case {
        platform::NotificationAuthorization authorization;
        bool grantOnRequest;
        bool scheduled;
    };
    // Authorized and provisional permissions schedule the notification. "Not determined" asks
    // first and schedules only if the request is granted. Denied never schedules, even when a
    // request would be granted.
    const Case cases[] = {
        {platform::NotificationAuthorization::authorized, true, true},
        {platform::NotificationAuthorization::provisional, false, true},
        {platform::NotificationAuthorization::notDetermined, true, true},
        {platform::NotificationAuthorization::notDetermined, false, false},
        {platform::NotificationAuthorization::denied, true, false},
    };
    for (const auto& entry : cases) {
        MonitorFixture fixture;
        fixture.notifications.setAuthorization(entry.authorization, entry.grantOnRequest);
        LooseValue session = fixture.session(25min);
        fixture.start(session);
        auto added = fixture.notifications.added();
        ASSERT_EQ(added.size(), entry.scheduled ? 1u : 0u);
        // Any pending session-ended notification is removed on every start, even when nothing new
        // is scheduled.
        EXPECT_EQ(fixture.notifications.removed(),
                  std::vector<std::string>{"quillaro-session-ended"});
        if (!entry.scheduled) continue;
        EXPECT_EQ(added[0].identifier, "quillaro-session-ended");
        EXPECT_EQ(added[0].threadIdentifier, "quillaro-session-ended");
        EXPECT_EQ(added[0].title, "Quillaro lock ended");
        EXPECT_EQ(added[0].body, "Your lock has ended. Apps and websites are available again.");
        ASSERT_TRUE(added[0].deliverAt);
        // The delivery time is the session's `endsAt`, compared here in the same text form.
        EXPECT_EQ(formatISO8601Date(*added[0].deliverAt), session["endsAt"]);
    }
    // A denied permission still stops the application and starts the cool-down.
    MonitorFixture denied;
    denied.notifications.setAuthorization(platform::NotificationAuthorization::denied, false);
    denied.start(denied.session(1h));
    auto application = distractor();
    denied.workspace.launch(application);
    denied.settle(30ms);
    EXPECT_EQ(application->terminateRequests(), 1);
    EXPECT_TRUE(denied.notifications.added().empty());
}

TEST(QuillaroAppMonitorTest, MenuOpensTheWindowAndAsksToQuit) {
    MonitorFixture fixture;
    int opened = 0;
    fixture.center.addObserver(kOpenMainWindowNotification, [&](const auto&) { ++opened; });
    // Restoring from empty defaults is enough to create the idle status item and its menu.
    fixture.onMain([&] { fixture.monitor->restoreFromDefaults(); });
    ASSERT_EQ(fixture.menuTitles(),
              (std::vector<std::string>{"Quil", "-", "Open Quillaro", "Quit Quillaro"}));
    auto menu = fixture.statusBar.statusItem().menu();
    // The title item only shows text and cannot be chosen; item 2 is "Open Quillaro", with no key
    // equivalent.
    EXPECT_FALSE(menu->itemAt(0).isEnabled());
    EXPECT_TRUE(menu->itemAt(2).keyEquivalent.empty());
    // Opening posts `kOpenMainWindowNotification` through the fixture's notification centre;
    // quitting calls the fixture's callback.
    fixture.onMain([&] { menu->performActionForItemWithTitle("Open Quillaro"); });
    fixture.onMain([&] { menu->performActionForItemWithTitle("Quit Quillaro"); });
    fixture.settle(30ms);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(fixture.terminationRequests, 1);
}

TEST(QuillaroAppMonitorTest, AnUpdateReplacesTheSessionAndItsBlockedSet) {
    MonitorFixture fixture;
    fixture.start(fixture.session(10min));
    LooseValue updated = fixture.session(20min);
    // The new app has no path or running flag and is still added to the blocked set.
    updated["apps"].push_back({{"id", "com.example.Editor"},
                               {"bundleIdentifier", "com.example.Editor"},
                               {"name", "Editor"}});
    // A value that is not an array drops Chrome from the blocked set instead of failing the
    // update.
    updated["browserBlockingApps"] = "not an array";
    fixture.start(updated);
    EXPECT_EQ(fixture.monitor->blockedBundleIdentifiers(),
              (std::set<std::string>{"com.example.Distractor", "com.example.Editor"}));
    // The clock has not moved, so the new session shows 20 minutes left.
    EXPECT_EQ(fixture.title(), "Quil 20:00");
    // One removal of the session-ended notification for each of the two starts.
    EXPECT_EQ(fixture.notifications.removed().size(), 2u);
}

}  // namespace
}  // namespace quillaro::app
