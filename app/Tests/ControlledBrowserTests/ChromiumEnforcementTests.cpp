// Enforcement in a real headless Chromium: the controller attached over its own DevTools
// connection, pages served by a local HTTP server under test host names, and the tabs watched
// through a second DevTools connection of the test's own.

#include <algorithm>
#include <atomic>
#include <future>
#include <utility>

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
        // Each waits for the queue to have run it, and then for Chrome's answer to its
        // browser-wide target list, which Chrome gives at once: the controller has then read
        // everything Chrome sent before it. So passes never pile up, and never outrun what the
        // controller can read (on a slow machine their answers would otherwise queue up without
        // end, and everything the controller reads would come later and later).
        std::thread thread{[this] {
            for (int round = 0; !stop; ++round) {
                const std::int64_t listed =
                    quillaro::platform::syncResult(controller->queue(), [this, round] {
                        const std::int64_t before = controller->nextMessageID();
                        controller->enableBrowserEnforcement();
                        if (round % 4 == 3) std::this_thread::sleep_for(60ms);
                        for (const auto& [id, command] : controller->pendingCommandContexts()) {
                            if (id > before && command.method == "Target.getTargets") return id;
                        }
                        return std::int64_t{0};
                    });
                while (!stop && listed != 0 &&
                       quillaro::platform::syncResult(controller->queue(), [this, listed] {
                           return controller->pendingCommandContexts().contains(listed);
                       })) {
                    std::this_thread::sleep_for(20ms);
                }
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

// The controller reads what Chrome reports later than Chrome sends it, and on a busy machine much
// later. Here it is held up while a tab goes blank and the person at once types an address into
// it: the controller's welcome navigation for the blank document then reaches Chrome after the
// person's own, which Chrome would give up for it. The tab ends on the person's address all the
// same (or on its blocked page), never on the welcome page.
TEST_F(ChromiumEnforcementTest, AWelcomeNavigationThatReachesChromeLateLeavesThePersonsAddress) {
    ASSERT_NO_FATAL_FAILURE(startEnforcing(kBlocklistSession));
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "allowed");
        const std::string url =
            std::string(refused ? "http://blocked.test" : "http://allowed.test") + "/late";
        auto [targetID, sessionID] = openWatchedTab();
        observer->call("Page.enable", Json::object(), sessionID);

        // The controller's queue, held from within a task of its own; let go however this step
        // ends (the state is shared with that task, which may outlive the step).
        struct Hold {
            std::promise<void> promise;
            std::shared_future<void> released = promise.get_future().share();
            std::atomic<bool> done = false;
            std::atomic<bool> holding = false;
            void release() {
                if (!done.exchange(true)) promise.set_value();
            }
        };
        const auto hold = std::make_shared<Hold>();
        const std::unique_ptr<Hold, void (*)(Hold*)> releaseAtTheEnd(hold.get(),
                                                                     [](Hold* h) { h->release(); });
        controller->queue().async([hold] {
            hold->holding = true;
            hold->released.wait_for(kDeadline);
        });
        ASSERT_TRUE(pollUntil([&] { return hold->holding.load(); }, kDeadline, 1ms));

        // Meanwhile the tab goes blank, and Chrome sets off for the address the person types.
        const auto reported = [&](std::size_t from, const std::string& method,
                                  const std::function<bool(const Json&)>& matches) {
            return observer
                ->waitForEvent(
                    from,
                    [&](const Json& event) {
                        return event.value("method", "") == method &&
                               event.value("sessionId", "") == sessionID &&
                               matches(event["params"]);
                    },
                    kDeadline)
                .has_value();
        };
        std::size_t from = observer->eventCount();
        observer->send("Page.navigate", {{"url", "about:blank"}}, sessionID);
        ASSERT_TRUE(reported(from, "Page.frameNavigated", [](const Json& params) {
            return params["frame"].value("url", "") == "about:blank";
        }));
        from = observer->eventCount();
        observer->send("Page.navigate", {{"url", url}}, sessionID);
        ASSERT_TRUE(reported(from, "Page.frameStartedNavigating",
                             [&](const Json& params) { return params.value("url", "") == url; }));
        hold->release();

        // The tab commits the address (or its blocked page), and once Chrome has answered every
        // navigation the controller sent, nothing of ours can replace it any more.
        const std::string expected = refused ? blockedPageURL(url, "blocklist") : url;
        EXPECT_TRUE(reported(from, "Page.frameNavigated", [&](const Json& params) {
            return params["frame"].value("url", "") == expected;
        })) << observer->targetURL(targetID);
        EXPECT_TRUE(pollUntil(
            [&] {
                return quillaro::platform::syncResult(controller->queue(), [&] {
                    const auto& pending = controller->pendingCommandContexts();
                    return std::none_of(pending.begin(), pending.end(), [](const auto& entry) {
                        return entry.second.method == "Page.navigate";
                    });
                });
            },
            kDeadline));
        EXPECT_EQ(observer->evaluateString(sessionID, "location.href"), expected);
        if (!refused) {
            EXPECT_TRUE(pollUntil(
                [&] {
                    for (const auto& request : server.requestsFor("allowed.test")) {
                        if (request.target == "/late") return true;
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
