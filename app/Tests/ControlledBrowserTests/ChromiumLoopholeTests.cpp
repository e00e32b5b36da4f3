// The ways a person might try to reach a refused site in a real headless Chromium, in both
// modes: each must end with the refused server seeing no document request and no refused script
// running.

#include "ChromiumEnforcementFixture.hpp"

namespace quillaro::app::chromiumtest {
namespace {

// allowed.test and frame.test may be shown, blocked.test may not, in either mode.
Json sessionFor(const std::string& mode) {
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

class ChromiumLoopholeTest : public ChromiumEnforcementTest,
                             public ::testing::WithParamInterface<std::string> {
  protected:
    // Service workers need a secure context; the plain-HTTP test sites count as one.
    ChromiumLoopholeTest()
        : ChromiumEnforcementTest({"--unsafely-treat-insecure-origin-as-secure=http://blocked.test,"
                                   "http://allowed.test,http://frame.test"}) {}

    const std::string mode = GetParam();

    void expectNothingRefusedRan() {
        EXPECT_FALSE(refusedDocumentReachedServer()) << requestLog();
        EXPECT_FALSE(refusedScriptRan()) << requestLog();
    }

    bool controllerStillConnected() {
        return onQueue([](QuillaroControlledChromeController& c) {
            return c.phase() == "active" && c.webSocketTask() != nullptr;
        });
    }
};

TEST_P(ChromiumLoopholeTest, ALargeFormPostKeepsEnforcementOn) {
    servePage("/post-form",
              "<!doctype html><form method=post action=/posted><input type=hidden name=t>"
              "</form>");
    ASSERT_NO_FATAL_FAILURE(startEnforcing(sessionFor(mode)));
    auto [targetID, sessionID] = openWatchedTab();
    navigate(sessionID, "http://allowed.test/post-form");
    ASSERT_EQ(waitForURL(targetID,
                         [](const std::string& u) { return u == "http://allowed.test/post-form"; }),
              "http://allowed.test/post-form");
    // 8 MiB of form data: the paused request carries it twice (as text and as Base64), which is
    // more than a WebSocket client's usual 16 MiB limit.
    observer->send("Runtime.evaluate",
                   {{"expression",
                     "document.querySelector('input').value='x'.repeat(8*1024*1024);"
                     "document.forms[0].submit();"}},
                   sessionID);
    ASSERT_TRUE(pollUntil(
        [&] {
            for (const auto& request : server.requestsFor("allowed.test")) {
                if (request.method == "POST" && request.bodySize > (8u << 20)) return true;
            }
            return false;
        },
        kDeadline))
        << requestLog();
    EXPECT_TRUE(controllerStillConnected());
    expectBlockedPage(targetID, sessionID, "http://blocked.test/after-post",
                      "http://blocked.test/after-post", mode);
    EXPECT_TRUE(controllerStillConnected());
    expectNothingRefusedRan();
}

TEST_P(ChromiumLoopholeTest, MalformedUserInformationDoesNotHideTheHost) {
    servePage("/user-info", beaconPage());
    ASSERT_NO_FATAL_FAILURE(startEnforcing(sessionFor(mode)));
    auto [targetID, sessionID] = openWatchedTab();
    for (const std::string address :
         {"http://%@blocked.test/user-info?a", "http://x%y@blocked.test/user-info?b"}) {
        navigate(sessionID, address);
        const std::string query = address.substr(address.find('?'));
        const std::string url = waitForURL(targetID, [&](const std::string& u) {
            return isBlockedPage(u) &&
                   decodeDataURLForTest(u, kBlockedPagePrefix)
                           .find("blocked.test/user-info" + query) != std::string::npos;
        });
        EXPECT_TRUE(isBlockedPage(url)) << address << " shows " << url;
    }
    expectNothingRefusedRan();
}

INSTANTIATE_TEST_SUITE_P(Modes, ChromiumLoopholeTest, ::testing::Values("allowlist", "blocklist"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quillaro::app::chromiumtest
