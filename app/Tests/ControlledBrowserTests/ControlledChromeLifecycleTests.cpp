// The controller driving a real headless Chromium through its DevTools pipe: launch and
// enforcement, release and a fresh controller's relaunch, Chrome ending with its controller, a
// Chrome killed from outside, the sign-in window before a session, stop, and quitting only Chrome
// on the profile. The tests watch the tabs through a test-only port of their own.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "quillaro/app/BeastWebSocketClient.hpp"
#include "quillaro/app/ChromeSessionFileReader.hpp"
#include "quillaro/app/GeneratedPages.hpp"
#include "quillaro/app/testing/ChromiumProcess.hpp"
#include "quillaro/app/testing/ControlledChromeHarness.hpp"
#include "quillaro/app/testing/DevToolsObserver.hpp"
#include "quillaro/app/testing/LocalHttpServer.hpp"
#include "quillaro/app/testing/Polling.hpp"
#include "quillaro/app/testing/ProcessEnds.hpp"
#include "quillaro/support/Uuid.hpp"
#include "quillaro/testing/ChildProcess.hpp"

namespace quillaro::app {
namespace {

using namespace std::chrono_literals;
using browsertest::pollUntil;
using Json = LooseValue;

constexpr auto kDeadline = 60s;  // generous: many browsers may start at once under sanitizers

std::string hostResolverRules(std::uint16_t port) {
    std::string rules;
    for (const char* host : {"allowed.test", "blocked.test"}) {
        if (!rules.empty()) rules += ", ";
        rules += "MAP " + std::string(host) + " 127.0.0.1:" + std::to_string(port);
    }
    return rules;
}

struct QueueThread {
    QueueThread() : thread([this] { context.run(); }) {}
    ~QueueThread() {
        work.reset();
        thread.join();
    }
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(context);
    std::thread thread;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

bool hasArgument(const std::shared_ptr<platform::LaunchedProcess>& process,
                 const std::string& argument) {
    const auto& arguments = process->arguments();
    return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}

class ControlledChromeLifecycleTest : public ::testing::Test {
  protected:
    ControlledChromeLifecycleTest() : harness(hostResolverRules(server.port())) {}

    ~ControlledChromeLifecycleTest() override {
        observer.reset();
        for (auto& controller : controllers) {
            controller->queue().sync([&] { controller->closeWebSocketOnQueue(); });
        }
        controllers.clear();
        harness.killAll();
    }

    std::shared_ptr<QuillaroControlledChromeController> makeController() {
        controllers.push_back(
            harness.makeController(queue.context.get_executor(), webSocketClient));
        return controllers.back();
    }

    Json session(const std::string& profile = "") const {
        return Json{{"id", support::makeLowercaseUuid()},
                    {"websites", Json::array({{{"domain", "blocked.test"}}})},
                    {"websiteMode", "blocklist"},
                    {"controlledChromeProcessMarker", marker},
                    {"controlledChromeUserDataDir", profile.empty() ? harness.profile() : profile}};
    }

    void startAndExpectEnforcing(QuillaroControlledChromeController& controller,
                                 const Json& forSession) {
        std::string error;
        ASSERT_TRUE(controller.startWithSessionAndWait(forSession, &error)) << error << "\n"
                                                                            << harness.logTail();
        const Json status = controller.statusPayload();
        EXPECT_EQ(status["phase"], "active");
        EXPECT_EQ(status["message"], "Controlled Chrome is enforcing website rules.");
        EXPECT_EQ(status["chromeInstalled"], true);
        EXPECT_EQ(status["profilePath"], forSession["controlledChromeUserDataDir"]);
    }

    // A new tab on `path` of blocked.test, through an observer connection of the test's own;
    // the URL it settles on.
    std::string openBlockedHost(const std::string& path, bool expectBlocked) {
        if (!observer) {
            observer = std::make_unique<browsertest::DevToolsObserver>(
                browsertest::ControlledChromeHarness::devToolsURL(harness.profile()));
        }
        const std::string url = "http://blocked.test" + path;
        const std::string targetID = observer->createTarget(url);
        std::string shown;
        pollUntil(
            [&] {
                shown = observer->targetURL(targetID);
                if (expectBlocked) return shown.starts_with(kBlockedPagePrefix);
                return shown == url &&
                       std::any_of(server.requests().begin(), server.requests().end(),
                                   [&](const auto& r) { return r.target == path; });
            },
            kDeadline, 20ms);
        return shown;
    }

    // The test port's endpoint of the Chrome on `profile` once it differs from `previous` (a
    // Chrome that has ended leaves its file behind); empty when none comes.
    static std::string newEndpoint(const std::string& profile, const std::string& previous) {
        std::string endpoint;
        pollUntil(
            [&] {
                try {
                    endpoint = browsertest::ControlledChromeHarness::devToolsURL(profile);
                } catch (const std::exception&) {
                    endpoint.clear();
                }
                return !endpoint.empty() && endpoint != previous;
            },
            kDeadline);
        return endpoint != previous ? endpoint : "";
    }

    // What the next launch found as it began: the processes of `replaced` that still ran, and,
    // once no connection to the server was left, how many requests it had recorded.
    struct AtLaunch {
        std::vector<std::string> stillRunning;
        bool noConnections = false;
        std::size_t requestCount = 0;
    };
    std::future<AtLaunch> watchNextLaunch(
        std::shared_ptr<const browsertest::ProcessEnds> replaced) {
        auto found = std::make_shared<std::promise<AtLaunch>>();
        harness.launcher().beforeNextProcess([this, replaced, found] {
            AtLaunch at;
            at.stillRunning = replaced->running();
            at.noConnections = server.waitUntilNoConnections(kDeadline);
            at.requestCount = server.requests().size();
            found->set_value(std::move(at));
        });
        return found->get_future();
    }

    browsertest::LocalHttpServer server;
    browsertest::ControlledChromeHarness harness;
    const std::string marker = "--quillaro-controlled-session=" + support::makeLowercaseUuid();
    // The queue's thread outlives the connections, whose completions run on it.
    QueueThread queue;
    std::shared_ptr<BeastWebSocketClient> webSocketClient =
        std::make_shared<BeastWebSocketClient>();
    std::vector<std::shared_ptr<QuillaroControlledChromeController>> controllers;
    std::unique_ptr<browsertest::DevToolsObserver> observer;
};

TEST_F(ControlledChromeLifecycleTest, EnforcesReleasesAndAFreshControllerRelaunches) {
    auto first = makeController();
    startAndExpectEnforcing(*first, session());
    ASSERT_EQ(harness.launcher().processes().size(), 1u);
    const auto chrome = harness.launcher().processes().front();
    EXPECT_TRUE(hasArgument(chrome, marker));
    EXPECT_TRUE(hasArgument(chrome, "--remote-debugging-pipe"));
    EXPECT_TRUE(hasArgument(chrome, "--new-window")) << "a fresh profile opens the welcome page";
    EXPECT_TRUE(openBlockedHost("/one", true).starts_with(kBlockedPagePrefix));
    ASSERT_TRUE(pollUntil([&] { return !isFreshChromeProfile(harness.profile()); }, kDeadline));

    // Release: Chrome keeps running without enforcement (its pipe held open, unused).
    first->releaseControlKeepingBrowser();
    Json status = first->statusPayload();
    EXPECT_EQ(status["phase"], "active");
    EXPECT_EQ(status["message"], "Controlled Chrome is open without an active Quillaro session.");
    std::this_thread::sleep_for(1s);  // well past the moment a closed pipe would end it
    EXPECT_TRUE(chrome->isRunning());
    EXPECT_EQ(openBlockedHost("/two", false), "http://blocked.test/two");

    // A fresh controller (as after an application restart) cannot reach that Chrome: it quits
    // it and launches the session browser again, restoring the tabs.
    observer.reset();
    auto second = makeController();
    startAndExpectEnforcing(*second, session());
    EXPECT_FALSE(chrome->isRunning());
    ASSERT_EQ(harness.launcher().processes().size(), 2u);
    EXPECT_FALSE(hasArgument(harness.launcher().processes().back(), "--restore-last-session"));
    EXPECT_TRUE(openBlockedHost("/three", true).starts_with(kBlockedPagePrefix));
    // Ticks keep the connection.
    for (int tick = 0; tick < 3; ++tick) second->ensureRunningForSession(session());
    EXPECT_EQ(second->statusPayload()["phase"], "active");
    EXPECT_EQ(harness.launcher().processes().size(), 2u);
    EXPECT_TRUE(openBlockedHost("/four", true).starts_with(kBlockedPagePrefix));
}

TEST_F(ControlledChromeLifecycleTest, AReleasedBrowserOpensTabsWindowsAndFramesAsAPlainBrowser) {
    // Pages that report that they ran: the opener, and a landing page for each way in.
    browsertest::LocalHttpServer::Page opener;
    opener.body =
        R"(<html><body><a id="link" href="http://allowed.test/landing?linked" target="_blank">)"
        R"(linked</a><script>fetch("/ran?opener")</script></body></html>)";
    server.setPage("/opener", opener);
    browsertest::LocalHttpServer::Page landing;
    landing.body = R"(<html><body>landing<script>fetch("/ran" + location.search)</script>)"
                   R"(</body></html>)";
    server.setPage("/landing", landing);
    const auto requested = [&](const std::string& host, const std::string& target) {
        const auto requests = server.requests();
        return std::any_of(requests.begin(), requests.end(),
                           [&](const auto& r) { return r.host == host && r.target == target; });
    };

    auto controller = makeController();
    startAndExpectEnforcing(*controller, session());
    // The opener is attached and enforced (held until its own auto-attachment is on) and runs.
    observer = std::make_unique<browsertest::DevToolsObserver>(
        browsertest::ControlledChromeHarness::devToolsURL(harness.profile()));
    const std::string openerTarget = observer->createTarget("http://allowed.test/opener");
    ASSERT_TRUE(pollUntil([&] { return requested("allowed.test", "/ran?opener"); }, kDeadline));

    controller->releaseControlKeepingBrowser();
    const Json status = controller->statusPayload();
    EXPECT_EQ(status["phase"], "active");
    EXPECT_EQ(status["message"], "Controlled Chrome is open without an active Quillaro session.");

    // The person's own actions in the opener (as user gestures, which the popup blocker lets
    // through), through the test's connection, which holds no target: a link to a new tab, a
    // window of its script, and a frame of another site.
    const std::string openerSession = observer->attach(openerTarget);
    ASSERT_FALSE(openerSession.empty());
    for (const char* expression :
         {"document.getElementById('link').click()",
          "window.open('http://allowed.test/landing?popup')",
          "var f = document.createElement('iframe');"
          "f.src = 'http://blocked.test/landing?framed'; document.body.appendChild(f)"}) {
        observer->send("Runtime.evaluate", {{"expression", expression}, {"userGesture", true}},
                       openerSession);
    }
    // Each loads and runs its script.
    constexpr auto kLoadLimit = 20s;
    EXPECT_TRUE(pollUntil([&] { return requested("allowed.test", "/ran?linked"); }, kLoadLimit))
        << "the link's new tab";
    EXPECT_TRUE(pollUntil([&] { return requested("allowed.test", "/ran?popup"); }, kLoadLimit))
        << "the script's window";
    EXPECT_TRUE(pollUntil([&] { return requested("blocked.test", "/ran?framed"); }, kLoadLimit))
        << "the other site's frame";
    // The new tabs show their addresses.
    std::vector<std::string> shown;
    EXPECT_TRUE(pollUntil(
        [&] {
            shown.clear();
            const Json targets = observer->call("Target.getTargets");
            for (const auto& info : targets["targetInfos"]) {
                if (info.value("type", "") == "page") shown.push_back(info.value("url", ""));
            }
            return std::ranges::find(shown, "http://allowed.test/landing?linked") != shown.end() &&
                   std::ranges::find(shown, "http://allowed.test/landing?popup") != shown.end();
        },
        kLoadLimit, 50ms));
    // The opener still answers.
    std::string answer;
    try {
        answer = observer
                     ->call("Runtime.evaluate",
                            {{"expression", "'frames: ' + window.frames.length"},
                             {"returnByValue", true}},
                            openerSession, 10s)["result"]
                     .value("value", "");
    } catch (const std::exception& error) {
        answer = error.what();
    }
    EXPECT_EQ(answer, "frames: 1");
}

TEST_F(ControlledChromeLifecycleTest, ChromeEndsWithItsController) {
    // The controller's end closes the pipe, and Chrome ends soon after; so does a released one.
    for (const bool released : {false, true}) {
        auto controller = makeController();
        startAndExpectEnforcing(*controller, session());
        const auto chrome = harness.launcher().processes().back();
        if (released) controller->releaseControlKeepingBrowser();
        ASSERT_TRUE(chrome->isRunning());
        controllers.pop_back();
        controller.reset();
        // (Well under a second on an idle machine; Chromium's own shutdown takes longer on a busy
        // one. Without the pipe's end it would never stop.)
        EXPECT_TRUE(pollUntil([&] { return !chrome->isRunning(); }, 10s)) << released;
    }
}

TEST_F(ControlledChromeLifecycleTest, ChromeKilledFromOutsideIsReportedAndRelaunchedRestoring) {
    auto controller = makeController();
    const Json forSession = session();
    startAndExpectEnforcing(*controller, forSession);
    const auto chrome = harness.launcher().processes().front();
    // Chromium writes its session files shortly after it starts.
    ASSERT_TRUE(pollUntil([&] { return !isFreshChromeProfile(harness.profile()); }, kDeadline));

    const auto info = platform::readProcessInfo(chrome->processIdentifier());
    ASSERT_TRUE(info);
    // Its helper processes outlive it: stopped, none can end by itself (as on a busy machine,
    // where they end long after their browser). The session browser starts only once every one
    // of them has ended.
    const std::vector<platform::ProcessInfo> processes =
        browsertest::chromeProcesses(info->pid, harness.profile());
    const auto killed = std::make_shared<const browsertest::ProcessEnds>(processes);
    std::size_t stopped = 0;
    for (const platform::ProcessInfo& process : processes) {
        if (process.pid == info->pid) continue;
        if (platform::signalProcessIdentity(process.pid, process.startTime, SIGSTOP)) ++stopped;
    }
    ASSERT_GT(stopped, 0u) << "no helper process found";
    ASSERT_TRUE(platform::signalProcessIdentity(info->pid, info->startTime, SIGKILL));
    // The DevTools connection may report its end first; the exit is what stays.
    ASSERT_TRUE(pollUntil(
        [&] {
            const Json status = controller->statusPayload();
            return status["phase"] == "error" && status["message"] == "Controlled Chrome exited.";
        },
        kDeadline))
        << controller->statusPayload().dump();

    observer.reset();
    std::future<AtLaunch> launch = watchNextLaunch(killed);
    controller->ensureRunningForSession(forSession);
    startAndExpectEnforcing(*controller, forSession);
    ASSERT_EQ(launch.wait_for(0s), std::future_status::ready) << "no browser was launched";
    const AtLaunch atLaunch = launch.get();
    EXPECT_TRUE(atLaunch.stillRunning.empty())
        << "the session browser started beside the killed Chrome's helper processes:\n"
        << joined(atLaunch.stillRunning);
    ASSERT_EQ(harness.launcher().processes().size(), 2u);
    EXPECT_FALSE(hasArgument(harness.launcher().processes().back(), "--restore-last-session"));
    EXPECT_TRUE(openBlockedHost("/again", true).starts_with(kBlockedPagePrefix));
}

TEST_F(ControlledChromeLifecycleTest, RelaunchReopensTheLastSessionOnlyOnceInterceptionIsOn) {
    // A page whose script reports that it ran.
    browsertest::LocalHttpServer::Page page;
    page.body = R"(<html><body>restored<script>fetch("/ran")</script></body></html>)";
    server.setPage("/restored", page);
    struct Mode {
        std::string mode;
        std::string listed;  // the site the rules name
    };
    for (const Mode& mode :
         {Mode{"blocklist", "blocked.test"}, Mode{"allowlist", "allowed.test"}}) {
        SCOPED_TRACE(mode.mode);
        const std::string profile = (harness.root() / ("restore-" + mode.mode)).string();
        Json forSession = session(profile);
        forSession["websiteMode"] = mode.mode;
        forSession["websites"] = Json::array({{{"domain", mode.listed}}});
        const std::string refused = "http://blocked.test/restored?" + mode.mode;
        const std::string allowed = "http://allowed.test/restored?" + mode.mode;

        // Before the session, Chrome is open on the profile (its sign-in window) with both pages.
        // (What the server got before is an earlier pass's.)
        const std::size_t passStart = server.requests().size();
        auto controller = makeController();
        std::string error;
        ASSERT_TRUE(controller->prepareWithSessionAndWait(forSession, &error)) << error;
        const std::string signInEndpoint = newEndpoint(profile, "");
        ASSERT_FALSE(signInEndpoint.empty());
        observer = std::make_unique<browsertest::DevToolsObserver>(signInEndpoint);
        // (The refused page last: Chrome's own restore loads the selected tab at once.)
        observer->createTarget(allowed);
        observer->createTarget(refused);
        const auto ranOn = [&](const std::string& host, std::size_t from) {
            const auto requests = server.requests();
            return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(from), requests.end(),
                               [&](const auto& r) { return r.host == host && r.target == "/ran"; });
        };
        ASSERT_TRUE(pollUntil(
            [&] { return ranOn("blocked.test", passStart) && ranOn("allowed.test", passStart); },
            kDeadline));
        // Chromium's session log holds both (read as the controller reads it).
        ASSERT_TRUE(pollUntil(
            [&] {
                const auto urls = ChromeSessionFileReader::lastSessionTabURLs(profile);
                return std::find(urls.begin(), urls.end(), refused) != urls.end() &&
                       std::find(urls.begin(), urls.end(), allowed) != urls.end();
            },
            kDeadline));
        observer.reset();

        // The session starts: that Chrome is quit and the session browser launched. The sign-in
        // Chrome's helper processes outlive its browser process, and its network service still
        // sends what it was asked for (the pages' icons, late) until it ends. The session
        // browser starts only once every one of them has ended; the requests counted against
        // it are those the server got after that.
        const auto signIn =
            std::make_shared<const browsertest::ProcessEnds>(browsertest::chromeProcesses(
                harness.launcher().processes().back()->processIdentifier(), profile));
        std::future<AtLaunch> launch = watchNextLaunch(signIn);
        startAndExpectEnforcing(*controller, forSession);
        ASSERT_EQ(launch.wait_for(0s), std::future_status::ready) << "no browser was launched";
        const AtLaunch atLaunch = launch.get();
        EXPECT_TRUE(atLaunch.stillRunning.empty())
            << "the session browser started while the sign-in Chrome ran:\n"
            << joined(atLaunch.stillRunning);
        ASSERT_TRUE(atLaunch.noConnections) << "the sign-in Chrome's connections stayed open";
        const std::size_t before = atLaunch.requestCount;
        const std::string endpoint = newEndpoint(profile, signInEndpoint);
        ASSERT_FALSE(endpoint.empty());
        observer = std::make_unique<browsertest::DevToolsObserver>(endpoint);
        // The allowed tab is back and has run; the refused one shows the blocked page.
        std::vector<std::string> shown;
        const bool settled = pollUntil(
            [&] {
                shown.clear();
                const auto targets = observer->call("Target.getTargets");
                for (const auto& info : targets["targetInfos"]) {
                    if (info.value("type", "") == "page") shown.push_back(info.value("url", ""));
                }
                return ranOn("allowed.test", before) &&
                       std::find(shown.begin(), shown.end(), allowed) != shown.end() &&
                       std::any_of(shown.begin(), shown.end(), [](const std::string& url) {
                           return url.starts_with(kBlockedPagePrefix);
                       });
            },
            kDeadline, 50ms);
        std::string list;
        for (const auto& url : shown) list += url.substr(0, 80) + "\n";
        EXPECT_TRUE(settled) << list;
        // Nothing more reaches the refused server afterwards either.
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(server.waitUntilCaughtUp(kDeadline));
        const auto requests = server.requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            EXPECT_NE(requests[i].host, "blocked.test") << requests[i].target;
        }
        // Every process of the session browser ends before the next pass, whose counts it must
        // not touch.
        const browsertest::ProcessEnds sessionBrowser(browsertest::chromeProcesses(
            harness.launcher().processes().back()->processIdentifier(), profile));
        observer.reset();
        controller->stop();
        EXPECT_TRUE(sessionBrowser.waitUntilAllEnded(kDeadline))
            << joined(sessionBrowser.running());
    }
}

TEST_F(ControlledChromeLifecycleTest, SignInWindowGivesWayToTheSessionBrowser) {
    auto controller = makeController();
    std::string error;
    ASSERT_TRUE(controller->prepareWithSessionAndWait(session(), &error)) << error;
    Json status = controller->statusPayload();
    EXPECT_EQ(status["phase"], "active");
    EXPECT_EQ(status["message"], "Chrome is open for sign-in before session.");
    ASSERT_EQ(harness.launcher().processes().size(), 1u);
    const auto signIn = harness.launcher().processes().front();
    EXPECT_TRUE(hasArgument(signIn, "--remote-debugging-pipe"));
    EXPECT_FALSE(hasArgument(signIn, marker));
    // It is the Chrome on the profile (once the wrapper script has handed over to Chromium).
    EXPECT_TRUE(pollUntil(
        [&] {
            pid_t found = 0;
            controller->queue().sync([&] {
                found = controller->processControl().chromePIDForProfile(harness.profile());
            });
            return found == signIn->processIdentifier();
        },
        kDeadline));

    // Every process of it (its network service too) has ended when the session browser starts.
    std::future<AtLaunch> launch = watchNextLaunch(std::make_shared<const browsertest::ProcessEnds>(
        browsertest::chromeProcesses(signIn->processIdentifier(), harness.profile())));
    startAndExpectEnforcing(*controller, session());
    EXPECT_FALSE(signIn->isRunning()) << "the sign-in window was quit";
    ASSERT_EQ(launch.wait_for(0s), std::future_status::ready) << "no browser was launched";
    const AtLaunch atLaunch = launch.get();
    EXPECT_TRUE(atLaunch.stillRunning.empty()) << joined(atLaunch.stillRunning);
    ASSERT_EQ(harness.launcher().processes().size(), 2u);
    const auto sessionBrowser = harness.launcher().processes().back();
    EXPECT_TRUE(hasArgument(sessionBrowser, "--remote-debugging-pipe"));
    EXPECT_TRUE(hasArgument(sessionBrowser, marker));
    EXPECT_TRUE(openBlockedHost("/after-sign-in", true).starts_with(kBlockedPagePrefix));
}

TEST_F(ControlledChromeLifecycleTest, StopEndsTheOwnedChrome) {
    auto controller = makeController();
    startAndExpectEnforcing(*controller, session());
    const auto chrome = harness.launcher().processes().front();
    controller->stop();
    ASSERT_TRUE(pollUntil([&] { return !chrome->isRunning(); }, kDeadline));
    ASSERT_TRUE(
        pollUntil([&] { return controller->statusPayload()["phase"] == "idle"; }, kDeadline));
    EXPECT_EQ(controller->statusPayload()["message"], "Controlled Chrome is idle.");
}

TEST_F(ControlledChromeLifecycleTest, QuitSparesProgramsThatOnlyMentionTheProfile) {
    // The controlled profile is a prefix of a sibling Chromium's profile, which a substring
    // match would take for it.
    const std::filesystem::path siblingFolder = harness.root() / "sib";
    const std::string profile = (siblingFolder / "user-dat").string();
    browsertest::ChromiumProcess sibling(siblingFolder, hostResolverRules(server.port()));
    sibling.waitForDevToolsURL(kDeadline);

    auto controller = makeController();
    startAndExpectEnforcing(*controller, session(profile));
    const auto chrome = harness.launcher().processes().front();

    std::filesystem::create_directories(profile + "/Default");
    std::ofstream(profile + "/Default/decoy.log") << "x\n";
    testing::ChildProcess::Options group;  // the shell's sleep ends with it
    group.ownProcessGroup = true;
    testing::ChildProcess mentionsArgument(
        {"/bin/sh", "-c", "sleep 600", "sh", "--user-data-dir=" + profile}, group);
    testing::ChildProcess tail({"/usr/bin/tail", "-f", profile + "/Default/decoy.log"});
    ASSERT_TRUE(pollUntil(
        [&] {
            auto info = platform::readProcessInfo(tail.pid());
            return info && info->executablePath.filename() == "tail";
        },
        kDeadline));

    std::optional<std::string> quitError;
    controller->queue().sync(
        [&] { quitError = controller->processControl().quitChromeUsingProfile(profile); });
    EXPECT_EQ(quitError, std::nullopt);
    EXPECT_TRUE(pollUntil([&] { return !chrome->isRunning(); }, kDeadline));
    EXPECT_TRUE(mentionsArgument.isRunning());
    EXPECT_TRUE(tail.isRunning());
    const auto siblingInfo = platform::readProcessInfo(sibling.pid());
    ASSERT_TRUE(siblingInfo);
    EXPECT_FALSE(siblingInfo->arguments.empty()) << "the sibling Chromium still runs";
}

}  // namespace
}  // namespace quillaro::app
