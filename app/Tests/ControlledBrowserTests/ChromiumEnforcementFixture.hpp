// The fixture of the real-Chromium enforcement tests: a headless Chromium of the test's own,
// pages served by a local HTTP server under test host names, the controller attached over its own
// DevTools connection, and the tabs watched through a second DevTools connection of the test's
// own.

#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "TestDecoding.hpp"
#include "quillaro/app/BeastWebSocketClient.hpp"
#include "quillaro/app/ChromeProcessControl.hpp"
#include "quillaro/app/ControlledProfilePreferences.hpp"
#include "quillaro/app/GeneratedPages.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"
#include "quillaro/app/testing/ChromiumProcess.hpp"
#include "quillaro/app/testing/DevToolsObserver.hpp"
#include "quillaro/app/testing/LocalHttpServer.hpp"
#include "quillaro/app/testing/Polling.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app::chromiumtest {

using namespace std::chrono_literals;
using browsertest::pollUntil;
using Json = LooseValue;

constexpr auto kDeadline = 60s;  // generous: many browsers may start at once under sanitizers

// Every test host name goes to the local server; nothing else resolves.
inline std::string hostResolverRules(std::uint16_t port) {
    std::string rules;
    for (const char* host : {"allowed.test", "blocked.test", "xn--bcher-kva.test",
                             "xn--fa-hia.test", "fass.test", "frame.test", "beacon.test"}) {
        if (!rules.empty()) rules += ", ";
        rules += "MAP " + std::string(host) + " 127.0.0.1:" + std::to_string(port);
    }
    return rules;
}

// The thread that runs the controller's queue; stopped and joined however the fixture ends, also
// when its construction throws part-way (a joinable thread must never be destroyed).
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

class ChromiumEnforcementTest : public ::testing::Test {
  protected:
    explicit ChromiumEnforcementTest(std::vector<std::string> chromiumArguments = {})
        : chromium(profile.path(), hostResolverRules(server.port()),
                   asTheControllerLaunchesIt(std::move(chromiumArguments))),
          devToolsURL(chromium.waitForDevToolsURL(kDeadline)) {}

    // The switches the controller gives its session browser, then `arguments`.
    static std::vector<std::string> asTheControllerLaunchesIt(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), std::begin(kSessionBrowserEnforcementSwitches),
                         std::end(kSessionBrowserEnforcementSwitches));
        return arguments;
    }

    template <typename Body>
    auto onQueue(Body body) {
        return quillaro::platform::syncResult(controller->queue(),
                                              [&] { return body(*controller); });
    }

    ~ChromiumEnforcementTest() override {
        if (controller) {
            onQueue([](QuillaroControlledChromeController& c) { c.closeWebSocketOnQueue(); });
            controller.reset();
        }
    }

    // Attaches the controller with enforcement on and waits until its connection is open.
    void startEnforcing(const Json& session) {
        controller = QuillaroControlledChromeController::create(queue.context.get_executor(),
                                                                webSocketClient);
        // Shared with the handler, which may still run after a failed wait has returned.
        auto settled = std::make_shared<std::promise<void>>();
        onQueue([&](QuillaroControlledChromeController& c) {
            c.setSession(session);
            c.connectToWebSocketURL(devToolsURL, true);
            c.notifyWhenConnectionSettled([settled] { settled->set_value(); });
        });
        ASSERT_EQ(settled->get_future().wait_for(kDeadline), std::future_status::ready);
        ASSERT_EQ(onQueue([](auto& c) { return c.phase(); }), "active")
            << onQueue([](auto& c) { return c.message(); });
        // Enforcement is in place once Chrome has answered every command sent so far.
        ASSERT_TRUE(pollUntil(
            [&] { return onQueue([](auto& c) { return c.pendingCommandContexts().empty(); }); },
            kDeadline));
    }

    // Waits until the target shows a URL for which `accept` holds; returns the last URL seen.
    std::string waitForURL(const std::string& targetID,
                           const std::function<bool(const std::string&)>& accept) {
        std::string url;
        pollUntil(
            [&] {
                url = observer->targetURL(targetID);
                return accept(url);
            },
            kDeadline, 20ms);
        return url;
    }

    static bool isBlockedPage(const std::string& url) {
        return url.starts_with(kBlockedPagePrefix);
    }
    static bool isWelcomePage(const std::string& url) {
        return url.starts_with(kWelcomePagePrefix);
    }

    // A new tab, watched by the observer: it starts blank and the controller turns it into the
    // welcome page, after which interception is on in it.
    std::pair<std::string, std::string> openWatchedTab() {
        const std::string targetID = observer->createTarget("about:blank");
        const std::string url = waitForURL(targetID, isWelcomePage);
        EXPECT_TRUE(isWelcomePage(url)) << url;
        EXPECT_EQ(decodeDataURLForTest(url, kWelcomePagePrefix), welcomePageHTML());
        return {targetID, observer->attach(targetID)};
    }

    // Chrome answers once the navigation has committed or failed, which waits for the controller
    // to judge its request: as long as the suite's other waits on a busy machine.
    void navigate(const std::string& sessionID, const std::string& url) {
        observer->call("Page.navigate", {{"url", url}}, sessionID, kDeadline);
    }

    void expectAllowedPageLoads(const std::string& targetID, const std::string& sessionID) {
        const std::string url = "http://allowed.test/page?n=1";
        navigate(sessionID, url);
        EXPECT_EQ(waitForURL(targetID, [&](const std::string& u) { return u == url; }), url);
        std::string marker;
        pollUntil(
            [&] {
                marker = observer->evaluateString(
                    sessionID, "document.getElementById('marker')?.textContent ?? ''");
                return !marker.empty();
            },
            kDeadline, 20ms);
        EXPECT_EQ(marker, "served allowed.test/page?n=1");
        EXPECT_TRUE(server.sawHost("allowed.test"));
    }

    // Navigates to `requested` and expects the tab to end on the blocked page for `shown`.
    void expectBlockedPage(const std::string& targetID, const std::string& sessionID,
                           const std::string& requested, const std::string& shown,
                           const std::string& mode) {
        navigate(sessionID, requested);
        // The blocked page for this very address: the tab may still show an earlier one.
        const std::string expected = blockedPageURL(shown, mode);
        const std::string url =
            waitForURL(targetID, [&](const std::string& u) { return u == expected; });
        ASSERT_TRUE(isBlockedPage(url)) << url;
        EXPECT_EQ(decodeDataURLForTest(url, kBlockedPagePrefix), blockedPageHTML(shown, mode));
        std::string address;
        pollUntil(
            [&] {
                address = observer->evaluateString(
                    sessionID, "document.querySelector('.url')?.textContent ?? ''");
                return !address.empty();
            },
            kDeadline, 20ms);
        EXPECT_EQ(address, shown);
        EXPECT_EQ(observer->evaluateString(sessionID, "document.querySelector('p').textContent"),
                  mode == "allowlist" ? kAllowlistBlockedReason : kBlocklistBlockedReason);
    }

    // A page that, if its script ever runs, reports so to beacon.test (a sub-resource request,
    // which enforcement lets through); `body` goes before the script.
    static std::string beaconPage(const std::string& body = "") {
        return "<!doctype html><html><body>" + body +
               "<script>new Image().src='http://beacon.test/ran?at='+"
               "encodeURIComponent(location.href);</script></body></html>";
    }
    void servePage(const std::string& path, std::string body) {
        server.setPage(path, {std::move(body), "text/html; charset=utf-8", {}});
    }
    // Whether a document (anything but the icon) of blocked.test reached the server.
    bool refusedDocumentReachedServer() const {
        for (const auto& request : server.requestsFor("blocked.test")) {
            if (request.target != "/favicon.ico") return true;
        }
        return false;
    }
    // Whether a page of blocked.test reported that its script ran.
    bool refusedScriptRan() const {
        for (const auto& request : server.requestsFor("beacon.test")) {
            if (request.target.find("blocked.test") != std::string::npos) return true;
        }
        return false;
    }
    std::string requestLog() const {
        std::string log;
        for (const auto& request : server.requests()) {
            log += request.method + " " + request.host + request.target + "\n";
        }
        return log;
    }

    quillaro::testing::TemporaryDirectory profile{"quillaro-controlled-browser-test"};
    browsertest::LocalHttpServer server;
    // The profile as the controller launches it (before the browser starts).
    bool speculativeLoadingOff = turnOffSpeculativeLoading(profile.path() / "user-data");
    browsertest::ChromiumProcess chromium;
    std::string devToolsURL;

    QueueThread queue;
    std::shared_ptr<BeastWebSocketClient> webSocketClient =
        std::make_shared<BeastWebSocketClient>();
    std::shared_ptr<QuillaroControlledChromeController> controller;
    std::unique_ptr<browsertest::DevToolsObserver> observer =
        std::make_unique<browsertest::DevToolsObserver>(devToolsURL);
};

// allowed.test and frame.test may be shown, blocked.test may not, in either mode.
inline Json sessionRefusingBlockedTest(const std::string& mode) {
    if (mode == "allowlist") {
        return {
            {"websites", Json::array({{{"domain", "allowed.test"}}, {{"domain", "frame.test"}}})},
            {"websiteMode", "allowlist"},
            {"browserEnforcementEnabled", true}};
    }
    return {{"websites", Json::array({{{"domain", "blocked.test"}}})},
            {"websiteMode", "blocklist"},
            {"browserEnforcementEnabled", true}};
}

inline const Json kAllowlistSession = {{"websites", Json::array({{{"domain", "allowed.test"}}})},
                                       {"websiteMode", "allowlist"},
                                       {"browserEnforcementEnabled", true}};
inline const Json kBlocklistSession = {{"websites", Json::array({{{"domain", "blocked.test"}},
                                                                 {{"domain", "Bücher.test"}},
                                                                 {{"domain", "faß.test"}}})},
                                       {"websiteMode", "blocklist"},
                                       {"browserEnforcementEnabled", true}};

}  // namespace quillaro::app::chromiumtest
