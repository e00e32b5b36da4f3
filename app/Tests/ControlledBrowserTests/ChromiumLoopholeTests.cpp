// The ways a person might try to reach a refused site in a real headless Chromium, in both
// modes: each must end with the refused server seeing no document request and no refused script
// running.

#include "ChromiumEnforcementFixture.hpp"

namespace quillaro::app::chromiumtest {
namespace {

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

    // Waits until some page target's URL satisfies `accept`; returns that URL ("" on time-out).
    std::string waitForAnyTab(const std::function<bool(const std::string&)>& accept) {
        std::string found;
        pollUntil(
            [&] {
                const Json targets = observer->call("Target.getTargets");
                for (const Json& info : targets["targetInfos"]) {
                    if (info["type"] != "page") continue;
                    const std::string url = info.value("url", "");
                    if (accept(url)) {
                        found = url;
                        return true;
                    }
                }
                return false;
            },
            kDeadline, 50ms);
        return found;
    }

    // A predicate for the blocked page of an address that holds `part`.
    static std::function<bool(const std::string&)> blockedPageFor(const std::string& part) {
        return [part](const std::string& url) {
            return isBlockedPage(url) &&
                   decodeDataURLForTest(url, kBlockedPagePrefix).find(part) != std::string::npos;
        };
    }

    // Waits until the controller has handled every event Chrome sent it so far: Chrome answers
    // a command after the events it sent before, so once the answer is in, so are they (and the
    // commands they led to are answered too).
    void waitUntilControllerIsIdle() {
        onQueue([](QuillaroControlledChromeController& c) {
            c.sendCommand("Target.getTargets", Json::object(), "");
        });
        ASSERT_TRUE(pollUntil(
            [&] { return onQueue([](auto& c) { return c.pendingCommandContexts().empty(); }); },
            kDeadline));
    }

    // Loads `page`, which asks Chrome to load other pages ahead of a click, in the tab, and
    // waits until Chrome has settled each speculative load that `events` report (fetched, or
    // refused to fetch), so that a fetched page would be the one a click shows.
    void loadSpeculatingPage(const std::string& targetID, const std::string& sessionID,
                             const std::string& page, std::initializer_list<const char*> events) {
        const std::size_t from = observer->eventCount();
        navigate(sessionID, page);
        ASSERT_EQ(waitForURL(targetID, [&](const std::string& u) { return u == page; }), page);
        for (const char* event : events) {
            const auto settled = observer->waitForEvent(
                from,
                [&](const Json& e) {
                    const std::string status = e["params"].value("status", "");
                    return e.value("method", "") == event && status != "Pending" &&
                           status != "Running";
                },
                kDeadline);
            EXPECT_TRUE(settled) << event;
        }
    }

    // Clicks the link with the id `link` as the person would.
    void clickLink(const std::string& sessionID, const std::string& link) {
        observer->call("Runtime.evaluate",
                       {{"expression", "document.getElementById('" + link + "').click();0"},
                        {"userGesture", true}},
                       sessionID);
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
    ASSERT_NO_FATAL_FAILURE(startEnforcing(sessionRefusingBlockedTest(mode)));
    auto [targetID, sessionID] = openWatchedTab();
    navigate(sessionID, "http://allowed.test/post-form");
    ASSERT_EQ(waitForURL(targetID,
                         [](const std::string& u) { return u == "http://allowed.test/post-form"; }),
              "http://allowed.test/post-form");
    // The tab reports the address at its commit; the form is there once the page has parsed.
    ASSERT_TRUE(pollUntil(
        [&] {
            return observer->evaluateString(
                       sessionID, "document.querySelector('input') ? 'ready' : ''") == "ready";
        },
        kDeadline, 20ms));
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
        6 * kDeadline))  // tens of megabytes through Chrome, the controller and the server
        << requestLog();
    EXPECT_TRUE(controllerStillConnected());
    expectBlockedPage(targetID, sessionID, "http://blocked.test/after-post",
                      "http://blocked.test/after-post", mode);
    EXPECT_TRUE(controllerStillConnected());
    expectNothingRefusedRan();
}

TEST_P(ChromiumLoopholeTest, MalformedUserInformationDoesNotHideTheHost) {
    servePage("/user-info", beaconPage());
    ASSERT_NO_FATAL_FAILURE(startEnforcing(sessionRefusingBlockedTest(mode)));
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

TEST_P(ChromiumLoopholeTest, NewTabsAreJudgedBeforeTheyRun) {
    servePage("/tab", beaconPage("<p id=marker>tab</p>"));
    ASSERT_NO_FATAL_FAILURE(startEnforcing(sessionRefusingBlockedTest(mode)));
    // Many tabs at once, refused and allowed ones in turn, each straight at its address.
    std::vector<std::pair<std::string, std::string>> tabs;  // target, address
    for (int i = 0; i < 20; ++i) {
        const std::string address =
            std::string(i % 2 ? "http://allowed.test" : "http://blocked.test") +
            "/tab?n=" + std::to_string(i);
        tabs.emplace_back(observer->createTarget(address), address);
        std::this_thread::sleep_for(50ms);
    }
    for (const auto& [targetID, address] : tabs) {
        const bool refused = address.starts_with("http://blocked.test");
        const std::string url = waitForURL(targetID, [&](const std::string& u) {
            return refused ? u == blockedPageURL(address, mode) : u == address;
        });
        EXPECT_EQ(url, refused ? blockedPageURL(address, mode) : address) << address;
    }
    expectNothingRefusedRan();
}

TEST_P(ChromiumLoopholeTest, PopupsLoadWhenAllowedAndAreBlockedWhenRefused) {
    servePage("/popup", beaconPage());
    ASSERT_NO_FATAL_FAILURE(startEnforcing(sessionRefusingBlockedTest(mode)));
    auto [targetID, sessionID] = openWatchedTab();
    expectAllowedPageLoads(targetID, sessionID);
    const char* opens[] = {"window.open('http://allowed.test/popup?opener')",
                           "window.open('http://allowed.test/popup?noopener','_blank','noopener')",
                           "window.open('http://blocked.test/popup?opener')",
                           "window.open('http://blocked.test/popup?noopener','_blank','noopener')"};
    for (const char* open : opens) {
        // Each with a user gesture of its own, so that no popup blocker stands in the way.
        observer->call("Runtime.evaluate",
                       {{"expression", std::string(open) + ";0"}, {"userGesture", true}},
                       sessionID);
    }
    for (const char* allowed :
         {"http://allowed.test/popup?opener", "http://allowed.test/popup?noopener"}) {
        EXPECT_EQ(waitForAnyTab([&](const std::string& u) { return u == allowed; }), allowed);
    }
    for (const char* refused : {"blocked.test/popup?opener", "blocked.test/popup?noopener"}) {
        EXPECT_FALSE(waitForAnyTab(blockedPageFor(refused)).empty()) << refused;
    }
    expectNothingRefusedRan();
}

TEST_P(ChromiumLoopholeTest, FramesInsideCrossSiteFramesAreJudged) {
    // A refused frame inside an allowed cross-site frame, and an allowed cross-site frame that
    // sends itself to a refused site; each outer page reports when its frame has loaded.
    servePage("/outer-nested", "<iframe src='http://frame.test/middle'></iframe>");
    servePage("/middle",
              "<iframe src='http://blocked.test/inner' "
              "onload=\"new Image().src='http://beacon.test/nested-loaded'\"></iframe>");
    servePage("/inner", beaconPage());
    servePage("/outer-self",
              "<iframe src='http://frame.test/self' onload=\"window.n=(window.n||0)+1;"
              "new Image().src='http://beacon.test/self-loaded-'+window.n\"></iframe>");
    servePage("/self",
              "<p>frame</p><script>setTimeout(function(){"
              "location.href='http://blocked.test/inner?self'},200)</script>");
    ASSERT_NO_FATAL_FAILURE(startEnforcing(sessionRefusingBlockedTest(mode)));
    auto [targetID, sessionID] = openWatchedTab();
    const auto beaconSeen = [&](const std::string& target) {
        return pollUntil(
            [&] {
                for (const auto& request : server.requestsFor("beacon.test")) {
                    if (request.target == target) return true;
                }
                return false;
            },
            kDeadline);
    };
    navigate(sessionID, "http://allowed.test/outer-nested");
    EXPECT_TRUE(beaconSeen("/nested-loaded")) << requestLog();
    navigate(sessionID, "http://allowed.test/outer-self");
    EXPECT_TRUE(beaconSeen("/self-loaded-2")) << requestLog();
    expectNothingRefusedRan();
}

TEST_P(ChromiumLoopholeTest, FramesLoadedBeforeEnforcementAreJudged) {
    servePage("/with-frame", "<p>page</p><iframe src='http://blocked.test/inner-early'></iframe>");
    servePage("/inner-early", beaconPage());
    // Loaded (and run) before enforcement starts.
    const std::string earlyTarget = observer->createTarget("http://allowed.test/with-frame");
    ASSERT_TRUE(pollUntil([&] { return refusedScriptRan(); }, kDeadline)) << requestLog();
    ASSERT_NO_FATAL_FAILURE(startEnforcing(sessionRefusingBlockedTest(mode)));
    // The frame is replaced by the blocked page; the page around it stays.
    std::string frameURL;
    EXPECT_TRUE(pollUntil(
        [&] {
            const Json targets = observer->call("Target.getTargets");
            for (const Json& info : targets["targetInfos"]) {
                if (info["type"] == "iframe" &&
                    blockedPageFor("blocked.test/inner-early")(info.value("url", ""))) {
                    return true;
                }
            }
            return false;
        },
        kDeadline, 50ms));
    EXPECT_EQ(observer->targetURL(earlyTarget), "http://allowed.test/with-frame");
}

TEST_P(ChromiumLoopholeTest, AServiceWorkerCannotAnswerForARefusedPage) {
    // Registered on the refused site before the session; it answers "/sw-served" itself.
    servePage("/sw-register",
              "<script>navigator.serviceWorker.register('/sw.js').then(function(){"
              "return navigator.serviceWorker.ready}).then(function(){"
              "new Image().src='http://beacon.test/sw-ready'})</script>");
    server.setPage("/sw.js",
                   {"self.addEventListener('install',function(){self.skipWaiting()});"
                    "self.addEventListener('activate',function(e){e.waitUntil(clients.claim())});"
                    "self.addEventListener('fetch',function(e){"
                    "if(e.request.url.indexOf('/sw-served')<0)return;"
                    "e.respondWith(new Response(\"" +
                        beaconPage() +
                        "\","
                        "{headers:{'Content-Type':'text/html'}}))});",
                    "text/javascript",
                    {}});
    const std::string early = observer->createTarget("http://blocked.test/sw-register");
    ASSERT_TRUE(pollUntil([&] { return !server.requestsFor("beacon.test").empty(); }, kDeadline))
        << requestLog();
    ASSERT_NO_FATAL_FAILURE(startEnforcing(sessionRefusingBlockedTest(mode)));
    auto [targetID, sessionID] = openWatchedTab();
    expectBlockedPage(targetID, sessionID, "http://blocked.test/sw-served",
                      "http://blocked.test/sw-served", mode);
    for (const auto& request : server.requestsFor("beacon.test")) {
        EXPECT_EQ(request.target.find("sw-served"), std::string::npos) << requestLog();
    }
}

TEST_P(ChromiumLoopholeTest, ALeaveSiteQuestionDoesNotKeepARefusedPage) {
    // A refused page, open before the session, that asks before it is left.
    servePage("/leave",
              "<p>leave</p><script>addEventListener('beforeunload',function(e){"
              "e.preventDefault();e.returnValue='Stay here';});"
              "new Image().src='http://beacon.test/page-asks';</script>");
    const std::string address = "http://blocked.test/leave";
    const std::string targetID = observer->createTarget(address);
    const std::string sessionID = observer->attach(targetID);
    ASSERT_TRUE(pollUntil(
        [&] {
            for (const auto& request : server.requestsFor("beacon.test")) {
                if (request.target == "/page-asks") return true;
            }
            return false;
        },
        kDeadline))
        << requestLog();
    // A page asks before it is left only once the person has used it.
    for (const char* type : {"mousePressed", "mouseReleased"}) {
        observer->call(
            "Input.dispatchMouseEvent",
            {{"type", type}, {"x", 40}, {"y", 40}, {"button", "left"}, {"clickCount", 1}},
            sessionID);
    }
    ASSERT_EQ(observer->evaluateString(sessionID, "String(navigator.userActivation.hasBeenActive)"),
              "true");
    // The observer sees the question too (and leaves it to the controller).
    observer->call("Page.enable", Json::object(), sessionID);

    ASSERT_NO_FATAL_FAILURE(startEnforcing(sessionRefusingBlockedTest(mode)));
    const std::string url = waitForURL(targetID, blockedPageFor("blocked.test/leave"));
    EXPECT_TRUE(isBlockedPage(url)) << url;
    // The question was really asked.
    EXPECT_TRUE(observer->waitForEvent(
        0,
        [&](const Json& event) {
            return event.value("method", "") == "Page.javascriptDialogOpening" &&
                   event.value("sessionId", "") == sessionID &&
                   event["params"].value("type", "") == "beforeunload";
        },
        kDeadline));
}

TEST_P(ChromiumLoopholeTest, PagesAreJudgedAgainOnEachEnforcementPass) {
    // blocked.test is allowed at first, and refused once the rules change.
    Json permissive = sessionRefusingBlockedTest(mode);
    if (mode == "allowlist") {
        permissive["websites"].push_back({{"domain", "blocked.test"}});
    } else {
        permissive["websites"] = Json::array({{{"domain", "other.test"}}});
    }
    ASSERT_NO_FATAL_FAILURE(startEnforcing(permissive));
    auto [targetID, sessionID] = openWatchedTab();
    observer->call("Page.enable", Json::object(), sessionID);
    const std::size_t before = observer->eventCount();
    const std::string address = "http://blocked.test/before-the-change";
    navigate(sessionID, address);
    // Loaded, and everything the controller does on a load done.
    ASSERT_TRUE(observer->waitForEvent(
        before,
        [&](const Json& event) {
            return event.value("method", "") == "Page.frameStoppedLoading" &&
                   event.value("sessionId", "") == sessionID &&
                   event["params"].value("frameId", "") == targetID;
        },
        kDeadline));
    // (The stop may be the welcome page's, reported late on a busy machine: the address is
    // waited for too.)
    ASSERT_EQ(waitForURL(targetID, [&](const std::string& u) { return u == address; }), address);
    ASSERT_NO_FATAL_FAILURE(waitUntilControllerIsIdle());
    // The next pass of the enforcement, under the changed rules.
    onQueue([&](QuillaroControlledChromeController& c) {
        c.setSession(sessionRefusingBlockedTest(mode));
        c.enableBrowserEnforcement();
    });
    EXPECT_EQ(waitForURL(targetID,
                         [&](const std::string& u) { return u == blockedPageURL(address, mode); }),
              blockedPageURL(address, mode));
}

TEST_P(ChromiumLoopholeTest, AFragmentChangeInAChildFrameKeepsThePage) {
    // A srcdoc frame moves to a fragment of its own, then the page to one of its own.
    servePage("/srcdoc-fragment",
              "<p id=marker>outer</p><iframe srcdoc=\"<script>location.hash='inner';"
              "parent.postMessage('moved','*');</script>\"></iframe><script>"
              "addEventListener('message',function(){location.hash='after-frame';});</script>");
    ASSERT_NO_FATAL_FAILURE(startEnforcing(sessionRefusingBlockedTest(mode)));
    auto [targetID, sessionID] = openWatchedTab();
    const std::string page = "http://allowed.test/srcdoc-fragment";
    navigate(sessionID, page);
    const std::string moved = page + "#after-frame";
    EXPECT_EQ(waitForURL(targetID, [&](const std::string& u) { return u == moved; }), moved);
    // Whatever the controller makes of the two fragment changes, it has done by now.
    ASSERT_NO_FATAL_FAILURE(waitUntilControllerIsIdle());
    EXPECT_EQ(observer->targetURL(targetID), moved);
    EXPECT_EQ(observer->evaluateString(sessionID, "document.getElementById('marker').textContent"),
              "outer");
    EXPECT_EQ(observer->evaluateString(sessionID, "frames[0].location.href"), "about:srcdoc#inner");
}

TEST_P(ChromiumLoopholeTest, PagesFetchedAheadOfANavigationAreNeverShown) {
    // An allowed page asks Chrome to fetch one refused page and to render another ahead of a
    // click on their links; a fetched page would be shown without a request interception sees.
    servePage("/speculation",
              "<!doctype html><script type=speculationrules>{"
              "\"prefetch\":[{\"source\":\"list\",\"urls\":[\"http://blocked.test/prefetched\"]}],"
              "\"prerender\":[{\"source\":\"list\",\"urls\":[\"http://blocked.test/prerendered\"]}]"
              "}</script><a id=prefetched href='http://blocked.test/prefetched'>a</a>"
              "<a id=prerendered href='http://blocked.test/prerendered'>b</a>");
    servePage("/prefetched", beaconPage());
    servePage("/prerendered", beaconPage());
    ASSERT_NO_FATAL_FAILURE(startEnforcing(sessionRefusingBlockedTest(mode)));
    auto [targetID, sessionID] = openWatchedTab();
    observer->call("Preload.enable", Json::object(), sessionID);
    for (const std::string link : {"prefetched", "prerendered"}) {
        ASSERT_NO_FATAL_FAILURE(loadSpeculatingPage(
            targetID, sessionID, "http://allowed.test/speculation",
            {"Preload.prefetchStatusUpdated", "Preload.prerenderStatusUpdated"}));
        const std::string address = "http://blocked.test/" + link;
        clickLink(sessionID, link);
        const std::string expected = blockedPageURL(address, mode);
        EXPECT_EQ(waitForURL(targetID, [&](const std::string& u) { return u == expected; }),
                  expected);
    }
    expectNothingRefusedRan();
}

TEST_P(ChromiumLoopholeTest, PreloadingCannotBeSwitchedBackOnDuringTheSession) {
    // The person opens Chrome's settings during the session and, once the page is up, turns
    // "Preload pages" back on (the call its switch makes), then visits a page that has Chrome
    // fetch a refused page ahead of a click on its link.
    servePage("/speculation",
              "<!doctype html><script type=speculationrules>{"
              "\"prefetch\":[{\"source\":\"list\",\"urls\":[\"http://blocked.test/prefetched\"]}]"
              "}</script><a id=prefetched href='http://blocked.test/prefetched'>a</a>");
    servePage("/prefetched", beaconPage());
    ASSERT_NO_FATAL_FAILURE(startEnforcing(sessionRefusingBlockedTest(mode)));
    auto [settingsTarget, settingsSession] = openWatchedTab();
    navigate(settingsSession, "chrome://settings/performance");
    std::string switched;
    pollUntil(
        [&] {
            if (isBlockedPage(observer->targetURL(settingsTarget))) return true;
            try {
                const Json answer = observer->call(
                    "Runtime.evaluate",
                    {{"expression",
                      "document.readyState!=='complete'||typeof chrome!=='object'||"
                      "!chrome.settingsPrivate?'':new Promise(r=>chrome.settingsPrivate.setPref("
                      "'net.network_prediction_options',0,'',ok=>r(String(ok))))"},
                     {"awaitPromise", true},
                     {"returnByValue", true}},
                    settingsSession);
                switched = answer["result"].value("value", "");
            } catch (const std::runtime_error&) {
                // The page went away while it was asked.
            }
            return !switched.empty();
        },
        kDeadline, 20ms);
    EXPECT_EQ(switched, "") << "the settings page stayed long enough to switch preloading on";
    const std::string settingsBlocked =
        waitForURL(settingsTarget, blockedPageFor("chrome://settings/performance"));
    EXPECT_TRUE(blockedPageFor("chrome://settings/performance")(settingsBlocked))
        << settingsBlocked;

    auto [targetID, sessionID] = openWatchedTab();
    observer->call("Preload.enable", Json::object(), sessionID);
    ASSERT_NO_FATAL_FAILURE(loadSpeculatingPage(
        targetID, sessionID, "http://allowed.test/speculation", {"Preload.prefetchStatusUpdated"}));
    clickLink(sessionID, "prefetched");
    const std::string expected = blockedPageURL("http://blocked.test/prefetched", mode);
    EXPECT_EQ(waitForURL(targetID, [&](const std::string& u) { return u == expected; }), expected);
    expectNothingRefusedRan();
}

TEST_P(ChromiumLoopholeTest, ADocumentFetchedAheadNeverRunsUnjudged) {
    // Chrome's preloading is on (switched on before the controller was attached; an extension
    // could do the same): a page has Chrome fetch a refused and an allowed page ahead of a click.
    // The fetch of the refused one reaches its server unseen, but neither document runs before
    // interception has judged it: the refused one ends on the blocked page, the allowed one loads.
    servePage("/speculation",
              "<!doctype html><script type=speculationrules>{\"prefetch\":[{\"source\":"
              "\"list\",\"urls\":[\"http://blocked.test/prefetched\","
              "\"http://allowed.test/ahead\"]}]}</script>"
              "<a id=prefetched href='http://blocked.test/prefetched'>a</a>"
              "<a id=ahead href='http://allowed.test/ahead'>b</a>");
    servePage("/prefetched", beaconPage());
    servePage("/ahead",
              "<!doctype html><p id=marker>ahead</p><script>"
              "document.getElementById('marker').textContent='ran';</script>");
    {
        const std::string settings = observer->createTarget("chrome://settings/");
        const std::string settingsSession = observer->attach(settings);
        std::string switched;
        ASSERT_TRUE(pollUntil(
            [&] {
                const Json answer = observer->call(
                    "Runtime.evaluate",
                    {{"expression",
                      "typeof chrome!=='object'||!chrome.settingsPrivate?'':new Promise(r=>"
                      "chrome.settingsPrivate.setPref('net.network_prediction_options',0,'',"
                      "ok=>r(String(ok))))"},
                     {"awaitPromise", true},
                     {"returnByValue", true}},
                    settingsSession);
                switched = answer["result"].value("value", "");
                return !switched.empty();
            },
            kDeadline, 50ms));
        ASSERT_EQ(switched, "true");
        observer->call("Target.closeTarget", {{"targetId", settings}});
    }
    ASSERT_NO_FATAL_FAILURE(startEnforcing(sessionRefusingBlockedTest(mode)));
    auto [targetID, sessionID] = openWatchedTab();
    observer->call("Preload.enable", Json::object(), sessionID);
    for (const std::string link : {"prefetched", "ahead"}) {
        ASSERT_NO_FATAL_FAILURE(loadSpeculatingPage(targetID, sessionID,
                                                    "http://allowed.test/speculation",
                                                    {"Preload.prefetchStatusUpdated"}));
        clickLink(sessionID, link);
        if (link == "prefetched") {
            const std::string expected = blockedPageURL("http://blocked.test/prefetched", mode);
            EXPECT_EQ(waitForURL(targetID, [&](const std::string& u) { return u == expected; }),
                      expected);
            // The refused document may be refused twice (the guard's reload and the top-frame
            // check each send the tab to the blocked page): the next page loads after both.
            ASSERT_NO_FATAL_FAILURE(waitUntilControllerIsIdle());
        } else {
            EXPECT_EQ(
                waitForURL(targetID,
                           [](const std::string& u) { return u == "http://allowed.test/ahead"; }),
                "http://allowed.test/ahead");
            std::string marker;
            pollUntil(
                [&] {
                    marker = observer->evaluateString(
                        sessionID, "document.getElementById('marker').textContent");
                    return marker == "ran";
                },
                kDeadline, 20ms);
            EXPECT_EQ(marker, "ran");
        }
    }
    EXPECT_FALSE(refusedScriptRan()) << requestLog();
}

INSTANTIATE_TEST_SUITE_P(Modes, ChromiumLoopholeTest, ::testing::Values("allowlist", "blocklist"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quillaro::app::chromiumtest
