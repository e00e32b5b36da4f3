// The session operations with the real helper daemon (`watch`, dry run) in a temporary root and
// the controller driving a real headless Chromium.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "SessionFixture.hpp"
#include "quillaro/app/ChromeProcessControl.hpp"
#include "quillaro/app/ControlledChromeBrowserControl.hpp"
#include "quillaro/app/HelperCommandChannel.hpp"
#include "quillaro/app/PosixDevToolsPipeFactory.hpp"
#include "quillaro/platform/ChromeLocation.hpp"
#include "quillaro/platform/LinuxProcessLauncher.hpp"
#include "quillaro/platform/LinuxWorkspace.hpp"
#include "quillaro/support/ProcessFile.hpp"
#include "quillaro/testing/ChildProcess.hpp"

namespace quillaro::app {
namespace {

using testing::SessionFixture;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";

// The helper's daemon loop below the fixture's root, killed and reaped with the object.
class HelperDaemon {
  public:
    // Every helper variable whose name contains "_DIR" names a directory, and each one is created
    // before the daemon starts, so the daemon begins on folders that already exist. The rest of
    // the environment is passed through unchanged.
    explicit HelperDaemon(const SessionFixture& fixture) {
        for (const auto& [name, value] : fixture.helperEnvironment()) {
            if (name.find("_DIR") != std::string::npos) std::filesystem::create_directories(value);
        }
        quillaro::testing::ChildProcess::Options options;
        options.passSanitizerOptions = true;
        for (const auto& [name, value] : fixture.helperEnvironment()) {
            options.setVariables[name] = value;
        }
        process_.emplace(std::vector<std::string>{testing::kHelperExecutable, "watch"}, options);
    }

  private:
    // Optional so that the child is started in the constructor body, after the directories exist,
    // rather than when the member is initialised.
    std::optional<quillaro::testing::ChildProcess> process_;
};

// The real controller on a queue thread of its own, over the fixture's profile and Chromium (or
// another executable standing in for it).
class RealController {
  public:
    // Members are initialised in declaration order, context_, then work_, then thread_. So the
    // work guard already holds the context when the thread calls run(), and run() does not return
    // at once for lack of work.
    RealController(const platform::AppPaths& paths, ChromeProcessTimings timings = {})
        : thread_([this] { context_.run(); }) {
        ControlledChromeEnvironment environment;
        environment.processLauncher = std::make_shared<platform::LinuxProcessLauncher>();
        environment.devToolsPipes = std::make_shared<PosixDevToolsPipeFactory>();
        // The workspace is given one recogniser only: Chrome at the fixture's chosen executable
        // path.
        environment.workspace = std::make_shared<platform::LinuxWorkspace>(
            std::vector<std::shared_ptr<const platform::ApplicationRecognizer>>{
                std::make_shared<platform::ChromeApplicationRecognizer>(
                    paths.chromeExecutablePath)});
        environment.launchSettings = ChromeLaunchSettings::forThisSystem(
            paths.chromeExecutablePath, platform::currentEnvironment());
        // The assignment replaces any additional arguments that forThisSystem put in the settings.
        environment.launchSettings.additionalArguments = {"--disable-gpu"};
        environment.defaultProfilePath = paths.defaultControlledChromeProfilePath();
        environment.timings = timings;
        controller_ = QuillaroControlledChromeController::create(context_.get_executor(), nullptr,
                                                                 environment);
        control_.emplace(controller_);
    }
    // Teardown order matters. The controller is stopped and the wrapper released before the
    // controller itself. Dropping the work guard lets run() return once queued work is done, and
    // the join must happen here: destroying a joinable std::thread calls std::terminate, and
    // context_ must not be destroyed while the thread still runs it.
    ~RealController() {
        // The Chromium this controller launched ends with it.
        controller_->stop();
        controller_->statusPayload();
        control_.reset();
        controller_.reset();
        work_.reset();
        thread_.join();
    }
    // Valid only while this object lives. Each test stores its address in fixture.realBrowser and
    // declares the controller after the fixture, so the controller is destroyed first.
    ControlledBrowserControl& control() { return *control_; }

  private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(context_);
    std::thread thread_;
    std::shared_ptr<QuillaroControlledChromeController> controller_;
    std::optional<ControlledChromeBrowserControl> control_;
};

// The tests assert on this rather than skipping, so a missing helper build shows up as a failure.
bool helperBuilt() {
    return std::string(testing::kHelperExecutable).size() > 0 &&
           std::filesystem::exists(testing::kHelperExecutable);
}

// The helper's own `status`, run through the installed helper.
LooseValue helperStatus(const SessionFixture& fixture) {
    // Runs the installed helper's `status` subcommand and parses what it prints.
    support::SystemToolRunner runner;
    auto result = runner.run(fixture.paths.installedHelperPath.string(), {"status"});
    auto parsed = jsonDictionaryFromString(result.output);
    // Output that does not parse gives an empty object, so the caller's expectations fail instead
    // of the test aborting.
    return parsed ? *parsed : LooseValue::object();
}

// The steps run in order: start, a refused second start, an extension, a status check, a refused
// cleanup, and finally a restore. Each step relies on the lock the first one created.
TEST(RealSessionTest, AWholeSessionAgainstTheHelperAndChromium) {
    ASSERT_TRUE(helperBuilt());
    SessionFixture fixture;
    fixture.paths.chromeExecutablePath = kChromium;
    HelperDaemon daemon(fixture);
    HelperCommandChannel channel(fixture.paths, HelperCommandTiming{20000ms, 20000ms, 100ms});
    ASSERT_TRUE(channel.waitForHelperCommandChannelReadyWithTimeout(60));
    RealController controller(fixture.paths);
    // From here on, the fixture's session calls drive the real controller and its Chromium.
    fixture.realBrowser = &controller.control();

    LooseValue request = {
        {"durationMinutes", 5},
        {"websiteMode", "blocklist"},
        {"apps", LooseValue::array({SessionFixture::app("com.example.Distractor")})},
        {"websites", LooseValue::array({SessionFixture::website("news.localhost")})}};
    auto started = fixture.call(channel, "startSession", request);
    ASSERT_TRUE(started.resolved) << started.code << ": " << started.message;
    // The session the call returns must be exactly the one the fixture persisted.
    EXPECT_EQ(fixture.stored(), started.value);
    auto status = helperStatus(fixture);
    EXPECT_EQ(status["phase"], "active");
    EXPECT_EQ(status["activeSession"]["id"], started.value["id"]);
    EXPECT_EQ(controller.control().statusPayload()["phase"], "active");

    // The mended case: a second start changes nothing, the running lock and Chromium stay.
    auto again = fixture.call(channel, "startSession", {{"durationMinutes", 1}});
    EXPECT_EQ(again.code, "session_active");
    EXPECT_EQ(helperStatus(fixture)["activeSession"]["id"], started.value["id"]);
    EXPECT_EQ(controller.control().statusPayload()["phase"], "active");
    EXPECT_EQ(fixture.stored(), started.value);

    // Extended by ten minutes, seen by the helper.
    auto updated = fixture.call(channel, "updateActiveSession", {{"additionalMinutes", 10}});
    ASSERT_TRUE(updated.resolved) << updated.message;
    // The extension counts as applied only when the helper reports the same end time that the call
    // returned.
    EXPECT_EQ(helperStatus(fixture)["activeSession"]["endsAt"], updated.value["endsAt"]);

    auto blocker = fixture.call(channel, "getBlockerStatus");
    EXPECT_EQ(blocker.value["phase"], "active");
    EXPECT_EQ(blocker.value["hostsBlockPresent"], false);
    EXPECT_EQ(blocker.value["controlledBrowser"]["phase"], "active");

    auto cleanup = fixture.call(channel, "cleanupExpiredSession");
    EXPECT_EQ(cleanup.code, "cleanup_refused");
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the prefix. The time after it varies.
    EXPECT_EQ(cleanup.message.rfind("Session is locked until ", 0), 0u) << cleanup.message;
    // The refused cleanup left the stored session in place.
    EXPECT_TRUE(fixture.stored());

    // Sent at the end of the test, after all checks have passed.
    channel.submitHelperCommand("restore", nullptr, true);
}

// This test leaves chromeExecutablePath as the fixture set it, unlike the other two. The expected
// result is a full rollback: nothing stored and the helper idle again.
TEST(RealSessionTest, ABrowserThatCannotStartRollsTheHelperBack) {
    ASSERT_TRUE(helperBuilt());
    SessionFixture fixture;
    // A "Chrome" that exits at once: installed, but it never offers DevTools.
    HelperDaemon daemon(fixture);
    HelperCommandChannel channel(fixture.paths, HelperCommandTiming{20000ms, 20000ms, 100ms});
    ASSERT_TRUE(channel.waitForHelperCommandChannelReadyWithTimeout(60));
    ChromeProcessTimings timings;
    // Bounds how long the controller waits for DevTools, so the failed start settles within a few
    // seconds.
    timings.devToolsLimit = 5000ms;
    RealController controller(fixture.paths, timings);
    fixture.realBrowser = &controller.control();

    auto started = fixture.call(
        channel, "startSession",
        {{"websites", LooseValue::array({SessionFixture::website("news.localhost")})}});
    EXPECT_FALSE(started.resolved);
    EXPECT_EQ(started.code, "controlled_browser_launch_failed");
    EXPECT_EQ(started.message, "Controlled Chrome did not expose DevTools.");
    EXPECT_FALSE(fixture.stored());
    // The forced restore undid the helper's lock.
    EXPECT_EQ(helperStatus(fixture)["phase"], "idle");
}

// The processes of the test's own root whose arguments hold `argument` (the Chromium it launched).
std::vector<pid_t> processesWithArgument(const std::string& argument) {
    // Matches whole arguments exactly, not substrings. Because the profile path lies under the
    // fixture's own root, only this test's Chromium carries that argument.
    std::vector<pid_t> found;
    for (const auto& process : platform::listProcesses()) {
        if (std::find(process.arguments.begin(), process.arguments.end(), argument) !=
            process.arguments.end()) {
            found.push_back(process.pid);
        }
    }
    return found;
}

TEST(RealSessionTest, TheFirstWebsiteOfASessionWithoutTargetsEndsAsTheHelperSays) {
    // The session without targets was never sent to the helper, so it refuses the update; the
    // Chromium started for it is stopped again. Meanwhile the monitor keeps ticking with the
    // session it still holds (no websites), as it does every second.
    ASSERT_TRUE(helperBuilt());
    SessionFixture fixture;
    fixture.paths.chromeExecutablePath = kChromium;
    HelperDaemon daemon(fixture);
    HelperCommandChannel channel(fixture.paths, HelperCommandTiming{20000ms, 20000ms, 100ms});
    ASSERT_TRUE(channel.waitForHelperCommandChannelReadyWithTimeout(60));
    RealController controller(fixture.paths);
    fixture.realBrowser = &controller.control();

    auto started = fixture.call(channel, "startSession", {{"durationMinutes", 5}});
    ASSERT_TRUE(started.resolved) << started.message;
    // Atomic because the ticking thread reads the flag while the main thread clears it.
    std::atomic<bool> ticking{true};
    // Every 20 ms this thread calls ensureRunningForSession with the session that has no websites,
    // so the monitor keeps running alongside the update and the shutdown that follows it.
    std::thread monitorTicks([&] {
        while (ticking) {
            controller.control().ensureRunningForSession(started.value);
            std::this_thread::sleep_for(20ms);
        }
    });
    auto updated = fixture.call(
        channel, "updateActiveSession",
        {{"websites", LooseValue::array({SessionFixture::website("news.localhost")})}});
    EXPECT_EQ(updated.code, "helper_update_failed");
    EXPECT_EQ(updated.message, "No active session is available to update.")
        << "the helper's own text";
    // No Chromium is left running on the profile.
    const std::string profileArgument =
        "--user-data-dir=" + fixture.paths.defaultControlledChromeProfilePath();
    // Polls every 50 ms for up to 5 s, about 100 checks, while the Chromium shuts down.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!processesWithArgument(profileArgument).empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    std::string left;
    // Each survivor is described with its state, its parent and its arguments, so a failure shows
    // what was left running.
    for (const pid_t pid : processesWithArgument(profileArgument)) {
        const std::string folder = "/proc/" + std::to_string(pid);
        // A process that has ended since it was listed was not left running.
        const auto statusText = support::readProcessFile(folder + "/status").textUnlessGone();
        auto arguments = support::readProcessFile(folder + "/cmdline").textUnlessGone();
        // Either file missing means the process ended after it was listed.
        if (!statusText || !arguments) continue;
        std::istringstream status(*statusText);
        std::string line, state, parent;
        while (std::getline(status, line)) {
            if (line.starts_with("State:")) state = line;
            if (line.starts_with("PPid:")) parent = line;
        }
        // /proc cmdline separates arguments with NUL bytes. They are turned into spaces, and the
        // text is cut to 300 characters for the report.
        std::replace(arguments->begin(), arguments->end(), '\0', ' ');
        left += std::to_string(pid) + " (" + state + ", " + parent +
                "): " + arguments->substr(0, 300) + "\n";
    }
    EXPECT_TRUE(left.empty()) << "a Chromium was left running:\n" << left;
    // The flag is cleared only after the check, so the monitor kept ticking for the whole wait.
    // The join must come before leaving the test, because the lambda holds controller and started
    // by reference.
    ticking = false;
    monitorTicks.join();
    EXPECT_EQ(fixture.stored(), started.value) << "the stored session is unchanged";
}

}  // namespace
}  // namespace quillaro::app
