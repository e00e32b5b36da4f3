#pragma once

// Quillaro installed for daily use with scripts/install into a temporary root, run as an ordinary
// user beside the real helper daemon (root, enforcing, told of the installed program by the
// install).
//
// The ordinary user is Debian's "mail" account (user id 8, on every installation), made an
// ordinary user for this daemon by its first ordinary user id and put at the console by a seat
// state file of the test's own. The daemon stops only the processes of the session's owner that
// run the session's applications and browsers (Chromium, from a desktop-entry tree of the test's
// own); every process the test starts, the detached daemon included, is found by its paths below
// the temporary root and stopped by the test.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProcessOwner.hpp"
#include "quillaro/platform/AppPaths.hpp"
#include "quillaro/platform/ProcessTable.hpp"
#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/ProgramCalls.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app::installed {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

inline constexpr const char* kChromium = "/usr/bin/chromium";
inline constexpr const char* kChromiumProgram = "/usr/lib/chromium/chromium";
inline constexpr const char* kChromiumEntry = "/usr/share/applications/chromium.desktop";
inline constexpr uid_t kPerson = 8;

using testing::userOf;

inline bool mentions(const platform::ProcessInfo& process, const std::string& text) {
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

}  // namespace quillaro::app::installed
