// Quillaro installed for daily use with scripts/install into a temporary root, then run as an
// ordinary user: the installed program runs a website session whose controlled Chromium the real
// helper daemon (root, enforcing, named the installed program as its controller by the install)
// spares, while a copy of the program that the user owns is refused such a session up front,
// without a browser started and without a lock applied.
//
// The ordinary user is Debian's "mail" account (user id 8, on every installation), made an
// ordinary user for this daemon by its first ordinary user id and put at the console by a seat
// state file of the test's own. The daemon stops only the processes of the session's owner that
// run the session's browsers (Chromium, from a desktop-entry tree of the test's own); every
// process the test starts, the detached daemon included, is found by its paths below the
// temporary root and stopped by the test.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProcessOwner.hpp"
#include "quillaro/app/SessionMethods.hpp"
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
constexpr const char* kChromiumProgram = "/usr/lib/chromium/chromium";
constexpr const char* kChromiumEntry = "/usr/share/applications/chromium.desktop";
constexpr uid_t kPerson = 8;

using testing::userOf;

bool mentions(const platform::ProcessInfo& process, const std::string& text) {
    for (const auto& argument : process.arguments) {
        if (argument.find(text) != std::string::npos) return true;
    }
    return false;
}

// A running Quillaro program answering calls on its standard streams.
class RunningProgram {
  public:
    RunningProgram(std::vector<std::string> command, testing::ChildProcess::Options options)
        : process_(std::move(command), std::move(options)) {}

    // Sends one call and returns the line that settles it.
    Json call(const std::string& method, Json arguments = Json::array()) {
        return calls_.call(++nextId_, method, std::move(arguments), 90s);
    }

    pid_t pid() const { return process_.pid(); }

  private:
    testing::ChildProcess process_;
    testing::ProgramCalls calls_{process_};
    int nextId_ = 0;
};

class InstalledProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0 || !fs::exists(kChromium) || !fs::exists(kChromiumEntry) ||
            ::access("/usr/bin/setpriv", X_OK) != 0 || ::getpwuid(kPerson) == nullptr) {
            GTEST_SKIP() << "needs root, setpriv, the account with user id 8, " << kChromium
                         << " and its desktop entry";
        }
        base_ = fs::canonical(root_.path());
        ::chmod(base_.c_str(), 0755);
        paths_ = platform::AppPaths::rootedAt(base_);
        // What the daemon writes, and who sits at the console (files of root's).
        fs::create_directories(base_ / "state");
        std::ofstream(base_ / "hosts") << "127.0.0.1 localhost\n";
        std::ofstream(base_ / "console") << "";
        std::ofstream(base_ / "seat0") << "ACTIVE=c1\nACTIVE_UID=" << kPerson << "\n";
        // The person's folders and the installed web browsers they see: Chromium's entry.
        for (const char* folder : {"home", "config", "data", "sys/applications"}) {
            fs::create_directories(base_ / folder);
        }
        fs::copy_file(kChromiumEntry, base_ / "sys/applications/chromium.desktop");
        for (const char* folder : {"home", "config", "data"}) {
            ASSERT_EQ(::chown((base_ / folder).c_str(), kPerson, kPerson), 0);
        }
    }

    void TearDown() override {
        if (base_.empty()) return;
        // The programs first, then the daemon the install started and every browser: each is
        // found by a path below this test's root, so nothing else is touched.
        programs_.clear();
        const std::string daemon = paths_.installedHelperPath.string();
        for (int round = 0; round < 200; ++round) {
            bool any = false;
            for (const auto& process : platform::listProcesses()) {
                const bool ours =
                    (process.arguments.size() == 2 && process.arguments[0] == daemon &&
                     process.arguments[1] == "watch") ||
                    mentions(process, base_.string());
                if (!ours || process.pid == ::getpid()) continue;
                any = true;
                ::kill(process.pid, round < 20 ? SIGTERM : SIGKILL);
            }
            if (!any) break;
            std::this_thread::sleep_for(50ms);
        }
    }

    std::map<std::string, std::string> daemonSettings() const {
        return {{"QUILLARO_STATE_DIR", (base_ / "state").string()},
                {"QUILLARO_HOSTS_PATH", (base_ / "hosts").string()},
                {"QUILLARO_PF_CONF_PATH", (base_ / "pf.conf").string()},
                {"QUILLARO_PF_ANCHOR_PATH", (base_ / "pf.anchor").string()},
                {"QUILLARO_PF_TOKEN_PATH", (base_ / "pf.token").string()},
                {"QUILLARO_RESOLVER_DIR", (base_ / "resolver").string()},
                {"QUILLARO_CONSOLE_DEVICE", (base_ / "console").string()},
                {"QUILLARO_SEAT_STATE", (base_ / "seat0").string()},
                {"QUILLARO_FIRST_ORDINARY_UID", std::to_string(kPerson)}};
    }

    // scripts/install of this build into the temporary root; its exit status.
    int install() {
        std::vector<std::string> command = {
            std::string(QUILLARO_SOURCE_DIRECTORY) + "/scripts/install",
            "--build-dir",
            QUILLARO_BUILD_DIRECTORY,
            "--root",
            base_.string(),
            "--",
            "--daemon-log",
            (base_ / "daemon.log").string()};
        for (const auto& [name, value] : daemonSettings()) {
            command.push_back("--daemon-env");
            command.push_back(name + "=" + value);
        }
        testing::ChildProcess::Options options;
        options.standardOutput = base_ / "install.log";
        options.standardError = base_ / "install.log";
        testing::ChildProcess installer(command, options);
        const auto status = installer.waitForExit(300s);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    // `program` run with --root as the person, with `environment` added to its own.
    RunningProgram& run(const fs::path& program,
                        const std::map<std::string, std::string>& environment = {}) {
        testing::ChildProcess::Options options;
        options.inheritEnvironment = false;
        options.passSanitizerOptions = true;
        options.setVariables = daemonSettings();
        options.setVariables.insert(environment.begin(), environment.end());
        options.setVariables["QUILLARO_COMMAND_DIR"] = paths_.commandDirectory.string();
        options.setVariables["HOME"] = (base_ / "home").string();
        options.setVariables["XDG_DATA_HOME"] = (base_ / "data").string();
        options.setVariables["XDG_DATA_DIRS"] = (base_ / "sys").string();
        options.setVariables["PATH"] = "/usr/bin:/bin";
        options.setVariables["QUILLARO_CHROME_EXECUTABLE"] = kChromium;
        options.standardInput = testing::ChildProcess::Stream::pipe();
        options.standardOutput = testing::ChildProcess::Stream::pipe();
        options.standardError = base_ / ("quillaro-" + std::to_string(programs_.size()) + ".log");
        options.ownProcessGroup = true;
        programs_.push_back(std::make_unique<RunningProgram>(
            std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + std::to_string(kPerson),
                                     "--regid=" + std::to_string(kPerson), "--clear-groups",
                                     program.string(), "--root", base_.string()},
            options));
        return *programs_.back();
    }

    // The person's Chromium processes on a profile below this test's root.
    std::vector<pid_t> personsChromium() const {
        std::vector<pid_t> found;
        const fs::path chromium = fs::canonical(kChromiumProgram);
        for (const auto& process : platform::listProcesses()) {
            if (process.executablePath == chromium && userOf(process.pid) == kPerson &&
                mentions(process, base_.string())) {
                found.push_back(process.pid);
            }
        }
        return found;
    }

    static Json websiteSession() {
        return Json::array(
            {{{"durationMinutes", 5},
              {"websiteMode", "blocklist"},
              {"websites",
               {{{"id", "w1"}, {"domain", "news.localhost"}, {"includeSubdomains", true}}}}}});
    }

    quillaro::testing::TemporaryDirectory root_{"quillaro-installed-program"};
    fs::path base_;
    platform::AppPaths paths_;
    std::vector<std::unique_ptr<RunningProgram>> programs_;
};

std::string readAll(const fs::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST_F(InstalledProgramTest, TheInstalledProgramEnforcesWebsitesAndAUsersCopyIsToldToInstall) {
    ASSERT_EQ(install(), 0) << readAll(base_ / "install.log");
    const fs::path bundle = base_ / "usr/local/lib/quillaro";
    const fs::path program = bundle / "Quillaro";
    // Root's, writable by root alone, with its resources beside it; the daemon was told of it.
    for (const fs::path& file :
         {program, bundle / "Info.plist",
          bundle / "Resources/QuillaroHelper/at.vorn.quillaro.helper",
          bundle / "Resources/QuillaroHelper/at.vorn.quillaro.helper.plist",
          bundle / "scripts/install-helper.sh", base_ / "usr/local/bin/QuillaroHelper", bundle,
          base_ / "usr/local/bin"}) {
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_uid, 0u) << file;
        EXPECT_EQ(info.st_mode & (S_IWGRP | S_IWOTH), 0u) << file;
    }
    EXPECT_EQ(fs::canonical(base_ / "usr/local/bin/Quillaro"), program);
    EXPECT_EQ(readAll(paths_.controllerRecordPath()), program.string() + "\n");
    const fs::path statePath = base_ / "state/active-session.json";

    // A copy the person owns: refused up front, no browser, no lock.
    const fs::path copy = base_ / "home/build/Quillaro";
    fs::create_directories(copy.parent_path());
    fs::copy_file(program, copy);
    fs::copy_file(bundle / "Info.plist", copy.parent_path() / "Info.plist");
    for (const fs::path& entry : {copy.parent_path(), copy, copy.parent_path() / "Info.plist"}) {
        ASSERT_EQ(::chown(entry.c_str(), kPerson, kPerson), 0);
    }
    {
        RunningProgram& own = run(copy);
        const Json refused = own.call("startSession", websiteSession());
        ASSERT_TRUE(refused.contains("reject")) << refused.dump();
        EXPECT_EQ(refused["reject"]["code"], "controlled_browser_launch_failed");
        EXPECT_EQ(refused["reject"]["message"], std::string(kUntrustedControllerMessage));
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until) {
            EXPECT_TRUE(personsChromium().empty()) << "the copy started a browser";
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_FALSE(fs::exists(statePath)) << "the helper applied a lock: " << readAll(statePath);
        EXPECT_EQ(own.call("getActiveSession")["resolve"], Json());
        programs_.clear();
    }

    // The installed program with a library of the person's preloaded: the daemon does not take
    // it for the controller, so the browser it starts is stopped like any other and the start
    // is rolled back.
    {
        const fs::path library = base_ / "home/build/libdl.so.2";
        fs::copy_file("/usr/lib/x86_64-linux-gnu/libdl.so.2", library);
        ASSERT_EQ(::chown(library.c_str(), kPerson, kPerson), 0);
        std::string sanitizerOptions = "verify_asan_link_order=0";
        if (const char* asan = ::getenv("ASAN_OPTIONS")) {
            sanitizerOptions = std::string(asan) + ":" + sanitizerOptions;
        }
        RunningProgram& preloaded =
            run(program, {{"LD_PRELOAD", library.string()}, {"ASAN_OPTIONS", sanitizerOptions}});
        const Json refused = preloaded.call("startSession", websiteSession());
        ASSERT_TRUE(refused.contains("reject")) << refused.dump();
        EXPECT_EQ(refused["reject"]["code"], "controlled_browser_launch_failed");
        EXPECT_FALSE(fs::exists(statePath)) << "the lock stayed: " << readAll(statePath);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!personsChromium().empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(personsChromium().empty()) << "a browser of the preloaded program runs";
        programs_.clear();
    }

    // The installed program, run through its link: the session comes up and stays enforcing
    // while the daemon stops the person's other browsers.
    RunningProgram& installed = run(base_ / "usr/local/bin/Quillaro");
    const Json started = installed.call("startSession", websiteSession());
    // Its memory is root's alone: the person cannot attach a debugger to it.
    struct stat memory {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(installed.pid()) + "/mem").c_str(), &memory), 0);
    EXPECT_EQ(userOf(installed.pid()), kPerson);
    EXPECT_EQ(memory.st_uid, 0u);
    ASSERT_TRUE(started.contains("resolve")) << started.dump() << readAll(base_ / "daemon.log");
    ASSERT_TRUE(fs::exists(statePath));
    std::this_thread::sleep_for(3s);  // many passes of the daemon
    const Json status = installed.call("getBlockerStatus");
    EXPECT_EQ(status["resolve"]["phase"], "active") << status.dump();
    EXPECT_EQ(status["resolve"]["activeSession"]["id"], started["resolve"]["id"]);
    EXPECT_EQ(status["resolve"]["controlledBrowser"]["phase"], "active") << status.dump();
    EXPECT_EQ(status["resolve"]["controlledBrowser"]["message"],
              "Controlled Chrome is enforcing website rules.");
    EXPECT_FALSE(personsChromium().empty());
}

}  // namespace
}  // namespace quillaro::app
