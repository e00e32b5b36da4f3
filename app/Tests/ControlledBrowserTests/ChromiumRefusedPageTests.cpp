// More ways a refused page might be asked for or run in a real headless Chromium, in both modes
// where they apply: each must end with the tab or frame on the blocked page, the refused server
// asked for nothing (or nothing beyond the one paused request answered with the blocked page) and
// no script of the refused page running (its timer reports to beacon.test while it runs).

#include <utility>

#include "ChromiumEnforcementFixture.hpp"

namespace quillaro::app::chromiumtest {
namespace {

// The same mode with blocked.test allowed too (the rules before a session update).
Json permissiveSession(const std::string& mode) {
    Json session = sessionRefusingBlockedTest(mode);
    if (mode == "allowlist") {
        session["websites"].push_back({{"domain", "blocked.test"}});
    } else {
        session["websites"] = Json::array({{{"domain", "other.test"}}});
    }
    return session;
}

// A page whose script reports at once and then every 100 ms for as long as it runs.
std::string tickerPage(const std::string& name) {
    return "<!doctype html><p>" + name +
           "</p><script>function tick(){new Image().src='http://beacon.test/tick?page=" + name +
           "&at='+encodeURIComponent(location.href)+'&r='+Math.random()}tick();"
           "setInterval(tick,100);</script>";
}

class ChromiumRefusedPageTest : public ChromiumEnforcementTest,
                                public ::testing::WithParamInterface<std::string> {
  protected:
    const std::string mode = GetParam();

    // Timer reports from the page named `name`.
    std::size_t ticksOf(const std::string& name) const {
        std::size_t count = 0;
        for (const auto& request : server.requestsFor("beacon.test")) {
            if (request.target.find("page=" + name + "&") != std::string::npos) ++count;
        }
        return count;
    }
    std::size_t requestsToRefusedServer() const {
        return server.requestsFor("blocked.test").size();
    }

    // Once a refused page has been replaced: over the next second it reports nothing more and the
    // refused server is asked for nothing more. (What it sent before it was replaced may still be
    // on its way through a busy server: the counts start once the server has read all that.)
    void expectStoppedAndSilent(const std::string& name) {
        ASSERT_TRUE(server.waitUntilCaughtUp(kDeadline));
        const std::size_t ticks = ticksOf(name);
        const std::size_t asked = requestsToRefusedServer();
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(ticksOf(name), ticks) << requestLog();
        EXPECT_EQ(requestsToRefusedServer(), asked) << requestLog();
    }

    void waitUntilControllerIsIdle() {
        onQueue([](QuillaroControlledChromeController& c) {
            c.sendCommand("Target.getTargets", Json::object(), "");
        });
        ASSERT_TRUE(pollUntil(
            [&] { return onQueue([](auto& c) { return c.pendingCommandContexts().empty(); }); },
            kDeadline));
    }

    // The next enforcement pass, under `session`.
    void enforcementPass(const Json& session) {
        onQueue([&](QuillaroControlledChromeController& c) {
            c.setSession(session);
            c.enableBrowserEnforcement();
        });
        ASSERT_NO_FATAL_FAILURE(waitUntilControllerIsIdle());
    }

    // The URL of the first iframe target whose URL satisfies `accept` ("" on time-out).
    std::string waitForFrameTarget(const std::function<bool(const std::string&)>& accept) {
        std::string found;
        pollUntil(
            [&] {
                const Json targets = observer->call("Target.getTargets");
                for (const Json& info : targets["targetInfos"]) {
                    if (info["type"] == "iframe" && accept(info.value("url", ""))) {
                        found = info.value("url", "");
                        return true;
                    }
                }
                return false;
            },
            kDeadline, 50ms);
        return found;
    }

    // The address of every tab (the system's own pages by name), for failure messages.
    std::string pageLog() {
        std::string log;
        const Json targets = observer->call("Target.getTargets");
        for (const Json& info : targets.value("targetInfos", Json::array())) {
            if (info["type"] != "page") continue;
            const std::string url = info.value("url", "");
            log += (isBlockedPage(url)   ? "(blocked page)"
                    : isWelcomePage(url) ? "(welcome page)"
                                         : url) +
                   "\n";
        }
        return log;
    }

    std::function<bool(const std::string&)> blockedPageOf(const std::string& address) const {
        const std::string expected = blockedPageURL(address, mode);
        return [expected](const std::string& url) { return url == expected; };
    }
};

TEST_P(ChromiumRefusedPageTest, AFrameOfANewlyRefusedSiteIsReplacedOnTheNextPass) {
    // A cross-site frame runs in a process of its own: the page's frame tree leaves it out.
    servePage("/with-ticker-frame",
              "<p>outer</p><iframe src='http://blocked.test/ticker-frame'></iframe>");
    servePage("/ticker-frame", tickerPage("frame"));
    ASSERT_NO_FATAL_FAILURE(startEnforcing(permissiveSession(mode)));
    auto [targetID, sessionID] = openWatchedTab();
    navigate(sessionID, "http://allowed.test/with-ticker-frame");
    ASSERT_TRUE(pollUntil([&] { return ticksOf("frame") >= 3; }, kDeadline)) << requestLog();

    ASSERT_NO_FATAL_FAILURE(enforcementPass(sessionRefusingBlockedTest(mode)));
    ASSERT_NO_FATAL_FAILURE(enforcementPass(sessionRefusingBlockedTest(mode)));
    const std::string address = "http://blocked.test/ticker-frame";
    EXPECT_EQ(waitForFrameTarget(blockedPageOf(address)), blockedPageURL(address, mode));
    expectStoppedAndSilent("frame");
    EXPECT_EQ(observer->targetURL(targetID), "http://allowed.test/with-ticker-frame");
}

TEST_P(ChromiumRefusedPageTest, APageLeftBeforeTheRulesChangedDoesNotComeBackFromMemory) {
    // Cacheable, so that the browser could keep the whole page when it is left.
    server.setPage(
        "/cacheable-ticker",
        {tickerPage("cached"), "text/html; charset=utf-8", {{"Cache-Control", "max-age=600"}}});
    ASSERT_NO_FATAL_FAILURE(startEnforcing(permissiveSession(mode)));
    auto [targetID, sessionID] = openWatchedTab();
    const std::string address = "http://blocked.test/cacheable-ticker";
    navigate(sessionID, address);
    ASSERT_TRUE(pollUntil([&] { return ticksOf("cached") >= 2; }, kDeadline)) << requestLog();
    expectAllowedPageLoads(targetID, sessionID);

    ASSERT_NO_FATAL_FAILURE(enforcementPass(sessionRefusingBlockedTest(mode)));
    ASSERT_TRUE(server.waitUntilCaughtUp(kDeadline));
    const std::size_t ticks = ticksOf("cached");
    const std::size_t asked = requestsToRefusedServer();
    observer->send("Runtime.evaluate", {{"expression", "history.back()"}}, sessionID);
    EXPECT_EQ(waitForURL(targetID, blockedPageOf(address)), blockedPageURL(address, mode));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(ticksOf("cached"), ticks) << requestLog();
    EXPECT_EQ(requestsToRefusedServer(), asked) << requestLog();
}

TEST_P(ChromiumRefusedPageTest, ATabOpenedStraightAtARefusedAddressAsksItsServerNothing) {
    servePage("/straight", tickerPage("straight"));
    ASSERT_NO_FATAL_FAILURE(startEnforcing(sessionRefusingBlockedTest(mode)));
    const std::string address = "http://blocked.test/straight";
    const std::string targetID = observer->createTarget(address);
    EXPECT_EQ(waitForURL(targetID, blockedPageOf(address)), blockedPageURL(address, mode));
    // The blocked document answered in place has loaded by now: nothing it would fetch on its
    // own (its icon, say) has gone to the refused server either.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(requestsToRefusedServer(), 0u) << requestLog();
    EXPECT_EQ(ticksOf("straight"), 0u) << requestLog();
}

TEST_P(ChromiumRefusedPageTest, TabsMadeWhileTheControllerIsBusyAreJudgedOnceItIsFree) {
    servePage("/busy", tickerPage("busy"));
    ASSERT_NO_FATAL_FAILURE(startEnforcing(sessionRefusingBlockedTest(mode)));
    // The controller's queue waits at a gate while Chrome makes the tabs: the blank one finishes
    // its blank load and the others ask for their documents before the controller has seen any
    // of it. The gate opens however the test ends.
    auto gate = std::make_shared<std::promise<void>>();
    struct Opener {
        std::shared_ptr<std::promise<void>> gate;
        bool opened = false;
        void open() {
            if (!std::exchange(opened, true)) gate->set_value();
        }
        ~Opener() { open(); }
    } opener{gate};
    controller->queue().async([closed = gate->get_future().share()] { closed.wait(); });

    const std::string blankTab = observer->createTarget("about:blank");
    const std::string refused = "http://blocked.test/busy";
    const std::string refusedTab = observer->createTarget(refused);
    const std::string allowed = "http://allowed.test/busy";
    const std::string allowedTab = observer->createTarget(allowed);
    // Chrome names the blank tab once its blank load has finished.
    pollUntil(
        [&] {
            const Json info = observer->call("Target.getTargetInfo", {{"targetId", blankTab}});
            return info["targetInfo"].value("title", "") == "about:blank";
        },
        10s, 20ms);
    std::this_thread::sleep_for(500ms);
    opener.open();

    const std::string blankURL = waitForURL(blankTab, isWelcomePage);
    EXPECT_TRUE(isWelcomePage(blankURL)) << blankURL;
    EXPECT_EQ(waitForURL(refusedTab, blockedPageOf(refused)), blockedPageURL(refused, mode));
    EXPECT_EQ(waitForURL(allowedTab, [&](const std::string& u) { return u == allowed; }), allowed);
    EXPECT_TRUE(pollUntil([&] { return ticksOf("busy") > 0; }, kDeadline)) << requestLog();
    // The refused tab's request waited, paused, for the controller: its server was asked nothing.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(requestsToRefusedServer(), 0u) << requestLog();
}

TEST_P(ChromiumRefusedPageTest, TabsClosedWhileEnforcementStartsHoldUpNothing) {
    servePage("/closing", tickerPage("closing"));
    // Refused pages open before the session; half of them are closed as enforcement starts.
    std::vector<std::string> tabs;
    for (int i = 0; i < 12; ++i) {
        tabs.push_back(
            observer->createTarget("http://blocked.test/closing?n=" + std::to_string(i)));
    }
    ASSERT_TRUE(pollUntil([&] { return ticksOf("closing") >= 12; }, kDeadline)) << requestLog();
    controller =
        QuillaroControlledChromeController::create(queue.context.get_executor(), webSocketClient);
    onQueue([&](QuillaroControlledChromeController& c) {
        c.setSession(sessionRefusingBlockedTest(mode));
        c.connectToWebSocketURL(devToolsURL, true);
    });
    for (std::size_t i = 0; i < tabs.size(); i += 2) {
        observer->send("Target.closeTarget", {{"targetId", tabs[i]}}, "");
        std::this_thread::sleep_for(5ms);
    }
    // Every command settles: none to a closed tab is left waiting.
    EXPECT_TRUE(pollUntil(
        [&] {
            return onQueue([](auto& c) {
                return c.phase() == "active" && c.pendingCommandContexts().empty();
            });
        },
        10s))
        << onQueue([](auto& c) { return c.pendingCommandContexts().size(); });
    for (std::size_t i = 1; i < tabs.size(); i += 2) {
        const std::string address = "http://blocked.test/closing?n=" + std::to_string(i);
        EXPECT_TRUE(pollUntil([&] { return blockedPageOf(address)(observer->targetURL(tabs[i])); },
                              10s, 20ms))
            << address << " shows " << observer->targetURL(tabs[i]);
    }
    expectStoppedAndSilent("closing");
}

TEST_P(ChromiumRefusedPageTest, IPLiteralsAreComparedInTheirCanonicalForm) {
    const std::string port = std::to_string(server.port());
    Json session;
    if (mode == "allowlist") {
        session = {{"websites", Json::array({{{"domain", "127.0.0.1"}}})},
                   {"websiteMode", "allowlist"}};
    } else {
        session = {{"websites", Json::array({{{"domain", "127.0.0.1"}}, {{"domain", "[::1]"}}})},
                   {"websiteMode", "blocklist"}};
    }
    servePage("/mapped", tickerPage("mapped"));
    ASSERT_NO_FATAL_FAILURE(startEnforcing(session));
    auto [targetID, sessionID] = openWatchedTab();
    // The IPv4-mapped IPv6 spelling of the listed IPv4 address reaches the same server.
    const std::string mapped = "http://[::ffff:127.0.0.1]:" + port + "/mapped";
    const std::string canonical = "http://[::ffff:7f00:1]:" + port + "/mapped";
    if (mode == "allowlist") {
        navigate(sessionID, mapped);
        EXPECT_EQ(waitForURL(targetID, [&](const std::string& u) { return u == canonical; }),
                  canonical);
        EXPECT_TRUE(pollUntil([&] { return ticksOf("mapped") > 0; }, kDeadline)) << requestLog();
        return;
    }
    navigate(sessionID, mapped);
    EXPECT_EQ(waitForURL(targetID, blockedPageOf(canonical)), blockedPageURL(canonical, mode));
    // An IPv6 rule matches its address (nothing listens there: only the blocked page shows).
    const std::string loopback = "http://[::1]:" + port + "/v6";
    navigate(sessionID, loopback);
    EXPECT_EQ(waitForURL(targetID, blockedPageOf(loopback)), blockedPageURL(loopback, mode));
    for (const auto& request : server.requests()) EXPECT_NE(request.target, "/mapped");
    EXPECT_EQ(ticksOf("mapped"), 0u) << requestLog();
}

INSTANTIATE_TEST_SUITE_P(Modes, ChromiumRefusedPageTest,
                         ::testing::Values("allowlist", "blocklist"),
                         [](const auto& info) { return info.param; });

// Pages the controller did not make, in allow-list mode (where every page that is not on the web
// is refused).
class ChromiumAllowlistPageTest : public ChromiumRefusedPageTest {};

TEST_P(ChromiumAllowlistPageTest, BlobDocumentsAreJudgedBeforeTheyRun) {
    // An allowed page makes a document of its own and goes there, in its own tab and in a new one.
    const auto makeBlob = [](const std::string& name) {
        return "URL.createObjectURL(new Blob([\"<p>made</p><script>new Image().src="
               "'http://beacon.test/tick?page=" +
               name +
               "&at='+encodeURIComponent(location.href);"
               "setInterval(function(){new Image().src='http://beacon.test/tick?page=" +
               name + "&r='+Math.random()},100)<\\/script>\"],{type:'text/html'}))";
    };
    servePage("/blob-maker", "<p id=marker>maker</p>");
    ASSERT_NO_FATAL_FAILURE(startEnforcing(sessionRefusingBlockedTest(mode)));
    auto [targetID, sessionID] = openWatchedTab();
    navigate(sessionID, "http://allowed.test/blob-maker");
    ASSERT_EQ(
        waitForURL(targetID,
                   [](const std::string& u) { return u == "http://allowed.test/blob-maker"; }),
        "http://allowed.test/blob-maker");
    ASSERT_TRUE(pollUntil(
        [&] {
            return observer->evaluateString(
                       sessionID, "document.getElementById('marker') ? 'ready' : ''") == "ready";
        },
        kDeadline, 20ms));
    observer->call(
        "Runtime.evaluate",
        {{"expression", "window.open(" + makeBlob("blob-popup") + ");0"}, {"userGesture", true}},
        sessionID);
    observer->send("Runtime.evaluate", {{"expression", "location.href=" + makeBlob("blob")}},
                   sessionID);
    const std::string url = waitForURL(targetID, isBlockedPage);
    EXPECT_TRUE(isBlockedPage(url)) << url;
    EXPECT_NE(decodeDataURLForTest(url, kBlockedPagePrefix).find("blob:"), std::string::npos);
    // No tab is left on a made document.
    EXPECT_TRUE(pollUntil(
        [&] {
            const Json targets = observer->call("Target.getTargets");
            for (const Json& info : targets.value("targetInfos", Json::array())) {
                if (info["type"] == "page" && info.value("url", "").starts_with("blob:")) {
                    return false;
                }
            }
            return true;
        },
        kDeadline, 50ms))
        << pageLog();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(ticksOf("blob"), 0u) << requestLog();
    // (A new tab that shares its opener's process is not held for us: its made document may run
    // until the tab is moved on.)
    ASSERT_TRUE(server.waitUntilCaughtUp(kDeadline));
    const std::size_t popupTicks = ticksOf("blob-popup");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(ticksOf("blob-popup"), popupTicks) << requestLog();
}

TEST_P(ChromiumAllowlistPageTest, OnlyTheBlockedPageItselfPassesAsTheBlockedPage) {
    // The blocked page's prefix with markup of someone else's.
    const std::string lookAlike =
        std::string(kBlockedPagePrefix) +
        "PCFkb2N0eXBlIGh0bWw+PHA+bG9vay1hbGlrZTwvcD48c2NyaXB0PnNldEludGVydmFsKGZ1bmN0aW9uKCl7bmV3"
        "IEltYWdlKCkuc3JjPSdodHRwOi8vYmVhY29uLnRlc3QvdGljaz9wYWdlPWxvb2thbGlrZSZyPScrTWF0aC5yYW5k"
        "b20oKX0sMTAwKTwvc2NyaXB0Pg==";
    ASSERT_EQ(decodeDataURLForTest(lookAlike, kBlockedPagePrefix),
              "<!doctype html><p>look-alike</p><script>setInterval(function(){new Image().src="
              "'http://beacon.test/tick?page=lookalike&r='+Math.random()},100)</script>");
    ASSERT_NO_FATAL_FAILURE(startEnforcing(sessionRefusingBlockedTest(mode)));
    auto [targetID, sessionID] = openWatchedTab();
    navigate(sessionID, lookAlike);
    EXPECT_EQ(waitForURL(targetID, blockedPageOf(lookAlike)), blockedPageURL(lookAlike, mode));
    expectStoppedAndSilent("lookalike");
    // The real one stays.
    const std::string real = blockedPageURL("http://blocked.test/real", mode);
    navigate(sessionID, real);
    EXPECT_EQ(waitForURL(targetID, [&](const std::string& u) { return u == real; }), real);
    waitUntilControllerIsIdle();
    EXPECT_EQ(observer->targetURL(targetID), real);
}

INSTANTIATE_TEST_SUITE_P(Modes, ChromiumAllowlistPageTest, ::testing::Values("allowlist"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quillaro::app::chromiumtest
