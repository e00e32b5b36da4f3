/*
 * Exercises the platform pieces behind update checks and settings links: the curl-based URL
 * session, the XDG opener and the lists of settings pane addresses. CurlUrlSession fetches
 * synchronously with fetch, or with dataTask hands the response to a callback on its GlobalQueue,
 * and UrlSessionLimits cap redirects and body size. XdgUrlOpener asks xdg-mime for the scheme's
 * default handler through a tool runner before it launches anything. launchDetached judges a
 * launch by its exit or by the program still running when the patience ends.
 * openFirstSettingsAddress walks candidate addresses until an opener accepts one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "ClosedPort.hpp"
#include "quillaro/app/SettingsPanes.hpp"
#include "quillaro/app/testing/LocalHttpServer.hpp"
#include "quillaro/platform/GlobalQueue.hpp"
#include "quillaro/platform/UrlOpener.hpp"
#include "quillaro/platform/UrlSession.hpp"
#include "quillaro/support/RecordingToolRunner.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::platform {
namespace {

using app::browsertest::LocalHttpServer;
using namespace std::chrono_literals;

std::string base(const LocalHttpServer& server) {
    return "http://127.0.0.1:" + std::to_string(server.port());
}

// A 404 comes back as an HTTP status, not a transport error, and the 301 is followed through to
// the feed body.
TEST(CurlUrlSessionTest, FetchesBodiesAndStatusesAndFollowsWebRedirects) {
    LocalHttpServer server;
    server.setResponse("/feed.xml", {200, "application/rss+xml", {}, "<rss>feed</rss>"});
    server.setResponse("/gone", {404, "text/plain", {}, "not here"});
    server.setResponse("/moved", {301, "text/plain", {{"Location", "/feed.xml"}}, ""});
    GlobalQueue queue(2);
    CurlUrlSession session(queue);

    auto body = session.fetch(base(server) + "/feed.xml");
    EXPECT_FALSE(body.transportError);
    EXPECT_EQ(body.httpStatus, 200);
    EXPECT_EQ(body.body, "<rss>feed</rss>");

    auto missing = session.fetch(base(server) + "/gone");
    EXPECT_FALSE(missing.transportError);
    EXPECT_EQ(missing.httpStatus, 404);

    auto moved = session.fetch(base(server) + "/moved");
    EXPECT_EQ(moved.httpStatus, 200);
    EXPECT_EQ(moved.body, "<rss>feed</rss>");

    // A data task completes on the session's queue, not on the caller's thread.
    std::promise<std::pair<UrlResponse, std::thread::id>> done;
    session.dataTask(base(server) + "/feed.xml", [&done](UrlResponse response) {
        done.set_value({std::move(response), std::this_thread::get_id()});
    });
    auto [response, thread] = done.get_future().get();
    EXPECT_EQ(response.body, "<rss>feed</rss>");
    EXPECT_NE(thread, std::this_thread::get_id());
    queue.join();
}

TEST(CurlUrlSessionTest, RefusesOtherSchemesLongRedirectChainsAndLargeBodies) {
    LocalHttpServer server;
    // hop0 through hop6 each redirect to the next and hop7 answers, so a fetch starting at hopN
    // follows 7 minus N redirects.
    for (int hop = 0; hop < 7; ++hop) {
        server.setResponse(
            "/hop" + std::to_string(hop),
            {302, "text/plain", {{"Location", "/hop" + std::to_string(hop + 1)}}, ""});
    }
    server.setResponse("/hop7", {200, "text/plain", {}, "end"});
    server.setResponse("/to-file", {302, "text/plain", {{"Location", "file:///etc/passwd"}}, ""});
    server.setResponse("/to-ftp", {302, "text/plain", {{"Location", "ftp://127.0.0.1/feed"}}, ""});
    server.setResponse("/large", {200, "text/plain", {}, std::string(2049, 'x')});
    server.setResponse("/cap", {200, "text/plain", {}, std::string(2048, 'x')});
    GlobalQueue queue(1);
    // With these limits the session follows at most five redirects and accepts bodies up to 2048
    // bytes. hop0's seven redirects therefore fail with an error naming redirects, while hop2's
    // five succeed.
    CurlUrlSession session(queue, UrlSessionLimits{10, 30, 5, 2048});

    auto chain = session.fetch(base(server) + "/hop0");
    ASSERT_TRUE(chain.transportError);
    EXPECT_NE(chain.transportError->find("redirect"), std::string::npos) << *chain.transportError;
    // Five redirects are still followed.
    auto five = session.fetch(base(server) + "/hop2");
    EXPECT_EQ(five.body, "end");

    // Redirects to file or ftp are refused with a non-empty error and no body, and so is a file
    // address fetched directly.
    for (const char* target : {"/to-file", "/to-ftp"}) {
        auto refused = session.fetch(base(server) + target);
        ASSERT_TRUE(refused.transportError) << target;
        EXPECT_FALSE(refused.transportError->empty());
        EXPECT_TRUE(refused.body.empty());
    }
    auto file = session.fetch("file:///etc/hostname");
    EXPECT_TRUE(file.transportError);
    EXPECT_TRUE(file.body.empty());

    // An oversized body is reported by its own flag, not as a transport error, and its bytes are
    // dropped; a body of exactly 2048 bytes comes back whole.
    auto large = session.fetch(base(server) + "/large");
    EXPECT_TRUE(large.bodyTooLarge);
    EXPECT_FALSE(large.transportError);
    EXPECT_TRUE(large.body.empty());
    EXPECT_EQ(session.fetch(base(server) + "/cap").body.size(), 2048u);
}

TEST(CurlUrlSessionTest, AConnectionRefusedIsATransportErrorWithItsText) {
    // ClosedPort gives a loopback port with nothing listening, and the error text must name the
    // host.
    app::test::ClosedPort closed;
    GlobalQueue queue(1);
    CurlUrlSession session(queue);
    auto refused = session.fetch("http://127.0.0.1:" + std::to_string(closed.port()) + "/feed");
    ASSERT_TRUE(refused.transportError);
    EXPECT_NE(refused.transportError->find("127.0.0.1"), std::string::npos)
        << *refused.transportError;
}

TEST(XdgUrlOpenerTest, OpensOnlyAddressesWhoseSchemeHasAHandler) {
    support::RecordingToolRunner runner;
    // The handler query answers with a desktop entry only for https, so only https addresses reach
    // the launcher, and openURL returns the launcher's result. The scheme is lower-cased for the
    // query, but the address is launched as given. Text with no scheme and text starting with a
    // dash never reach xdg-mime. That is why just three queries are recorded: two for https and
    // one for the settings scheme, which has no handler.
    runner.setHandler([](const support::RecordingToolRunner::Call& call) {
        const bool known = call.arguments.back() == "x-scheme-handler/https";
        return support::RecordingToolRunner::success(known ? "browser.desktop\n" : "\n");
    });
    std::vector<std::pair<std::string, std::string>> launched;
    XdgUrlOpener opener(
        runner, [&launched](const std::string& program, const std::string& address) {
            launched.emplace_back(program, address);
            return address != "https://broken.example";  // the handler fails for this one
        });
    EXPECT_TRUE(opener.openURL("HTTPS://example.com/x?y=1"));
    EXPECT_FALSE(opener.openURL("https://broken.example"));
    EXPECT_FALSE(opener.openURL("x-apple.systempreferences:com.apple.preference.security"));
    EXPECT_FALSE(opener.openURL("no scheme here"));
    EXPECT_FALSE(opener.openURL("-x:--help"));

    auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].executable, "/usr/bin/xdg-mime");
    EXPECT_EQ(calls[0].arguments,
              (std::vector<std::string>{"query", "default", "x-scheme-handler/https"}));
    EXPECT_EQ(calls[2].arguments.back(), "x-scheme-handler/x-apple.systempreferences");
    EXPECT_EQ(launched, (std::vector<std::pair<std::string, std::string>>{
                            {"/usr/bin/xdg-open", "HTTPS://example.com/x?y=1"},
                            {"/usr/bin/xdg-open", "https://broken.example"}}));
    // schemeOf lower-cases the scheme and gives the empty string when the text before the colon
    // does not start with a letter.
    EXPECT_EQ(XdgUrlOpener::schemeOf("X-Apple.SystemPreferences:foo"), "x-apple.systempreferences");
    EXPECT_EQ(XdgUrlOpener::schemeOf("1http://x"), "");
}

TEST(XdgUrlOpenerTest, TheLaunchTellsByTheExitAndLeavesAForegroundHandlerRunning) {
    // Stand-ins for xdg-open: each gets the address as its one argument.
    testing::TemporaryDirectory root("quillaro-opener");
    // The waiter notes its pid, then ends when its marker appears (or after 60 s at most).
    const auto waiter = root.write("waiter",
                                   "#!/bin/sh\necho $$ > \"$1.pid\"\ntries=0\n"
                                   "while [ ! -e \"$1\" ] && [ $tries -lt 1200 ]; do\n"
                                   "  sleep 0.05; tries=$((tries + 1))\ndone\n");
    // permissions with owner_all replaces the whole mode, which makes the script executable by its
    // owner.
    std::filesystem::permissions(waiter, std::filesystem::perms::owner_all);
    // launchDetached is true when the program exits 0 within the patience, false on another exit
    // status or when the program cannot start, and true when it is still running as the patience
    // ends.
    EXPECT_TRUE(XdgUrlOpener::launchDetached("/bin/true", "https://example.com", 60s));
    EXPECT_FALSE(XdgUrlOpener::launchDetached("/bin/false", "https://example.com", 60s));
    EXPECT_FALSE(XdgUrlOpener::launchDetached((root / "missing").string(), "x", 60s));
    // Still running once the patience is over: opened; it ends when its marker appears.
    const auto marker = root / "marker";
    // A 50 ms patience ends long before the waiter does, since it polls up to 1200 times at 0.05
    // s, about 60 s, so the launch counts as opened.
    EXPECT_TRUE(XdgUrlOpener::launchDetached(waiter.string(), marker.string(), 50ms));
    // Its pid, once it has noted it (it cannot have ended before it sees the marker).
    std::string pid;
    // Up to 400 tries of 50 ms, about 20 s, for the pid file; the trailing newline from echo is
    // dropped.
    for (int tries = 0; tries < 400 && pid.empty(); ++tries) {
        if (std::filesystem::exists(root / "marker.pid")) {
            pid = testing::readFile(root / "marker.pid");
            if (pid.ends_with('\n')) pid.pop_back();
        }
        if (pid.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(pid.empty());
    // Creating the marker lets the waiter's loop end.
    root.write("marker", "");
    // The folder goes only after the waiter has ended (a zombie counts as ended: the opener's
    // own thread reaps it).
    const auto ended = [&] {
        // The state letter sits two characters past the last closing parenthesis, because the
        // command name before it may itself hold parentheses. Text too short to reach it counts as
        // ended.
        const std::string stat = testing::readFile("/proc/" + pid + "/stat");
        const auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
    };
    for (int tries = 0; tries < 400 && !ended(); ++tries) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(ended());
}

TEST(SettingsPanesTest, TriesThePaneAddressesInOrderUntilOneOpens) {
    const auto appManagement = app::appManagementSettingsAddresses();
    ASSERT_EQ(appManagement.size(), 3u);
    EXPECT_EQ(appManagement[0],
              "x-apple.systempreferences:com.apple.preference.security?Privacy_AppManagement");
    EXPECT_EQ(appManagement[1],
              "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_"
              "AppManagement");
    EXPECT_EQ(appManagement[2], "x-apple.systempreferences:com.apple.preference.security?Privacy");

    // This opener accepts only the addresses it was built with and records every request. It
    // therefore refuses the first pane, accepts the second and never sees the third. With no
    // accepted address all three are tried and false comes back.
    RecordingUrlOpener opener({appManagement[1], appManagement[2]});
    EXPECT_TRUE(app::openFirstSettingsAddress(opener, appManagement));
    EXPECT_EQ(opener.requested(), (std::vector<std::string>{appManagement[0], appManagement[1]}));

    RecordingUrlOpener none;
    EXPECT_FALSE(app::openFirstSettingsAddress(none, appManagement));
    EXPECT_EQ(none.requested(), appManagement);
    // Text that does not form an address is skipped without asking.
    RecordingUrlOpener skipping({"b:c"});
    EXPECT_TRUE(app::openFirstSettingsAddress(skipping, {"", "a b:c", "b:c"}));
    EXPECT_EQ(skipping.requested(), (std::vector<std::string>{"b:c"}));
}

TEST(SettingsPanesTest, TheNotificationsPaneNamesTheApplicationEncodedForAQuery) {
    // An empty identifier falls back to the program's own bundle identifier, and only the first
    // address carries it. Space, #, % and bytes outside ASCII are percent-encoded byte by byte in
    // upper-case hex. Unreserved characters, the sub-delimiters, colon, at, slash and question
    // mark pass through.
    EXPECT_EQ(
        app::notificationSettingsAddresses(""),
        (std::vector<std::string>{
            "x-apple.systempreferences:com.apple.preference.notifications?id=at.vorn.quillaro",
            "x-apple.systempreferences:com.apple.Notifications-Settings.extension",
            "x-apple.systempreferences:com.apple.preference.notifications"}));
    EXPECT_EQ(
        app::notificationSettingsAddresses("a b#c%d\xc3\xa9")[0],
        "x-apple.systempreferences:com.apple.preference.notifications?id=a%20b%23c%25d%C3%A9");
    EXPECT_EQ(app::percentEncodedForQuery("-._~!$&'()*+,;=:@/?"), "-._~!$&'()*+,;=:@/?");
}

}  // namespace
}  // namespace quillaro::platform
