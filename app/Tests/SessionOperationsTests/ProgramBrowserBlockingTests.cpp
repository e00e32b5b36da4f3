// The browsers a session stops, through the real Quillaro program: the helper daemon installed
// into a temporary root (dry run: it stops nothing itself, so what dies here the program's own
// monitor stopped), a temporary desktop-entry tree holding Chromium's entry and a stand-in
// browser, and Chromium itself. The program, the daemon and every process they must stop run
// as an unprivileged user id of this test's own, so nothing else on the machine can be touched.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ProcessOwner.hpp"
#include "quillaro/platform/AppPaths.hpp"
#include "quillaro/platform/ProcessTable.hpp"
#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/ProgramCalls.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kChromiumEntry = "/usr/share/applications/chromium.desktop";

using testing::userOf;

// A temporary root with the helper installed and its daemon running, a desktop-entry tree, and
// the Quillaro program over them; all of it, and all it starts, as the user id `user`.
class BrowserBlockingProgram {
  public:
    BrowserBlockingProgram() {
        base_ = fs::canonical(root_.path());
        paths_ = platform::AppPaths::rootedAt(base_);
        // The helper: installed and bundled copies of the built one, its property lists.
        for (const fs::path& copy : {paths_.installedHelperPath, paths_.bundledHelperPath()}) {
            fs::create_directories(copy.parent_path());
            fs::copy_file(QUILLARO_HELPER_EXECUTABLE, copy);
            ::chmod(copy.c_str(), 0755);
        }
        for (const fs::path& list :
             {paths_.installedLaunchDaemonPath, paths_.bundledLaunchDaemonPath()}) {
            fs::create_directories(list.parent_path());
            std::ofstream(list) << "<plist/>\n";
        }
        fs::create_directories(base_ / "state");
        std::ofstream(base_ / "hosts") << "127.0.0.1 localhost\n";
        // The desktop entries: Chromium's own, a stand-in browser (a copied program), and an
        // ordinary application.
        standIn_ = copyProgram("/bin/sleep", base_ / "bin/standin-browser");
        sleeper_ = copyProgram("/bin/sleep", base_ / "bin/sleeper");
        fs::create_directories(base_ / "sys/applications");
        fs::copy_file(kChromiumEntry, base_ / "sys/applications/chromium.desktop");
        std::ofstream(base_ / "sys/applications/org.example.StandIn.desktop")
            << "[Desktop Entry]\nType=Application\nName=Stand-in Browser\nExec="
            << standIn_.string()
            << " %u\nMimeType=text/html;x-scheme-handler/https;\nCategories=Network;\n";
        std::ofstream(base_ / "sys/applications/org.example.Sleeper.desktop")
            << "[Desktop Entry]\nType=Application\nName=Sleeper\nExec=" << sleeper_.string()
            << "\n";
        fs::create_directories(base_ / "data");
        fs::create_directories(base_ / "home");
        // Everything belongs to the test's user.
        for (const auto& entry : fs::recursive_directory_iterator(base_)) {
            [[maybe_unused]] int ignored = ::lchown(entry.path().c_str(), user_, user_);
        }
        [[maybe_unused]] int ignored = ::chown(base_.c_str(), user_, user_);
        ::chmod(base_.c_str(), 0755);

        testing::ChildProcess::Options daemon;
        daemon.inheritEnvironment = false;
        daemon.passSanitizerOptions = true;
        daemon.setVariables = helperEnvironment();
        daemon.ownProcessGroup = true;
        daemon_.emplace(asUser({paths_.installedHelperPath.string(), "watch"}), daemon);

        testing::ChildProcess::Options program;
        program.inheritEnvironment = false;
        program.passSanitizerOptions = true;
        program.setVariables = helperEnvironment();
        program.setVariables["HOME"] = (base_ / "home").string();
        program.setVariables["XDG_DATA_HOME"] = (base_ / "data").string();
        program.setVariables["XDG_DATA_DIRS"] = (base_ / "sys").string();
        program.setVariables["PATH"] = "/usr/bin:/bin";
        program.setVariables["QUILLARO_CHROME_EXECUTABLE"] = kChromium;
        program.standardInput = testing::ChildProcess::Stream::pipe();
        program.standardOutput = testing::ChildProcess::Stream::pipe();
        program.standardError = base_ / "quillaro.log";
        program.ownProcessGroup = true;
        program_.emplace(asUser({QUILLARO_PROGRAM_EXECUTABLE, "--root", base_.string()}), program);
        calls_.emplace(*program_);
    }

    ~BrowserBlockingProgram() {
        calls_.reset();
        program_.reset();
        daemon_.reset();
        // What the program started (its Chromium leads a session of its own) runs as the test's
        // user too: stop every process of that user.
        for (int round = 0; round < 100; ++round) {
            bool any = false;
            for (pid_t pid : platform::listProcessIdentifiers()) {
                if (userOf(pid) != user_) continue;
                any = true;
                ::kill(pid, SIGKILL);
            }
            if (!any) break;
            std::this_thread::sleep_for(50ms);
        }
    }

    // `command` run as the test's user.
    std::vector<std::string> asUser(std::vector<std::string> command) const {
        std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_),
                                         "--regid=" + std::to_string(user_), "--clear-groups"};
        full.insert(full.end(), command.begin(), command.end());
        return full;
    }
    testing::ChildProcess::Options quiet() const {
        testing::ChildProcess::Options options;
        options.setVariables["HOME"] = (base_ / "home").string();
        options.ownProcessGroup = true;
        return options;
    }

    // Sends one call and returns the line that settles it.
    Json call(const std::string& method, Json arguments = Json::array()) {
        return calls_->call(++nextId_, method, std::move(arguments), 90s);
    }

    // Waits until the helper's daemon answers (its readiness file is written).
    bool helperReady() const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(paths_.helperProtocolPath)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    const fs::path& base() const { return base_; }
    const fs::path& standIn() const { return standIn_; }
    const fs::path& sleeper() const { return sleeper_; }

  private:
    std::map<std::string, std::string> helperEnvironment() const {
        return {{"QUILLARO_STATE_DIR", (base_ / "state").string()},
                {"QUILLARO_COMMAND_DIR", paths_.commandDirectory.string()},
                {"QUILLARO_HOSTS_PATH", (base_ / "hosts").string()},
                {"QUILLARO_PF_CONF_PATH", (base_ / "pf.conf").string()},
                {"QUILLARO_PF_ANCHOR_PATH", (base_ / "pf.anchor").string()},
                {"QUILLARO_PF_TOKEN_PATH", (base_ / "pf.token").string()},
                {"QUILLARO_RESOLVER_DIR", (base_ / "resolver").string()},
                {"QUILLARO_DRY_RUN", "1"}};
    }
    static fs::path copyProgram(const fs::path& from, const fs::path& to) {
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to);
        ::chmod(to.c_str(), 0755);
        return to;
    }

    // A user id of this test process alone, so that the program it runs can signal nothing but
    // what this test started: no other test process can have it (a running process's pid is
    // unique), and nothing else on Linux runs as it (a range it hands out to nobody, above
    // systemd's container ranges and below its foreign range). It lies below the demo's own user
    // id, which is where the demo's helper and program begin to stop processes.
    uid_t user_ = 0x70000000u + static_cast<uid_t>(::getpid());
    testing::TemporaryDirectory root_{"quillaro-program-browsers"};
    fs::path base_;
    platform::AppPaths paths_;
    fs::path standIn_;
    fs::path sleeper_;
    std::optional<testing::ChildProcess> daemon_;
    std::optional<testing::ChildProcess> program_;
    std::optional<testing::ProgramCalls> calls_;
    int nextId_ = 0;
};

bool canRun() { return ::geteuid() == 0 && fs::exists(kChromium) && fs::exists(kChromiumEntry); }

// The ids of the session's `browserBlockingApps`, with their paths.
std::map<std::string, std::string> browsersOf(const Json& session) {
    std::map<std::string, std::string> browsers;
    for (const auto& entry : session.value("browserBlockingApps", Json::array())) {
        browsers[entry.value("id", "")] = entry.value("path", "");
    }
    return browsers;
}

TEST(ProgramBrowserBlockingTest, AWebsiteSessionStopsEveryOtherBrowserAndSparesItsOwn) {
    if (!canRun()) GTEST_SKIP() << "needs root, " << kChromium << " and its desktop entry";
    BrowserBlockingProgram program;
    ASSERT_TRUE(program.helperReady());
    const Json started = program.call(
        "startSession",
        Json::array(
            {{{"durationMinutes", 5},
              {"websiteMode", "blocklist"},
              {"websites",
               {{{"id", "w1"}, {"domain", "news.localhost"}, {"includeSubdomains", true}}}}}}));
    ASSERT_TRUE(started.contains("resolve")) << started.dump();
    const auto browsers = browsersOf(started["resolve"]);
    EXPECT_EQ(browsers.size(), 2u) << started["resolve"]["browserBlockingApps"].dump();
    EXPECT_EQ(browsers.count("chromium"), 1u);
    EXPECT_EQ(browsers.count("chromium") ? browsers.at("chromium") : "",
              fs::canonical("/usr/lib/chromium/chromium").string());
    EXPECT_EQ(browsers.count("org.example.StandIn") ? browsers.at("org.example.StandIn") : "",
              program.standIn().string());

    // The stand-in browser and a Chromium on another profile, started by the ordinary user.
    testing::ChildProcess standIn(program.asUser({program.standIn().string(), "3600"}),
                                  program.quiet());
    testing::ChildProcess otherChromium(
        program.asUser({kChromium, "--headless=new", "--no-first-run", "--disable-gpu",
                        "--user-data-dir=" + (program.base() / "other-profile").string(),
                        "about:blank"}),
        program.quiet());
    // (A generous bound: under the sanitizers and a full parallel test run, the start through
    // setpriv alone can take seconds; the benchmarks measure the kill time.)
    EXPECT_TRUE(standIn.waitForExit(10s)) << "the stand-in browser still runs";
    // Chromium starts through Debian's launcher script, which runs for a while on a busy machine
    // before it becomes Chromium: the time counts from then.
    const fs::path browserProgram = fs::canonical("/usr/lib/chromium/chromium");
    const auto startedAt = std::chrono::steady_clock::now();
    while (otherChromium.isRunning() &&
           platform::readExecutablePath(otherChromium.pid()) != browserProgram &&
           std::chrono::steady_clock::now() - startedAt < 30s) {
        std::this_thread::sleep_for(5ms);
    }
    // Chromium's own shutdown after the signal takes seconds on a loaded machine (the suite runs
    // with the sanitizers and other Chromium tests in parallel): the bound is generous.
    EXPECT_TRUE(otherChromium.waitForExit(10s)) << "the Chromium on another profile still runs";

    // The controlled Chromium was spared all along and still enforces.
    const Json status = program.call("getBlockerStatus");
    EXPECT_EQ(status["resolve"]["controlledBrowser"]["phase"], "active") << status.dump();
}

TEST(ProgramBrowserBlockingTest, ASessionWithOnlyApplicationsStopsTheBrowsersToo) {
    if (!canRun()) GTEST_SKIP() << "needs root, " << kChromium << " and its desktop entry";
    BrowserBlockingProgram program;
    ASSERT_TRUE(program.helperReady());
    const Json started =
        program.call("startSession", Json::array({{{"durationMinutes", 5},
                                                   {"apps",
                                                    {{{"id", "org.example.Sleeper"},
                                                      {"bundleIdentifier", "org.example.Sleeper"},
                                                      {"name", "Sleeper"},
                                                      {"path", program.sleeper().string()},
                                                      {"isRunning", false}}}}}}));
    ASSERT_TRUE(started.contains("resolve")) << started.dump();
    const auto browsers = browsersOf(started["resolve"]);
    EXPECT_EQ(browsers.count("chromium"), 1u);
    EXPECT_EQ(browsers.count("org.example.StandIn"), 1u);
    testing::ChildProcess standIn(program.asUser({program.standIn().string(), "3600"}),
                                  program.quiet());
    testing::ChildProcess sleeper(program.asUser({program.sleeper().string(), "3600"}),
                                  program.quiet());
    EXPECT_TRUE(standIn.waitForExit(10s)) << "the stand-in browser still runs";
    EXPECT_TRUE(sleeper.waitForExit(10s)) << "the blocked application still runs";
}

TEST(ProgramBrowserBlockingTest, ASessionWithoutTargetsStopsNoBrowser) {
    if (!canRun()) GTEST_SKIP() << "needs root, " << kChromium << " and its desktop entry";
    BrowserBlockingProgram program;
    const Json started = program.call("startSession", Json::array({{{"durationMinutes", 5}}}));
    ASSERT_TRUE(started.contains("resolve")) << started.dump();
    EXPECT_FALSE(started["resolve"].contains("browserBlockingApps"));
    testing::ChildProcess standIn(program.asUser({program.standIn().string(), "3600"}),
                                  program.quiet());
    EXPECT_FALSE(standIn.waitForExit(2500ms)) << "the stand-in browser was stopped";
    EXPECT_EQ(program.call("getActiveSession")["resolve"]["id"], started["resolve"]["id"]);
}

}  // namespace
}  // namespace quillaro::app
