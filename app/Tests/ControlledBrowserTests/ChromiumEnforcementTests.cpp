// Enforcement in a real headless Chromium: the controller attached over its own DevTools
// connection, pages served by a local HTTP server under test host names, and the tabs watched
// through a second DevTools connection of the test's own.

#include <atomic>

#include "ChromiumEnforcementFixture.hpp"

namespace quillaro::app::chromiumtest {
namespace {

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

// A person opens new tabs and types an address into each the moment it shows the welcome page,
// while the controller is slow (its queue stalls now and then) and passes over the pages keep
// coming: every first address is the one the tab ends on, never the welcome page again.
TEST_F(ChromiumEnforcementTest, TheFirstAddressOfANewTabIsNeverLostToTheWelcomePage) {
    ASSERT_NO_FATAL_FAILURE(startEnforcing(kBlocklistSession));
    struct Passes {
        std::shared_ptr<QuillaroControlledChromeController> controller;
        std::atomic<bool> stop = false;
        // Each waits for the queue to have run it, so that they never pile up.
        std::thread thread{[this] {
            for (int round = 0; !stop; ++round) {
                quillaro::platform::syncResult(controller->queue(), [this, round] {
                    controller->enableBrowserEnforcement();
                    if (round % 4 == 3) std::this_thread::sleep_for(60ms);
                    return true;
                });
                std::this_thread::sleep_for(20ms);
            }
        }};
        ~Passes() {
            stop = true;
            thread.join();
        }
    } passes{controller};

    for (int n = 0; n < 8; ++n) {
        SCOPED_TRACE(n);
        auto [targetID, sessionID] = openWatchedTab();
        const bool refused = n % 2 == 1;
        const std::string url =
            std::string(refused ? "http://blocked.test" : "http://allowed.test") +
            "/first?n=" + std::to_string(n);
        navigate(sessionID, url);
        const std::string expected = refused ? blockedPageURL(url, "blocklist") : url;
        EXPECT_EQ(waitForURL(targetID, [&](const std::string& u) { return u == expected; }),
                  expected);
        if (!refused) {
            EXPECT_TRUE(pollUntil(
                [&] {
                    for (const auto& request : server.requestsFor("allowed.test")) {
                        if (request.target == "/first?n=" + std::to_string(n)) return true;
                    }
                    return false;
                },
                kDeadline));
        }
        observer->send("Target.closeTarget", {{"targetId", targetID}}, "");
    }
    EXPECT_FALSE(server.sawHost("blocked.test"));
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
}  // namespace quillaro::app::chromiumtest
