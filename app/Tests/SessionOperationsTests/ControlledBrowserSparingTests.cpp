// The controlled Chromium under its own lock, with the real helper daemon (root, enforcing) and
// the installed Quillaro run as an ordinary user: a website session's browser-blocking list holds
// Chromium's own program, so the daemon stops every Chromium of the person's but the controlled
// one and what it starts. Tabs of many distinct sites are opened and closed (each new site is a
// new renderer process, forked by Chromium's zygote), before and after Chromium's program joins
// the session's applications; then renderers crash through Chromium's crash path (its crash
// handler reports each), and tabs are opened and closed at once: the daemon stops nothing and the
// controlled browser stays the same process. What the daemon stopped, it names in its log with the
// command line as it read it.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "InstalledProgramFixture.hpp"
#include "quillaro/app/testing/DevToolsObserver.hpp"
#include "quillaro/app/testing/LocalHttpServer.hpp"

namespace quillaro::app::installed {
namespace {

using browsertest::DevToolsObserver;
using browsertest::LocalHttpServer;

// The value of the argument of `process` that starts with `prefix`, or "".
std::string argumentValue(const platform::ProcessInfo& process, const std::string& prefix) {
    for (const auto& argument : process.arguments) {
        if (argument.rfind(prefix, 0) == 0) return argument.substr(prefix.size());
    }
    return "";
}

// The lines of the daemon's log that name a process it stopped.
std::string stopsIn(const std::string& log) {
    std::istringstream lines(log);
    std::string line, stops;
    while (std::getline(lines, line)) {
        if (line.rfind("Stopping process ", 0) == 0 || line.rfind("Killing process ", 0) == 0) {
            stops += line.substr(0, 600) + "\n";
        }
    }
    return stops;
}

class ControlledBrowserSparingTest : public InstalledProgramTest {
  protected:
    // The controlled browser: the person's Chromium whose parent is `program`.
    std::optional<platform::ProcessInfo> controlledBrowser(pid_t program) const {
        const fs::path chromium = fs::canonical(kChromiumProgram);
        for (const auto& process : platform::listProcesses()) {
            if (process.parentPid == program && process.executablePath == chromium) return process;
        }
        return std::nullopt;
    }

    // Chromium's crash handlers of the person's.
    std::vector<pid_t> crashHandlers() const {
        std::vector<pid_t> found;
        for (const auto& process : platform::listProcesses()) {
            if (process.executablePath.filename() == "chrome_crashpad_handler" &&
                userOf(process.pid) == kPerson) {
                found.push_back(process.pid);
            }
        }
        return found;
    }

    // The person's Chromium processes, a line each with their state, for a failure's message.
    std::string chromiumProcesses() const {
        std::string lines;
        for (const auto& process : platform::listProcesses()) {
            if (process.executablePath.parent_path() !=
                fs::canonical(kChromiumProgram).parent_path()) {
                continue;
            }
            const std::string stat =
                testing::readFile("/proc/" + std::to_string(process.pid) + "/stat");
            const auto close = stat.rfind(')');
            lines += std::to_string(process.pid) + " (parent " + std::to_string(process.parentPid) +
                     ", state " +
                     (close == std::string::npos ? std::string("?") : stat.substr(close + 2, 1)) +
                     ") " + process.executablePath.filename().string() + " " +
                     platform::joinedCommandLine(process.arguments).substr(0, 160) + "\n";
        }
        return lines;
    }

    // A DevTools connection of the test's own to the browser on `profile` (its test-only port).
    std::unique_ptr<DevToolsObserver> observe(const fs::path& profile) const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            std::ifstream file(profile / "DevToolsActivePort");
            std::string port, path;
            if (std::getline(file, port) && std::getline(file, path) && !path.empty()) {
                return std::make_unique<DevToolsObserver>("ws://127.0.0.1:" + port + path);
            }
            if (std::chrono::steady_clock::now() > deadline) return nullptr;
            std::this_thread::sleep_for(100ms);
        }
    }

    // A new tab on `host`, once its page has loaded; "" (a failure) when it never does.
    static std::string openLoaded(DevToolsObserver& observer, LocalHttpServer& server,
                                  const std::string& host) {
        const std::string target =
            observer.createTarget("http://" + host + ":" + std::to_string(server.port()) + "/page");
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (observer.targetURL(target).find(host) == std::string::npos ||
               !server.sawHost(host)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << host << " never loaded";
                return "";
            }
            std::this_thread::sleep_for(50ms);
        }
        return target;
    }

    // Opens a tab on each of `count` sites never visited before, one after another, each once
    // its page has loaded; every other tab is closed once the next one is open.
    void browseSites(DevToolsObserver& observer, LocalHttpServer& server, const std::string& round,
                     int count) {
        std::string previous;
        for (int index = 0; index < count; ++index) {
            const std::string target = openLoaded(
                observer, server, round + "-site" + std::to_string(index) + ".localhost");
            if (target.empty()) return;
            if (!previous.empty() && index % 2 == 1) {
                observer.call("Target.closeTarget", {{"targetId", previous}});
            }
            previous = target;
        }
    }

    // Crashes the renderers of `count` tabs through Chromium's own crash path (its crash handler
    // writes a report of each), one after another, each once Chrome has said it crashed.
    void crashRenderers(DevToolsObserver& observer, LocalHttpServer& server, int count) {
        for (int index = 0; index < count; ++index) {
            const std::string host = "crash" + std::to_string(index) + ".localhost";
            const std::string target = openLoaded(observer, server, host);
            if (target.empty()) return;
            const std::string session = observer.attach(target);
            observer.call("Inspector.enable", Json::object(), session);
            const std::size_t from = observer.eventCount();
            // Chrome does not always act on the first request (seen on a heavily loaded
            // machine): it is sent again until the renderer has crashed.
            int sent = 0;
            bool crashed = false;
            while (!crashed && sent < 6) {
                observer.send("Page.crash", Json::object(), session);
                ++sent;
                crashed =
                    observer
                        .waitForEvent(
                            from,
                            [&](const Json& message) {
                                return message.value("method", "") == "Inspector.targetCrashed" &&
                                       message.value("sessionId", "") == session;
                            },
                            10s)
                        .has_value();
            }
            EXPECT_TRUE(crashed) << "the renderer of " << host << " did not crash after " << sent
                                 << " requests; the person's Chromium:\n"
                                 << chromiumProcesses() << "the daemon said:\n"
                                 << testing::readFile(base_ / "daemon.log");
            observer.call("Target.closeTarget", {{"targetId", target}});
        }
    }

    // Opens `count` tabs and closes each at once, before it has loaded anything.
    void openAndCloseAtOnce(DevToolsObserver& observer, LocalHttpServer& server, int count) {
        for (int index = 0; index < count; ++index) {
            const std::string target =
                observer.createTarget("http://brief" + std::to_string(index) +
                                      ".localhost:" + std::to_string(server.port()) + "/page");
            observer.call("Target.closeTarget", {{"targetId", target}});
        }
    }

    std::string stopped() const { return stopsIn(testing::readFile(base_ / "daemon.log")); }
    std::string events() const { return testing::readFile(paths_.blockedAppEventsPath); }
};

TEST_F(ControlledBrowserSparingTest, TabsOfManySitesStopNothingOfTheControlledBrowser) {
    ASSERT_EQ(install(), 0) << testing::readFile(base_ / "install.log");
    // One application of the person's beside the website, so the session has both.
    const fs::path sleeper = base_ / "usr/local/lib/sleeper";
    fs::copy_file("/bin/sleep", sleeper);
    RunningProgram& installed =
        run(base_ / "usr/local/bin/Quillaro", {{"QUILLARO_TEST_DEVTOOLS_PORT", "0"}});
    const Json started = installed.call(
        "startSession",
        Json::array(
            {{{"durationMinutes", 10},
              {"websiteMode", "blocklist"},
              {"apps",
               {{{"id", "org.example.Sleeper"},
                 {"bundleIdentifier", "org.example.Sleeper"},
                 {"name", "Sleeper"},
                 {"path", sleeper.string()},
                 {"isRunning", false}}}},
              {"websites",
               {{{"id", "w1"}, {"domain", "news.localhost"}, {"includeSubdomains", true}}}}}}));
    ASSERT_TRUE(started.contains("resolve"))
        << started.dump() << testing::readFile(base_ / "daemon.log");
    Json chromium;
    for (const auto& entry : started["resolve"]["browserBlockingApps"]) {
        if (entry.value("path", "") == fs::canonical(kChromiumProgram).string()) chromium = entry;
    }
    ASSERT_TRUE(chromium.is_object())
        << "Chromium's program is no browser of the session: " << started["resolve"].dump();

    const auto browser = controlledBrowser(installed.pid());
    ASSERT_TRUE(browser.has_value()) << "no controlled browser below " << installed.pid();
    // Chromium's crash handler, which the browser started (it detaches itself), runs on too.
    const std::vector<pid_t> handlers = crashHandlers();
    EXPECT_FALSE(handlers.empty()) << "the controlled browser started no crash handler";
    const fs::path profile = argumentValue(*browser, "--user-data-dir=");
    const auto observer = observe(profile);
    ASSERT_NE(observer, nullptr) << "no DevTools port in " << profile;
    LocalHttpServer server;

    browseSites(*observer, server, "first", 15);
    // Chromium's program among the session's applications as well.
    const Json updated =
        installed.call("updateActiveSession", Json::array({{{"apps", Json::array({chromium})}}}));
    ASSERT_TRUE(updated.contains("resolve")) << updated.dump();
    browseSites(*observer, server, "second", 15);
    crashRenderers(*observer, server, 5);
    openAndCloseAtOnce(*observer, server, 20);
    std::this_thread::sleep_for(2s);  // the daemon's passes after the last tab

    EXPECT_EQ(stopped(), "") << "the daemon stopped these";
    EXPECT_EQ(events(), "") << "the daemon logged stops";
    EXPECT_EQ(crashHandlers(), handlers) << "a crash handler was stopped";
    const auto now = controlledBrowser(installed.pid());
    ASSERT_TRUE(now.has_value()) << "the controlled browser is gone";
    EXPECT_EQ(now->pid, browser->pid) << "the controlled browser was started again";
    const Json status = installed.call("getBlockerStatus");
    EXPECT_EQ(status["resolve"]["controlledBrowser"]["phase"], "active") << status.dump();
}

}  // namespace
}  // namespace quillaro::app::installed
