// Enforcement in a real headless Chromium: the controller attached over its own DevTools
// connection, pages served by a local HTTP server under test host names, and the tabs watched
// through a second DevTools connection of the test's own.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "TestDecoding.hpp"
#include "quillaro/app/BeastWebSocketClient.hpp"
#include "quillaro/app/GeneratedPages.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"
#include "quillaro/app/testing/ChromiumProcess.hpp"
#include "quillaro/app/testing/DevToolsObserver.hpp"
#include "quillaro/app/testing/LocalHttpServer.hpp"
#include "quillaro/app/testing/Polling.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

using namespace std::chrono_literals;
using browsertest::pollUntil;
using Json = LooseValue;

constexpr auto kDeadline = 60s;  // generous: many browsers may start at once under sanitizers

// Every test host name goes to the local server; nothing else resolves.
std::string hostResolverRules(std::uint16_t port) {
    std::string rules;
    for (const char* host :
         {"allowed.test", "blocked.test", "xn--bcher-kva.test", "xn--fa-hia.test", "fass.test"}) {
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
    ChromiumEnforcementTest()
        : chromium(profile.path(), hostResolverRules(server.port())),
          devToolsURL(chromium.waitForDevToolsURL(kDeadline)) {}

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

    void navigate(const std::string& sessionID, const std::string& url) {
        observer->call("Page.navigate", {{"url", url}}, sessionID);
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

    quillaro::testing::TemporaryDirectory profile{"quillaro-controlled-browser-test"};
    browsertest::LocalHttpServer server;
    browsertest::ChromiumProcess chromium;
    std::string devToolsURL;

    QueueThread queue;
    std::shared_ptr<BeastWebSocketClient> webSocketClient =
        std::make_shared<BeastWebSocketClient>();
    std::shared_ptr<QuillaroControlledChromeController> controller;
    std::unique_ptr<browsertest::DevToolsObserver> observer =
        std::make_unique<browsertest::DevToolsObserver>(devToolsURL);
};

const Json kAllowlistSession = {{"websites", Json::array({{{"domain", "allowed.test"}}})},
                                {"websiteMode", "allowlist"},
                                {"browserEnforcementEnabled", true}};
const Json kBlocklistSession = {{"websites", Json::array({{{"domain", "blocked.test"}},
                                                          {{"domain", "Bücher.test"}},
                                                          {{"domain", "faß.test"}}})},
                                {"websiteMode", "blocklist"},
                                {"browserEnforcementEnabled", true}};

TEST_F(ChromiumEnforcementTest, AllowlistModeLetsListedPagesThroughAndBlocksTheRest) {
    ASSERT_NO_FATAL_FAILURE(startEnforcing(kAllowlistSession));
    auto [targetID, sessionID] = openWatchedTab();

    expectAllowedPageLoads(targetID, sessionID);

    // The address holds characters that the page must show escaped; Chrome itself
    // percent-encodes the quotes and angle brackets, so the ampersands remain.
    expectBlockedPage(targetID, sessionID, "http://blocked.test/secret?q=<a>&b='c'&d=\"e\"",
                      "http://blocked.test/secret?q=%3Ca%3E&b=%27c%27&d=%22e%22", "allowlist");
    EXPECT_FALSE(server.sawHost("blocked.test"));

    // A redirect from an allowed page into a refused host is caught before it leaves Chrome.
    expectBlockedPage(targetID, sessionID,
                      "http://allowed.test/redirect?to=http%3A%2F%2Fblocked.test%2Flanding",
                      "http://blocked.test/landing", "allowlist");
    EXPECT_FALSE(server.sawHost("blocked.test"));
    bool sawRedirect = false;
    for (const auto& request : server.requests()) {
        sawRedirect = sawRedirect || request.target.starts_with("/redirect");
    }
    EXPECT_TRUE(sawRedirect);
}

TEST_F(ChromiumEnforcementTest, BlocklistModeBlocksListedPagesAndJudgesOpenTabs) {
    // A tab that already shows a listed page before enforcement starts.
    const std::string earlyTarget = observer->createTarget("http://blocked.test/early");
    ASSERT_EQ(waitForURL(earlyTarget,
                         [](const std::string& u) { return u == "http://blocked.test/early"; }),
              "http://blocked.test/early");
    ASSERT_TRUE(pollUntil([&] { return server.sawHost("blocked.test"); }, kDeadline));

    ASSERT_NO_FATAL_FAILURE(startEnforcing(kBlocklistSession));
    const std::string earlyURL = waitForURL(earlyTarget, isBlockedPage);
    ASSERT_TRUE(isBlockedPage(earlyURL)) << earlyURL;
    EXPECT_EQ(decodeDataURLForTest(earlyURL, kBlockedPagePrefix),
              blockedPageHTML("http://blocked.test/early", "blocklist"));

    auto [targetID, sessionID] = openWatchedTab();
    expectAllowedPageLoads(targetID, sessionID);
    expectBlockedPage(targetID, sessionID, "http://blocked.test/again", "http://blocked.test/again",
                      "blocklist");
    // A rule written in Unicode blocks the address in the form the browser uses for it.
    expectBlockedPage(targetID, sessionID, "http://bücher.test/idn",
                      "http://xn--bcher-kva.test/idn", "blocklist");
    expectBlockedPage(targetID, sessionID, "http://faß.test/idn", "http://xn--fa-hia.test/idn",
                      "blocklist");
    EXPECT_FALSE(server.sawHost("xn--bcher-kva.test"));
    EXPECT_FALSE(server.sawHost("xn--fa-hia.test"));

    // (The early tab may still have fetched its icon from blocked.test; only documents count.)
    for (const auto& request : server.requests()) {
        EXPECT_FALSE(request.host == "blocked.test" && request.target == "/again");
    }
}

TEST_F(ChromiumEnforcementTest, TheStartTabBecomesTheWelcomePage) {
    ASSERT_NO_FATAL_FAILURE(startEnforcing(kAllowlistSession));
    const Json targets = observer->call("Target.getTargets");
    std::vector<std::string> pages;
    for (const Json& info : targets["targetInfos"]) {
        if (info["type"] == "page") pages.push_back(info["targetId"]);
    }
    ASSERT_FALSE(pages.empty());
    for (const std::string& page : pages) {
        const std::string url = waitForURL(page, isWelcomePage);
        EXPECT_TRUE(isWelcomePage(url)) << url;
    }

    // The killed browser cannot clean up its singleton folder: it must lie in the profile folder,
    // which goes away with the test, never in the system's temporary folder. (Only a profile
    // folder too deep for a socket path leaves the browser on the system's temporary folder.)
    const std::filesystem::path temporary = profile.path() / "tmp";
    if (temporary.string().size() < 50) {
        bool singletonInProfile = false;
        for (const auto& entry : std::filesystem::directory_iterator(temporary)) {
            singletonInProfile = singletonInProfile || entry.path().filename().string().starts_with(
                                                           "org.chromium.Chromium.");
        }
        EXPECT_TRUE(singletonInProfile);
    }
}

}  // namespace
}  // namespace quillaro::app
