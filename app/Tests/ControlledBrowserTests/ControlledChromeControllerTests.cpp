// The controller's Chrome process control and state machine against doubles: a recorded process
// launcher, a workspace of the test's own, a process table built in a temporary folder and an
// in-memory DevTools peer. Real Chromium runs in ControlledChromeLifecycleTests.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "quillaro/app/ChromeProcessControl.hpp"
#include "quillaro/app/ControlledProfilePreferences.hpp"
#include "quillaro/app/GeneratedPages.hpp"
#include "quillaro/app/InMemoryDevToolsPipeFactory.hpp"
#include "quillaro/app/InMemoryWebSocketClient.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"
#include "quillaro/app/testing/Polling.hpp"
#include "quillaro/platform/FakeProcessHandles.hpp"
#include "quillaro/platform/FakeProcessLauncher.hpp"
#include "quillaro/platform/FakeWorkspace.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

using namespace std::chrono_literals;
using browsertest::pollUntil;
using Json = LooseValue;

// Marker argument the session browser carries, compared whole: the same text with one more
// character appended counts as a different marker, and an empty marker means none is passed.
constexpr const char* kMarker =
    "--quillaro-controlled-session=0f7c3a2e-5b1d-4c8e-9a6f-1e2d3c4b5a69";
// Browser endpoint path used as the second line of the DevToolsActivePort text in the table below
// and appended to the expected URLs.
constexpr const char* kEndpoint = "/devtools/browser/6a1b7c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";

// ---- Tables ----

TEST(DevToolsActivePortTest, OnlyALocalPortAndABrowserEndpointMakeAURL) {
    // One row per file text: the URL the parser must build, or nullopt when the text must yield
    // none.
    struct Case {
        std::string text;
        std::optional<std::string> url;
    };
    const std::string endpoint = kEndpoint;
    const std::vector<Case> cases = {
        {"9222\n" + endpoint, "ws://127.0.0.1:9222" + endpoint},
        {"  9222 \r\n" + endpoint + "\n", "ws://127.0.0.1:9222" + endpoint},
        {"1\r" + endpoint, "ws://127.0.0.1:1" + endpoint},
        {"65535\n" + endpoint, "ws://127.0.0.1:65535" + endpoint},
        {"9222", std::nullopt},                // the second line is not written yet
        {"9222\n", std::nullopt},              // likewise
        {"", std::nullopt},                    // empty file
        {"\n" + endpoint, std::nullopt},       // no port
        {"0\n" + endpoint, std::nullopt},      // out of range
        {"65536\n" + endpoint, std::nullopt},  // out of range
        {"99999999999\n" + endpoint, std::nullopt},
        {"-1\n" + endpoint, std::nullopt},
        {"+80\n" + endpoint, std::nullopt},
        {"80@example.com\n" + endpoint, std::nullopt},  // would name another host
        {"80/x\n" + endpoint, std::nullopt},
        {"9222\n/devtools/page/1", std::nullopt},    // not the browser endpoint
        {"9222\n/devtools/browser/", std::nullopt},  // no id
        {"9222\n@evil.test/devtools/browser/1", std::nullopt},
        {"9222\n/devtools/browser/a b", std::nullopt},  // white space inside
        {"9222\n/devtools/browser/a\tb", std::nullopt},
        {"9222\n/devtools/browser/\xC2\xA0x", std::nullopt},
    };
    // Each row is checked on its own, and the failing text is streamed so the row can be told
    // apart.
    for (const Case& testCase : cases) {
        EXPECT_EQ(devToolsWebSocketURLFromActivePortText(testCase.text), testCase.url)
            << testCase.text;
    }
}

// A profile counts as restorable only for regular files under Default: "Last Session", "Last
// Tabs", or names starting "Session_" or "Tabs_" in Sessions or Sessions_Encrypted. Folders with
// those names, other prefixes (including lowercase "session_") and files outside Default leave it
// fresh.
TEST(FreshProfileTest, SessionFilesMakeAProfileRestorable) {
    struct Case {
        std::string name;
        std::vector<std::string> files;
        std::vector<std::string> folders;
        bool fresh;
    };
    // Each row names the files and folders to create relative to the profile root and the
    // freshness expected.
    const std::vector<Case> cases = {
        {"empty", {}, {}, true},
        {"last session", {"Default/Last Session"}, {}, false},
        {"last tabs", {"Default/Last Tabs"}, {}, false},
        {"session file", {"Default/Sessions/Session_13441729948292424"}, {}, false},
        {"tabs file", {"Default/Sessions/Tabs_13441729948292424"}, {}, false},
        {"encrypted session", {"Default/Sessions_Encrypted/Session_1"}, {}, false},
        {"folder named like the file", {}, {"Default/Last Session"}, true},
        {"folder in sessions", {}, {"Default/Sessions/Session_1"}, true},
        {"other session names",
         {"Default/Sessions/Other_1", "Default/Sessions/session_1"},
         {},
         true},
        {"outside Default", {"Last Session", "Sessions/Session_1"}, {}, true},
    };
    for (const Case& testCase : cases) {
        // A new temporary folder per row keeps one row's files from making the next row's profile
        // look restorable.
        testing::TemporaryDirectory profile;
        // Folders are made first, so a row can hold a folder where a session file name would
        // otherwise be.
        for (const auto& folder : testCase.folders) {
            std::filesystem::create_directories(profile / folder);
        }
        // The content "x" is arbitrary; only the presence of the file matters to the check.
        for (const auto& file : testCase.files) profile.write(file, "x");
        EXPECT_EQ(isFreshChromeProfile(profile.path()), testCase.fresh) << testCase.name;
    }
    // A profile path that does not exist counts as fresh.
    EXPECT_TRUE(isFreshChromeProfile("/nonexistent/quillaro/profile"));
}

// turnOffSpeculativeLoading must set net.network_prediction_options to kNetworkPredictionNever
// while keeping every other key. It reports false, leaving the text untouched, when the existing
// file is not a JSON object or its "net" member is not an object.
TEST(ControlledProfilePreferencesTest, PreloadingIsTurnedOffAndEverythingElseKept) {
    // Reads the preference back with parsing that does not throw; a file that is missing or is not
    // an object, or a missing key, yields -1, which never equals kNetworkPredictionNever.
    const auto predictionIn = [](const std::filesystem::path& profile) {
        std::ifstream in(profile / "Default" / "Preferences");
        const Json preferences = Json::parse(in, nullptr, false);
        return preferences.is_object()
                   ? preferences.value("/net/network_prediction_options"_json_pointer, -1)
                   : -1;
    };
    // A row per starting Preferences file: nullopt means no file at all, as in a profile Chrome
    // has never opened.
    struct Case {
        std::string name;
        std::optional<std::string> preferences;  // none: the profile has no file
        bool turnedOff;
        std::string kept;  // a part that must still be in the file afterwards
    };
    // In the rows that must fail, "kept" is the whole original text, so the check below proves the
    // file was left byte for byte. In the "fresh profile" row the call must create the file, since
    // the value is read back from it.
    const std::vector<Case> cases = {
        {"fresh profile", std::nullopt, true, ""},
        {"preloading on",
         R"({"net":{"network_prediction_options":0,"other":1},"profile":{"name":"Person 1"}})",
         true, "\"Person 1\""},
        {"already off", R"({"net":{"network_prediction_options":2}})", true, ""},
        {"no net section", R"({"browser":{"has_seen_welcome_page":true}})", true,
         "has_seen_welcome_page"},
        {"not JSON", "{not json", false, "{not json"},
        {"not an object", "[1,2]", false, "[1,2]"},
        {"net not an object", R"({"net":7})", false, R"({"net":7})"},
    };
    for (const Case& testCase : cases) {
        testing::TemporaryDirectory profile;
        // Only rows with content get a file; the fresh row has no Default folder either, so the
        // call must create the folders too.
        if (testCase.preferences) profile.write("Default/Preferences", *testCase.preferences);
        EXPECT_EQ(turnOffSpeculativeLoading(profile.path()), testCase.turnedOff) << testCase.name;
        std::ifstream in(profile / "Default" / "Preferences");
        // Reads the whole file as text; a missing file gives an empty string.
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        // The value is checked only where the call reported success; failing rows are checked by
        // their kept text alone.
        if (testCase.turnedOff) {
            EXPECT_EQ(predictionIn(profile.path()), kNetworkPredictionNever) << testCase.name;
        }
        // An empty "kept" is found in any text, so those rows test only the preference value.
        EXPECT_NE(text.find(testCase.kept), std::string::npos) << testCase.name << ": " << text;
    }

    // A link standing in place of the file is never followed or replaced by a write through it.
    testing::TemporaryDirectory profile;
    // The link's target lies inside the profile root but outside Default; it holds "{}" so any
    // write through the link would show.
    const std::filesystem::path elsewhere = profile.write("elsewhere.json", "{}");
    std::filesystem::create_directories(profile / "Default");
    // Default/Preferences is made a symbolic link, not a regular file.
    std::filesystem::create_symlink(elsewhere, profile / "Default" / "Preferences");
    // The call reports false for the link instead of writing the preference.
    EXPECT_FALSE(turnOffSpeculativeLoading(profile.path()));
    std::ifstream in(elsewhere);
    // The target still holds exactly "{}".
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{}");
}

// Checks the exact argument lists and their order, then ChromeLaunchSettings::forThisSystem's
// choices from an environment map.
TEST(ChromeArgumentsTest, LaunchArgumentsInOrderWithPlatformArgumentsLast) {
    // Three settings: defaults, a headless root-style setup with one extra argument, and one that
    // sets only testObserverPort to 0.
    ChromeLaunchSettings plain;
    ChromeLaunchSettings linux;
    linux.headless = true;
    linux.noSandbox = true;
    linux.additionalArguments = {"--disable-gpu"};
    ChromeLaunchSettings observed;
    observed.testObserverPort = 0;
    const std::string welcome = welcomePageURL();
    struct Case {
        std::string name;
        std::vector<std::string> actual;
        std::vector<std::string> expected;
    };
    // Order shared by all rows: --user-data-dir, the pipe switch, --no-first-run,
    // --no-default-browser-check, the marker (session only, left out when empty), --new-window and
    // the welcome page. The session browser then adds --disable-back-forward-cache. Platform
    // switches and additional arguments follow last, and an observer port adds the loopback
    // address and that port. A profile path with a space, "/p q", stays one argument.
    const std::vector<Case> cases = {
        {"sign-in",
         signInWindowArguments("/p", plain),
         {"--user-data-dir=/p", "--remote-debugging-pipe", "--no-first-run",
          "--no-default-browser-check", "--new-window", welcome}},
        {"sign-in on Linux",
         signInWindowArguments("/p", linux),
         {"--user-data-dir=/p", "--remote-debugging-pipe", "--no-first-run",
          "--no-default-browser-check", "--new-window", welcome, "--headless=new", "--no-sandbox",
          "--disable-gpu"}},
        {"session",
         sessionBrowserArguments("/p q", kMarker, plain),
         {"--user-data-dir=/p q", "--remote-debugging-pipe", "--no-first-run",
          "--no-default-browser-check", kMarker, "--new-window", welcome,
          "--disable-back-forward-cache"}},
        {"session on Linux",
         sessionBrowserArguments("/p", kMarker, linux),
         {"--user-data-dir=/p", "--remote-debugging-pipe", "--no-first-run",
          "--no-default-browser-check", kMarker, "--new-window", welcome,
          "--disable-back-forward-cache", "--headless=new", "--no-sandbox", "--disable-gpu"}},
        {"session without marker",
         sessionBrowserArguments("/p", "", plain),
         {"--user-data-dir=/p", "--remote-debugging-pipe", "--no-first-run",
          "--no-default-browser-check", "--new-window", welcome, "--disable-back-forward-cache"}},
        {"session with a test observer port",
         sessionBrowserArguments("/p", "", observed),
         {"--user-data-dir=/p", "--remote-debugging-pipe", "--no-first-run",
          "--no-default-browser-check", "--new-window", welcome, "--disable-back-forward-cache",
          "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0"}},
    };
    // Each row compares whole vectors, so an extra, missing or moved argument fails it.
    for (const Case& testCase : cases)
        EXPECT_EQ(testCase.actual, testCase.expected) << testCase.name;

    // An empty DISPLAY with no WAYLAND_DISPLAY means no display, so Chrome runs headless; the
    // sandbox is turned off exactly when the effective user is root.
    const auto headless = ChromeLaunchSettings::forThisSystem("/c", {{"DISPLAY", ""}});
    EXPECT_TRUE(headless.headless);
    EXPECT_EQ(headless.noSandbox, ::geteuid() == 0);
    // A non-empty DISPLAY or WAYLAND_DISPLAY alone is enough for a windowed Chrome.
    EXPECT_FALSE(ChromeLaunchSettings::forThisSystem("/c", {{"DISPLAY", ":0"}}).headless);
    EXPECT_FALSE(ChromeLaunchSettings::forThisSystem("/c", {{"WAYLAND_DISPLAY", "w"}}).headless);
    // The observer port only when the tests' variable names a port.
    EXPECT_FALSE(ChromeLaunchSettings::forThisSystem("/c", {}).testObserverPort);
    // Each of these values leaves no port: empty, not a number, negative, above 65535, exponent
    // notation, and a six-digit number.
    for (const char* bad : {"", "x", "-1", "65536", "1e3", "999999"}) {
        EXPECT_FALSE(
            ChromeLaunchSettings::forThisSystem("/c", {{"QUILLARO_TEST_DEVTOOLS_PORT", bad}})
                .testObserverPort)
            << bad;
    }
    // A plain decimal in range is taken as the port.
    EXPECT_EQ(ChromeLaunchSettings::forThisSystem("/c", {{"QUILLARO_TEST_DEVTOOLS_PORT", "9333"}})
                  .testObserverPort,
              std::optional<std::uint16_t>(9333));
}

// ---- A process table of the test's own ----

// Builds "/proc"-like entries: stat (pid, parent, start time), cmdline and the exe link.
class FakeProcessTable {
  public:
    // Creates the root folder, so an empty table is an existing, empty listing.
    explicit FakeProcessTable(std::filesystem::path root) : root_(std::move(root)) {
        std::filesystem::create_directories(root_);
    }
    // The controller reads this folder in place of the system's process listing, through
    // environment.processRoot.
    const std::filesystem::path& root() const { return root_; }
    // Whole at once, as a process appears: its entry is built aside, then renamed into the
    // listing (a reader never sees a part of it).
    void add(pid_t pid, pid_t parent, const std::filesystem::path& executable,
             const std::vector<std::string>& arguments) {
        // The ".new-" name is not a pid, so the entry is not a numbered entry while it is being
        // filled.
        const auto building = root_ / (".new-" + std::to_string(pid));
        std::filesystem::create_directories(building);
        {
            // The stat line puts the parent pid fourth and the start time as 1000 + pid; tests
            // give their workspace applications the same startTime so the two agree. "(name)" is a
            // fixed placeholder; process names come from cmdline and exe.
            std::ofstream(building / "stat")
                << pid << " (name) S " << parent << " " << pid
                << " 0 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 " << 1000 + pid << " 0 0\n";
            // Binary mode writes each argument followed by a NUL byte with no translation,
            // matching the layout of cmdline in the kernel's listing.
            std::ofstream cmdline(building / "cmdline", std::ios::binary);
            for (const auto& argument : arguments) cmdline << argument << '\0';
        }
        // An empty executable leaves no exe link, as for a zombie whose image is gone.
        if (!executable.empty()) std::filesystem::create_symlink(executable, building / "exe");
        // The inner block has closed both streams, so the files are complete before the entry
        // appears under its pid.
        std::filesystem::rename(building, root_ / std::to_string(pid));
    }
    // At once, as a process ends: its entry is renamed out of the listing, then removed.
    void remove(pid_t pid) {
        // Moving the entry to a ".gone-" name hides it from the listing before its files are
        // deleted.
        const auto gone = root_ / (".gone-" + std::to_string(pid));
        std::error_code error;
        std::filesystem::rename(root_ / std::to_string(pid), gone, error);
        // If the rename fails, for example because the pid is not listed, remove_all runs on the
        // pid path instead, and a missing path removes nothing; so removing an absent pid is a
        // no-op, as the quit tests rely on after a kill has already removed it.
        std::filesystem::remove_all(error ? root_ / std::to_string(pid) : gone);
    }
    // Presence in the listing stands for the process still running.
    bool has(pid_t pid) const { return std::filesystem::exists(root_ / std::to_string(pid)); }

  private:
    std::filesystem::path root_;
};

// Runs an io_context on its own thread for the controller's queue. Members start in declaration
// order, so the context and the work guard exist before the thread calls run(); the guard keeps
// run() from returning while the queue is idle.
struct QueueThread {
    QueueThread() : thread([this] { context.run(); }) {}
    // Dropping the guard lets run() return once pending work is done, and the join waits for that.
    ~QueueThread() {
        work.reset();
        thread.join();
    }
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(context);
    std::thread thread;
};

// Builds the controller's environment from doubles in a temporary root. The member order matters:
// root comes before processes, processes before handles, and queue before webSocketClient and
// controller. So the table folder exists before handles use it, and the queue's thread is
// destroyed after the connections it serves.
class ControllerWithDoublesTest : public ::testing::Test {
  protected:
    // The table lives at root/proc and the default profile at root/Profile, so every test starts
    // from an empty listing and no profile folder.
    ControllerWithDoublesTest() : processes(root / "proc") {
        chrome = root / "bin" / "chrome";
        std::filesystem::create_directories(chrome.parent_path());
        // A real executable file stands at the Chrome path; the "not installed" test deletes it to
        // make Chrome missing.
        std::filesystem::copy_file("/bin/true", chrome);
        environment.processLauncher = launcher;
        // Pipes come from the in-memory factory tied to webSocketClient, so every DevTools
        // connection the controller makes shows in webSocketClient->connections().
        environment.devToolsPipes = std::make_shared<InMemoryDevToolsPipeFactory>(webSocketClient);
        environment.workspace = workspace;
        environment.launchSettings.executablePath = chrome;
        environment.defaultProfilePath = (root / "Profile").string();
        environment.processRoot = processes.root();
        environment.processHandles = handles;
        // Short timings keep the waits brief; tests that need otherwise override quitLimit and
        // killLimit on a copy of the environment.
        environment.timings = {20ms, 5ms, 100ms, 10ms, 300ms, 300ms};
        // A killed process ends at once, as the kernel ends it (tests that need otherwise say so).
        handles->setReaction([this](pid_t pid, int signalNumber) {
            // Other signals change nothing, so a process asked to quit normally stays listed until
            // the test removes it.
            if (signalNumber == SIGKILL) processes.remove(pid);
        });
    }
    // Closing the WebSocket on the queue, and waiting for it, runs before the members are torn
    // down, so no completion reaches a destroyed connection.
    ~ControllerWithDoublesTest() override {
        if (controller) controller->queue().sync([this] { controller->closeWebSocketOnQueue(); });
    }

    // Creates the controller on the queue thread's executor and keeps it for onQueue and the
    // destructor; onQueue needs this called first.
    QuillaroControlledChromeController& make() {
        controller = QuillaroControlledChromeController::create(queue.context.get_executor(),
                                                                webSocketClient, environment);
        return *controller;
    }
    template <typename Body>
    auto onQueue(Body body) {
        return platform::syncResult(controller->queue(), [&] { return body(*controller); });
    }
    // A blocklist session with one website and the marker. Without a profile argument no
    // controlledChromeUserDataDir is set, and the controller uses defaultProfilePath, which is
    // what profile() returns.
    Json session(const std::string& profile = "") const {
        Json value = {{"id", "s1"},
                      {"websites", Json::array({"blocked.test"})},
                      {"websiteMode", "blocklist"},
                      {"controlledChromeProcessMarker", kMarker}};
        if (!profile.empty()) value["controlledChromeUserDataDir"] = profile;
        return value;
    }
    // The profile the controller uses for sessions that name none.
    std::string profile() const { return environment.defaultProfilePath; }
    testing::TemporaryDirectory root;
    FakeProcessTable processes;
    std::shared_ptr<platform::FakeProcessHandles> handles =
        std::make_shared<platform::FakeProcessHandles>(processes.root());
    std::filesystem::path chrome;
    std::shared_ptr<platform::FakeProcessLauncher> launcher =
        std::make_shared<platform::FakeProcessLauncher>();
    std::shared_ptr<platform::FakeWorkspace> workspace =
        std::make_shared<platform::FakeWorkspace>();
    // The queue's thread outlives the connections, whose completions run on it.
    QueueThread queue;
    std::shared_ptr<InMemoryWebSocketClient> webSocketClient =
        std::make_shared<InMemoryWebSocketClient>();
    ControlledChromeEnvironment environment;
    std::shared_ptr<QuillaroControlledChromeController> controller;
};

// ---- Finding Chrome on a profile ----

TEST_F(ControllerWithDoublesTest, OnlyChromeWithTheWholeProfileArgumentIsFound) {
    // Rows 100 to 104 are each rejected for one reason. 100 has a sibling profile whose path only
    // starts with p, 101 has the path inside another argument, 102 is not the Chrome executable,
    // 103 is a "--type=" helper, and 104 has text after the path in the same argument.
    const std::string p = "/home/u/Profile";
    const auto other = root / "bin" / "vim";
    std::filesystem::copy_file("/bin/true", other);
    processes.add(100, 1, chrome, {chrome.string(), "--user-data-dir=" + p + "2"});  // sibling
    processes.add(101, 1, other, {"vim", p + "/Default/Preferences"});               // editor
    processes.add(102, 1, other, {"tail", "--user-data-dir=" + p});                  // not Chrome
    processes.add(103, 1, chrome, {chrome.string(), "--type=renderer", "--user-data-dir=" + p});
    processes.add(104, 1, chrome, {chrome.string(), "--user-data-dir=" + p + " --x"});
    ChromeProcessControl control(environment);
    // None of the five entries qualifies, and an empty profile never matches.
    EXPECT_EQ(control.chromePIDForProfile(p), 0);
    EXPECT_EQ(control.chromePIDForProfile(""), 0);

    // A browser entry whose exact argument sits anywhere in its command line is found.
    processes.add(105, 1, chrome, {chrome.string(), "--no-first-run", "--user-data-dir=" + p});
    EXPECT_EQ(control.chromePIDForProfile(p), 105);
    // An entry under this test's own pid is skipped even though it matches.
    processes.add(::getpid(), 1, chrome, {chrome.string(), "--user-data-dir=/own"});
    EXPECT_EQ(control.chromePIDForProfile("/own"), 0) << "never this application's own pid";
}

// Chrome 200 has no profile argument itself; its parent 199, a different executable, holds it. So
// the tree walk reaches the argument through ancestors, and chromePIDForProfile finds 200 through
// the workspace's running Chrome applications.
TEST_F(ControllerWithDoublesTest, ChromeApplicationIsFoundThroughItsAncestry) {
    const std::string p = "/home/u/Profile";
    const auto launcherScript = root / "bin" / "launcher";
    std::filesystem::copy_file("/bin/true", launcherScript);
    processes.add(199, 1, launcherScript, {"launcher", "--user-data-dir=" + p});
    processes.add(200, 199, chrome, {chrome.string()});
    // 300 and 301 are each other's parent, so a walk that did not stop at a seen pid would never
    // end.
    processes.add(300, 301, chrome, {chrome.string()});  // a cycle in the parent chain
    processes.add(301, 300, launcherScript, {"launcher"});
    platform::RunningApplication application;
    application.processIdentifier = 200;
    application.bundleIdentifier = "com.google.Chrome";
    workspace->launch(application);
    application.processIdentifier = 300;
    workspace->launch(application);

    ChromeProcessControl control(environment);
    EXPECT_TRUE(control.processTreeHoldsArgument(200, "--user-data-dir=" + p));
    // The argument must match whole; a prefix of the profile path does not count.
    EXPECT_FALSE(control.processTreeHoldsArgument(200, "--user-data-dir=/home/u/Prof"));
    // The walk through the 300/301 cycle ends and reports false.
    EXPECT_FALSE(control.processTreeHoldsArgument(300, "--user-data-dir=" + p));
    // An empty argument never matches.
    EXPECT_FALSE(control.processTreeHoldsArgument(200, ""));
    EXPECT_EQ(control.chromePIDForProfile(p), 200);
    EXPECT_EQ(control.chromePIDForProfile("/home/u/Prof"), 0);
}

TEST_F(ControllerWithDoublesTest, SessionBrowserNeedsMarkerAndDevToolsPipeAsArguments) {
    // Adoption needs all three: the exact --user-data-dir argument, the exact
    // "--remote-debugging-pipe" switch and the exact marker.
    const std::string p = profile();
    ChromeProcessControl control(environment);
    processes.add(400, 1, chrome, {chrome.string(), "--user-data-dir=" + p, kMarker});
    EXPECT_EQ(control.adoptableChromePID(p, kMarker), 0) << "no DevTools pipe";
    processes.add(401, 1, chrome,
                  {chrome.string(), "--user-data-dir=" + p, "--remote-debugging-pipe",
                   std::string(kMarker) + "0"});
    EXPECT_EQ(control.adoptableChromePID(p, kMarker), 0) << "another marker";
    processes.add(403, 1, chrome,
                  {chrome.string(), "--user-data-dir=" + p, "--remote-debugging-port=0", kMarker});
    EXPECT_EQ(control.adoptableChromePID(p, kMarker), 0) << "a port is not the pipe";
    processes.add(404, 1, chrome,
                  {chrome.string(), "--user-data-dir=" + p, "--remote-debugging-pipe=x", kMarker});
    EXPECT_EQ(control.adoptableChromePID(p, kMarker), 0) << "the pipe switch must be whole";
    processes.add(402, 1, chrome,
                  {chrome.string(), "--user-data-dir=" + p, "--remote-debugging-pipe", kMarker});
    EXPECT_EQ(control.adoptableChromePID(p, kMarker), 402);
    // Even with 402 listed, an empty marker adopts nothing.
    EXPECT_EQ(control.adoptableChromePID(p, ""), 0) << "an unmarked session adopts nothing";
}

// The workspace ignores the normal quit, so the quit escalates. It sends a terminate request and
// SIGTERM, then a force-terminate request and SIGKILL, and the fixture's reaction ends the process
// on SIGKILL. A nullopt result means the quit succeeded.
TEST_F(ControllerWithDoublesTest, QuitAsksNormallyThenForces) {
    // (The pids lie above every pid the system hands out, so the quit signals nothing real.)
    constexpr pid_t kChrome = 99999200;
    const std::string p = profile();
    processes.add(kChrome, 1, chrome, {chrome.string(), "--user-data-dir=" + p});
    platform::RunningApplication application;
    application.processIdentifier = kChrome;
    application.startTime = 1000 + kChrome;
    application.bundleIdentifier = "com.google.Chrome";
    workspace->launch(application);
    workspace->setQuitsOnTerminate(false);
    ChromeProcessControl control(environment);
    EXPECT_EQ(control.quitChromeUsingProfile(p), std::nullopt);  // it ends only when killed
    EXPECT_EQ(workspace->requests(), (std::vector<platform::FakeWorkspace::Request>{
                                         {"terminate", kChrome}, {"forceTerminate", kChrome}}));
    EXPECT_EQ(handles->signals(), (std::vector<platform::FakeProcessHandles::Signal>{
                                      {kChrome, SIGTERM}, {kChrome, SIGKILL}}));
    EXPECT_FALSE(processes.has(kChrome));

    // Quit as soon as asked: no force.
    processes.remove(kChrome);
    application.processIdentifier = kChrome + 1;
    processes.add(kChrome + 1, 1, chrome, {chrome.string(), "--user-data-dir=" + p});
    // A copy of the environment with its own workspace lets this half count requests apart from
    // the first half.
    auto env = environment;
    auto calm = std::make_shared<platform::FakeWorkspace>();
    calm->launch(application);
    env.workspace = calm;
    // Plays Chrome quitting: the entry leaves the listing once the first request reaches the
    // workspace.
    std::thread remover([&] {
        pollUntil([&] { return !calm->requests().empty(); }, 30s);
        processes.remove(kChrome + 1);
    });
    EXPECT_EQ(ChromeProcessControl(env).quitChromeUsingProfile(p), std::nullopt);
    remover.join();
    // A process that ends after the normal request gets no force-terminate.
    EXPECT_EQ(calm->requests(),
              (std::vector<platform::FakeWorkspace::Request>{{"terminate", kChrome + 1}}));
}

TEST_F(ControllerWithDoublesTest, QuitLastsUntilChromesHelperProcessesHaveEnded) {
    // A browser with its helper processes: a zygote with a renderer below it, the network
    // service, and a renderer that has ended but is not reaped yet; and a program it opened a
    // link with, which is no part of it and never ends. (The pids lie above every pid the system
    // hands out, so the forced quit signals nothing real.)
    const std::string p = profile();
    constexpr pid_t kBrowser = 99999100;
    // Helper pairs of pid and parent: +1 and +3 sit directly under the browser, and +2 sits under
    // +1.
    const std::vector<std::pair<pid_t, pid_t>> helpers = {
        {kBrowser + 1, kBrowser}, {kBrowser + 2, kBrowser + 1}, {kBrowser + 3, kBrowser}};
    // start lists the browser and its helpers. The zombie at +4 has no exe link and no arguments,
    // and the handler at +5 is a different executable under the browser.
    const auto start = [&] {
        processes.add(kBrowser, 1, chrome, {chrome.string(), "--user-data-dir=" + p});
        for (const auto& [pid, parent] : helpers) {
            processes.add(pid, parent, chrome, {chrome.string(), "--type=utility"});
        }
        processes.add(kBrowser + 4, kBrowser + 1, "", {});  // a zombie
        const auto handler = root / "bin" / "handler";
        std::filesystem::copy_file("/bin/true", handler);
        processes.add(kBrowser + 5, kBrowser, handler, {handler.string(), "mailto:x@example.com"});
    };
    // The browser ends as soon as it is asked to.
    platform::RunningApplication application;
    application.processIdentifier = kBrowser;
    application.startTime = 1000 + kBrowser;
    application.bundleIdentifier = "com.google.Chrome";
    auto calm = std::make_shared<platform::FakeWorkspace>();
    calm->launch(application);
    auto env = environment;
    env.workspace = calm;

    // Helper processes that outlive the browser hold the quit up to its limit.
    start();
    // The browser ends on the first request, while the helpers stay listed, so only quitLimit ends
    // the wait for them.
    std::thread browserEnds([&] {
        pollUntil([&] { return !calm->requests().empty(); }, 30s);
        processes.remove(kBrowser);
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(ChromeProcessControl(env).quitChromeUsingProfile(p), std::nullopt);
    browserEnds.join();
    // The elapsed time shows the quit held on until quitLimit before killing the helpers.
    EXPECT_GE(std::chrono::steady_clock::now() - began, env.timings.quitLimit);
    // Then they were killed, and the quit lasted until they had ended.
    for (const auto& [pid, parent] : helpers) {
        EXPECT_FALSE(processes.has(pid)) << pid;
        const auto signals = handles->signals();
        // Each helper got SIGKILL, and the fixture's reaction removed it.
        EXPECT_NE(std::find(signals.begin(), signals.end(),
                            platform::FakeProcessHandles::Signal{pid, SIGKILL}),
                  signals.end())
            << pid;
    }

    // Once they end too, the quit is over, and not before.
    processes.add(kBrowser, 1, chrome, {chrome.string(), "--user-data-dir=" + p});
    for (const auto& [pid, parent] : helpers) {
        processes.add(pid, parent, chrome, {chrome.string(), "--type=utility"});
    }
    calm->launch(application);
    // Requests already made in the first half are counted so the thread waits for a new one.
    const std::size_t asked = calm->requests().size();
    // Once the new quit request arrives, the browser and every helper leave together.
    std::thread chromeEnds([&] {
        pollUntil([&] { return calm->requests().size() > asked; }, 30s);
        processes.remove(kBrowser);
        for (const auto& [pid, parent] : helpers) processes.remove(pid);
    });
    env.timings.quitLimit = 30s;  // never reached
    const auto quitBegan = std::chrono::steady_clock::now();
    EXPECT_EQ(ChromeProcessControl(env).quitChromeUsingProfile(p), std::nullopt);
    for (const auto& [pid, parent] : helpers) {
        EXPECT_FALSE(processes.has(pid)) << "the quit was over while helper " << pid << " ran";
    }
    // Finishing well under 30 s shows the handler, which outlives everything, was not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - quitBegan, env.timings.quitLimit)
        << "held up by the program that is not Chrome's";
    chromeEnds.join();
}

// A helper process as Chromium shows it: its command line rewritten into one string.
std::vector<std::string> rewrittenHelper(const std::filesystem::path& program,
                                         const std::string& type, const std::string& profile) {
    // The whole command line becomes one argument, as Chromium shows its helpers. For example,
    // rewrittenHelper("/b/chrome", "zygote", "/p") gives {"/b/chrome --type=zygote --no-sandbox
    // --user-data-dir=/p --lang=en-US"}, and an empty profile leaves out the --user-data-dir part.
    std::string line = program.string() + " --type=" + type + " --no-sandbox";
    if (!profile.empty()) line += " --user-data-dir=" + profile;
    return {line + " --lang=en-US"};
}

TEST_F(ControllerWithDoublesTest, QuitEndsHelperProcessesThatAppearWhileItRuns) {
    // As the browser quits, a helper process starts that was not there when the quit began, and
    // outlives the browser (handed to another parent, it is found by its profile alone); as that
    // one is killed, one more starts. Each is killed and waited for. (The pids lie above every
    // pid the system hands out.)
    const std::string p = profile();
    constexpr pid_t kBrowser = 99999500;
    processes.add(kBrowser, 1, chrome, {chrome.string(), "--user-data-dir=" + p});
    processes.add(kBrowser + 1, kBrowser, chrome, rewrittenHelper(chrome, "zygote", p));
    platform::RunningApplication application;
    application.processIdentifier = kBrowser;
    application.startTime = 1000 + kBrowser;
    application.bundleIdentifier = "com.google.Chrome";
    workspace->launch(application);
    // Replaces the fixture's reaction. SIGTERM to the browser lists a new renderer under pid 1,
    // carrying the profile only in its rewritten line, and removes the browser and zygote. Killing
    // that renderer lists one more helper, and any other kill removes its target.
    handles->setReaction([&](pid_t pid, int signalNumber) {
        if (pid == kBrowser && signalNumber == SIGTERM) {
            processes.add(kBrowser + 2, 1, chrome, rewrittenHelper(chrome, "renderer", p));
            processes.remove(kBrowser);
            processes.remove(kBrowser + 1);
        } else if (pid == kBrowser + 2 && signalNumber == SIGKILL) {
            processes.add(kBrowser + 3, 1, chrome, rewrittenHelper(chrome, "utility", p));
            processes.remove(pid);
        } else if (signalNumber == SIGKILL) {
            processes.remove(pid);
        }
    });
    // The quit must keep looking for helpers on the profile after the browser ends, because both
    // late ones appear only during it.
    EXPECT_EQ(ChromeProcessControl(environment).quitChromeUsingProfile(p), std::nullopt);
    for (const pid_t late : {kBrowser + 2, kBrowser + 3}) {
        EXPECT_FALSE(processes.has(late)) << "the quit was over while " << late << " ran";
        const auto signals = handles->signals();
        EXPECT_NE(std::find(signals.begin(), signals.end(),
                            platform::FakeProcessHandles::Signal{late, SIGKILL}),
                  signals.end())
            << late;
    }
}

TEST_F(ControllerWithDoublesTest, QuitLastsUntilAKilledProcessHasEnded) {
    // A browser that ignores the normal quit and, once killed, takes a while to end (the kernel
    // frees a large process slowly): the quit lasts until it has ended.
    const std::string p = profile();
    // The workspace neither quits nor force-quits this browser, so only the signals reach it.
    constexpr pid_t kBrowser = 99999600;
    processes.add(kBrowser, 1, chrome, {chrome.string(), "--user-data-dir=" + p});
    platform::RunningApplication application;
    application.processIdentifier = kBrowser;
    application.startTime = 1000 + kBrowser;
    application.bundleIdentifier = "com.google.Chrome";
    workspace->launch(application);
    workspace->setQuitsOnTerminate(false);
    workspace->setQuitsOnForceTerminate(false);
    std::thread ends;
    // On SIGKILL the entry stays listed until handles->waits() has risen by three, so the quit has
    // to keep waiting on the killed process.
    handles->setReaction([&](pid_t pid, int signalNumber) {
        if (signalNumber != SIGKILL) return;
        const std::size_t waited = handles->waits();
        ends = std::thread([&, pid, waited] {
            // Only after the quit has waited for it a few more times.
            pollUntil([&] { return handles->waits() >= waited + 3; }, 30s, 1ms);
            processes.remove(pid);
        });
    });
    auto env = environment;
    // With the kill limit far away, only the process's end can finish the quit.
    env.timings.killLimit = 30s;  // never reached
    EXPECT_EQ(ChromeProcessControl(env).quitChromeUsingProfile(p), std::nullopt);
    EXPECT_FALSE(processes.has(kBrowser))
        << "the quit was over before the killed browser had ended";
    // The thread exists only if SIGKILL was sent.
    if (ends.joinable()) ends.join();
    // Exactly one SIGTERM then one SIGKILL: the repeated waits send no further signals.
    EXPECT_EQ(handles->signals(), (std::vector<platform::FakeProcessHandles::Signal>{
                                      {kBrowser, SIGTERM}, {kBrowser, SIGKILL}}));
    // The reaction captures this test's local thread by reference, so it is cleared before that
    // local goes out of scope.
    handles->setReaction(nullptr);
}

TEST_F(ControllerWithDoublesTest, QuitLeavesChromesOnOtherProfilesBelowItAlone) {
    // Below the browser on the profile: its zygote, a Chrome it started for the person on another
    // profile with that one's helper processes (one naming the profile, one naming none), and a
    // Chrome on Chrome's own default profile with its renderer. Only the first two are quit.
    const std::string p = profile();
    // Under the browser: its zygote at +1, a Chrome on /home/u/Other at +10 with helpers +11 and
    // +12, and a Chrome with no profile argument at +13 with renderer +14.
    constexpr pid_t kBrowser = 99999700;
    processes.add(kBrowser, 1, chrome, {chrome.string(), "--user-data-dir=" + p});
    processes.add(kBrowser + 1, kBrowser, chrome, rewrittenHelper(chrome, "zygote", p));
    processes.add(kBrowser + 10, kBrowser, chrome,
                  {chrome.string(), "--user-data-dir=/home/u/Other", "https://example.com/"});
    processes.add(kBrowser + 11, kBrowser + 10, chrome,
                  rewrittenHelper(chrome, "renderer", "/home/u/Other"));
    processes.add(kBrowser + 12, kBrowser + 10, chrome, {chrome.string(), "--type=utility"});
    processes.add(kBrowser + 13, kBrowser, chrome, {chrome.string(), "https://example.com/"});
    processes.add(kBrowser + 14, kBrowser + 13, chrome, rewrittenHelper(chrome, "renderer", ""));
    // All three browsers are running Chrome applications to the workspace, so only their arguments
    // and ancestry tell them apart.
    for (const pid_t browser : {kBrowser, kBrowser + 10, kBrowser + 13}) {
        platform::RunningApplication application;
        application.processIdentifier = browser;
        application.startTime = 1000 + browser;
        application.bundleIdentifier = "com.google.Chrome";
        workspace->launch(application);
    }
    // The browser on the profile and its zygote end when asked; nothing else ever ends.
    handles->setReaction([&](pid_t pid, int signalNumber) {
        if (pid == kBrowser && signalNumber == SIGTERM) {
            processes.remove(kBrowser);
            processes.remove(kBrowser + 1);
        }
    });
    EXPECT_EQ(ChromeProcessControl(environment).quitChromeUsingProfile(p), std::nullopt);
    // Only the browser on the profile gets a request and a signal.
    EXPECT_EQ(workspace->requests(),
              (std::vector<platform::FakeWorkspace::Request>{{"terminate", kBrowser}}));
    EXPECT_EQ(handles->signals(),
              (std::vector<platform::FakeProcessHandles::Signal>{{kBrowser, SIGTERM}}));
    // Handles are opened only for the browser and its zygote, never for the other Chromes or their
    // helpers.
    EXPECT_EQ(handles->opened(), (std::vector<pid_t>{kBrowser, kBrowser + 1}));
    for (pid_t other = kBrowser + 10; other <= kBrowser + 14; ++other) {
        EXPECT_TRUE(processes.has(other)) << other;
    }
}

// ---- State machine ----

TEST_F(ControllerWithDoublesTest, SignInWindowOpensAndItsCloseIsReported) {
    // The sign-in window is launched with the sign-in arguments on the default profile, and its
    // folder is created before launch.
    auto& c = make();
    std::string error;
    ASSERT_TRUE(c.prepareWithSessionAndWait(session(), &error)) << error;
    auto process = launcher->lastProcess();
    ASSERT_TRUE(process);
    EXPECT_EQ(process->launchPath(), chrome.string());
    EXPECT_EQ(process->arguments(), signInWindowArguments(profile(), environment.launchSettings));
    EXPECT_TRUE(std::filesystem::is_directory(profile()));
    Json status = c.statusPayload();
    EXPECT_EQ(status["phase"], "active");
    EXPECT_EQ(status["message"], "Chrome is open for sign-in before session.");

    // Preparing again while it runs launches nothing new.
    ASSERT_TRUE(c.prepareWithSessionAndWait(session(), nullptr));
    EXPECT_EQ(launcher->processes().size(), 1u);

    // The window's end is reported on the queue, so the test polls for the idle phase.
    process->exit(0);
    ASSERT_TRUE(pollUntil([&] { return c.statusPayload()["phase"] == "idle"; }, 30s));
    EXPECT_EQ(c.statusPayload()["message"], "Chrome sign-in window closed.");
}

TEST_F(ControllerWithDoublesTest, SessionBrowserConnectsAndKeepsItsConnectionAcrossTicks) {
    // The session browser is launched with the marker, its Preferences are written before launch,
    // and it connects through the pipe factory's URL.
    auto& c = make();
    std::string error;
    ASSERT_TRUE(c.startWithSessionAndWait(session(), &error)) << error;
    auto process = launcher->lastProcess();
    EXPECT_EQ(process->arguments(),
              sessionBrowserArguments(profile(), kMarker, environment.launchSettings));
    // The profile is launched with preloading off and without Chrome's own restore at start (the
    // fresh-profile test is not affected).
    std::ifstream preferences(std::filesystem::path(profile()) / "Default" / "Preferences");
    const Json written = Json::parse(preferences, nullptr, false);
    EXPECT_EQ(written.value("/net/network_prediction_options"_json_pointer, -1),
              kNetworkPredictionNever);
    EXPECT_EQ(written.value("/session/restore_on_startup"_json_pointer, -1),
              kRestoreOnStartupNewTabPage);
    ASSERT_EQ(webSocketClient->connections().size(), 1u);
    EXPECT_EQ(webSocketClient->lastConnection()->url(), InMemoryDevToolsPipeFactory::kURL)
        << "connected through the launched Chrome's pipe";
    Json status = c.statusPayload();
    EXPECT_EQ(status["phase"], "active");
    EXPECT_EQ(status["message"], "Controlled Chrome is enforcing website rules.");

    // Neither ensureRunningForSession nor a second start relaunches or reconnects while the
    // browser runs.
    c.ensureRunningForSession(session());
    ASSERT_TRUE(c.startWithSessionAndWait(session(), nullptr));
    EXPECT_EQ(launcher->processes().size(), 1u);
    EXPECT_EQ(webSocketClient->connections().size(), 1u);

    // Chrome ends during the session: reported, and the next run launches it again.
    process->exit(137);
    ASSERT_TRUE(pollUntil([&] { return c.statusPayload()["phase"] == "error"; }, 30s));
    EXPECT_EQ(c.statusPayload()["message"], "Controlled Chrome exited.");
    // The Last Session file makes the profile restorable to isFreshChromeProfile, yet the relaunch
    // uses the same session arguments.
    std::filesystem::create_directories(std::filesystem::path(profile()) / "Default");
    std::ofstream(std::filesystem::path(profile()) / "Default" / "Last Session") << "x";
    ASSERT_TRUE(c.startWithSessionAndWait(session(), &error)) << error;
    ASSERT_EQ(launcher->processes().size(), 2u);
    EXPECT_EQ(launcher->lastProcess()->arguments(),
              sessionBrowserArguments(profile(), kMarker, environment.launchSettings));
}

TEST_F(ControllerWithDoublesTest, MarkedChromeOnTheProfileIsQuitAndRelaunchedNotAdopted) {
    // A session browser that an earlier program left (or that someone started with the
    // session's arguments) answers no pipe of ours: it is quit and the session browser launched.
    // (Its pid lies above every pid the system hands out, so the quit signals nothing real.)
    constexpr pid_t kLeftOver = 99999999;
    // The entry has everything adoptableChromePID asks for, yet the controller quits it instead of
    // adopting it.
    processes.add(
        kLeftOver, 1, chrome,
        {chrome.string(), "--user-data-dir=" + profile(), "--remote-debugging-pipe", kMarker});
    platform::RunningApplication application;
    application.processIdentifier = kLeftOver;
    application.startTime = 1000 + kLeftOver;
    application.bundleIdentifier = "com.google.Chrome";
    workspace->launch(application);
    auto& c = make();
    std::string error;
    ASSERT_TRUE(c.startWithSessionAndWait(session(), &error)) << error;
    // The first workspace request is the normal quit of the left-over.
    ASSERT_FALSE(workspace->requests().empty());
    EXPECT_EQ(workspace->requests().front(),
              (platform::FakeWorkspace::Request{"terminate", kLeftOver}));
    // One launch and one connection through the factory's pipe show the session browser replaced
    // it.
    ASSERT_EQ(launcher->processes().size(), 1u) << "launched, not adopted";
    EXPECT_EQ(webSocketClient->connections().size(), 1u);
    EXPECT_EQ(webSocketClient->lastConnection()->url(), InMemoryDevToolsPipeFactory::kURL);
    EXPECT_EQ(c.statusPayload()["phase"], "active");
}

TEST_F(ControllerWithDoublesTest, NothingStartsBesideAnEarlierChromeThatHasNotEnded) {
    // What is left of a Chrome killed from outside: a helper process on the profile, handed to
    // another parent, that not even a kill ends (the kernel holds it). Neither the session
    // browser nor the sign-in window starts beside it; the call fails with the quit's text. Once
    // it has ended, Chrome starts.
    constexpr pid_t kLeftOver = 99999800;
    auto& c = make();
    // The expected error names the pid and the "(chrome)" process name.
    const std::string expected = "Chrome on the controlled profile did not end: its process " +
                                 std::to_string(kLeftOver) +
                                 " (chrome) still runs after it was "
                                 "killed.";
    struct Entry {
        const char* name;
        std::function<bool(std::string*)> call;
    };
    // Both starting calls are run through the same steps, so each must refuse to start beside the
    // left-over helper.
    for (const Entry& entry :
         {Entry{"session", [&](std::string* e) { return c.startWithSessionAndWait(session(), e); }},
          Entry{"sign-in",
                [&](std::string* e) { return c.prepareWithSessionAndWait(session(), e); }}}) {
        SCOPED_TRACE(entry.name);
        // stop resets the controller between the two entries.
        c.stop();
        // The left-over is a rewritten renderer on the profile under pid 1.
        processes.add(kLeftOver, 1, chrome, rewrittenHelper(chrome, "renderer", profile()));
        // With the reaction cleared, SIGKILL no longer removes entries, so the helper survives
        // being killed.
        handles->setReaction(nullptr);
        const std::size_t launched = launcher->processes().size();
        std::string error;
        // The call fails with the quit's text, launches nothing and leaves the phase at error.
        EXPECT_FALSE(entry.call(&error));
        EXPECT_EQ(error, expected);
        EXPECT_EQ(launcher->processes().size(), launched) << "started beside it";
        const Json status = c.statusPayload();
        EXPECT_EQ(status["phase"], "error");
        EXPECT_EQ(status["message"], expected);
        const auto signals = handles->signals();
        EXPECT_FALSE(signals.empty());
        // The last signal sent is the kill of the left-over.
        EXPECT_EQ(signals.back(), (platform::FakeProcessHandles::Signal{kLeftOver, SIGKILL}));

        // Once the helper leaves the listing, the same call succeeds and launches exactly one
        // Chrome.
        processes.remove(kLeftOver);
        EXPECT_TRUE(entry.call(&error)) << error;
        EXPECT_EQ(launcher->processes().size(), launched + 1);
    }
}

TEST_F(ControllerWithDoublesTest, ChromeEndingBeforeItsFirstAnswerDidNotExposeDevTools) {
    // Chrome's first answer never comes: Chrome is seen to end first, or its pipe fails the
    // handshake (the double refuses it with the pipe's own text).
    auto manual =
        std::make_shared<InMemoryWebSocketClient>(InMemoryWebSocketClient::Handshake::manual);
    environment.devToolsPipes = std::make_shared<InMemoryDevToolsPipeFactory>(manual);
    auto& c = make();
    // Both paths run on the same controller and must give the same text: the process ending first
    // (true) or the handshake being refused (false).
    for (const bool exitFirst : {true, false}) {
        const std::size_t before = manual->connections().size();
        // The peer waits until a connection made in this round has begun connecting, then acts.
        std::thread peer([&] {
            pollUntil(
                [&] {
                    return manual->connections().size() > before &&
                           manual->lastConnection()->connectCalled();
                },
                30s);
            if (exitFirst) {
                // Ends the process launched in this round.
                launcher->lastProcess()->exit(1);
            } else {
                manual->lastConnection()->refuseHandshake(
                    "Controlled Chrome did not expose DevTools.");
            }
        });
        std::string error;
        EXPECT_FALSE(c.startWithSessionAndWait(session(), &error)) << exitFirst;
        peer.join();
        // Either path gives the same error text and error status.
        EXPECT_EQ(error, "Controlled Chrome did not expose DevTools.") << exitFirst;
        const Json status = c.statusPayload();
        EXPECT_EQ(status["phase"], "error");
        EXPECT_EQ(status["message"], "Controlled Chrome did not expose DevTools.");
        if (!exitFirst) {
            // A silent Chrome stays the task; the next run quits it and launches again.
            EXPECT_TRUE(onQueue([&](auto& q) { return q.task() == launcher->lastProcess(); }));
        }
    }
}

TEST_F(ControllerWithDoublesTest, LaunchAndProfileFailuresAreReported) {
    auto& c = make();
    // A launch error's text is passed through to the caller and sets the error phase.
    launcher->setLaunchError("Permission denied");
    std::string error;
    EXPECT_FALSE(c.startWithSessionAndWait(session(), &error));
    EXPECT_EQ(error, "Permission denied");
    EXPECT_EQ(c.statusPayload()["phase"], "error");
    // An empty launch error is replaced by the generic "could not be launched" text.
    launcher->setLaunchError("");
    EXPECT_FALSE(c.prepareWithSessionAndWait(session(), &error));
    EXPECT_EQ(error, "Controlled Chrome could not be launched.");

    // nullopt clears the launch error for the next step.
    launcher->setLaunchError(std::nullopt);
    // A regular file in the profile path makes the profile folder impossible to create.
    root.write("file", "x");
    // The failure text comes from making the folder, not from the launch.
    EXPECT_FALSE(c.startWithSessionAndWait(session((root / "file" / "Profile").string()), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error, "Controlled Chrome could not be launched.");
    // The two failed launches above make the count 2, so no third launch was tried.
    EXPECT_EQ(launcher->processes().size(), 2u) << "nothing launched without a profile folder";
}

TEST_F(ControllerWithDoublesTest, ChromeNotInstalledIsUnavailableAndStopsTheOwnedChrome) {
    auto& c = make();
    // An owned sign-in Chrome runs before the executable disappears.
    ASSERT_TRUE(c.prepareWithSessionAndWait(session(), nullptr));
    auto process = launcher->lastProcess();
    // Deleting the file at the Chrome path makes Chrome count as not installed.
    std::filesystem::remove(chrome);
    std::string error;
    EXPECT_FALSE(c.startWithSessionAndWait(session(), &error));
    // The start fails with the install message, the phase becomes unavailable with chromeInstalled
    // false, and the owned Chrome is sent terminate first.
    EXPECT_EQ(error, "Google Chrome is required for controlled website sessions.");
    Json status = c.statusPayload();
    EXPECT_EQ(status["phase"], "unavailable");
    EXPECT_EQ(status["chromeInstalled"], false);
    EXPECT_EQ(process->signals().front(), "terminate");
}

TEST_F(ControllerWithDoublesTest, ReleaseStopAndCancelLetGoAsTheySay) {
    auto& c = make();
    // A session without websites is no browser session: letting go leaves Chrome running.
    ASSERT_TRUE(c.prepareWithSessionAndWait(session(), nullptr));
    auto signIn = launcher->lastProcess();
    // A session with an empty websites array releases the sign-in window instead of enforcing.
    c.ensureRunningForSession(Json{{"id", "x"}, {"websites", Json::array()}});
    Json status = c.statusPayload();
    EXPECT_EQ(status["phase"], "idle");
    EXPECT_EQ(status["message"], "Controlled Chrome is idle.");
    // The released Chrome got no signal.
    EXPECT_TRUE(signIn->signals().empty());
    signIn->exit(0);  // a released Chrome's end changes nothing
    // Gives any exit handling on the queue time to run before the message is checked again.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(c.statusPayload()["message"], "Controlled Chrome is idle.");

    // Cancel releases only a non-enforcing controller on the same profile folder.
    const std::string folder = (root / "Other").string();
    ASSERT_TRUE(c.prepareWithSessionAndWait(session(folder), nullptr));
    // Canceling for another profile leaves the sign-in state unchanged.
    c.cancelPreparationForSession(session(profile()));
    EXPECT_EQ(c.statusPayload()["message"], "Chrome is open for sign-in before session.");
    // Canceling for the matching folder releases the window without signalling it.
    c.cancelPreparationForSession(session(folder));
    EXPECT_EQ(c.statusPayload()["message"],
              "Controlled Chrome is open without an active Quillaro session.");
    EXPECT_TRUE(launcher->lastProcess()->signals().empty());

    // Stop: SIGTERM now, SIGINT a second later while it still runs.
    ASSERT_TRUE(c.prepareWithSessionAndWait(session(folder), nullptr));
    // The next Chrome on that folder becomes owned again.
    auto owned = launcher->lastProcess();
    // stop sends terminate at once and later an interrupt, so the test polls for the second
    // signal.
    c.stop();
    EXPECT_EQ(c.statusPayload()["message"], "Controlled Chrome is idle.");
    EXPECT_EQ(owned->signals(), std::vector<std::string>{"terminate"});
    EXPECT_TRUE(pollUntil([&] { return owned->signals().size() == 2; }, 30s));
    EXPECT_EQ(owned->signals(), (std::vector<std::string>{"terminate", "interrupt"}));
}

TEST_F(ControllerWithDoublesTest, ProfileChangeEndsTheOwnedChromeFirst) {
    auto& c = make();
    // Preparing on another profile must first send terminate to the Chrome on the first profile,
    // then launch a second one.
    ASSERT_TRUE(c.prepareWithSessionAndWait(session(), nullptr));
    auto first = launcher->lastProcess();
    ASSERT_TRUE(c.prepareWithSessionAndWait(session((root / "Second").string()), nullptr));
    EXPECT_EQ(first->signals().front(), "terminate");
    EXPECT_EQ(launcher->processes().size(), 2u);
    // The status now reports the second profile.
    EXPECT_EQ(c.statusPayload()["profilePath"], (root / "Second").string());
}

TEST_F(ControllerWithDoublesTest, StatusPayloadHasExactlyItsFiveKeys) {
    auto& c = make();
    // keys collects the names in the order items() yields them; the expected list is alphabetical.
    Json status = c.statusPayload();
    std::vector<std::string> keys;
    for (const auto& [key, value] : status.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"chromeInstalled", "currentUrl", "message", "phase",
                                              "profilePath"}));
    EXPECT_EQ(status, (Json{{"phase", "idle"},
                            {"chromeInstalled", true},
                            {"profilePath", profile()},
                            {"currentUrl", ""},
                            {"message", "Controlled Chrome is idle."}}));
    // Idle, but a Chrome runs on the profile: shown as active; the stored phase stays idle.
    processes.add(700, 1, chrome, {chrome.string(), "--user-data-dir=" + profile()});
    status = c.statusPayload();
    EXPECT_EQ(status["phase"], "active");
    EXPECT_EQ(status["message"], "Controlled Chrome is open without an active Quillaro session.");
    // The stored phase, read on the queue, is still idle.
    EXPECT_EQ(onQueue([](auto& q) { return q.phase(); }), "idle");

    // Blocking entry points throw std::logic_error when run on the controller's own queue.
    EXPECT_THROW(onQueue([](auto& q) { return q.statusPayload(); }), std::logic_error);
    EXPECT_THROW(
        onQueue([](auto& q) { return q.startWithSessionAndWait(Json::object(), nullptr); }),
        std::logic_error);
}

TEST_F(ControllerWithDoublesTest, ProfileBrowserOpensTheDefaultProfileForSignIn) {
    auto& c = make();
    // The profile-browser session has exactly seven keys, a fixed profile name and a new id each
    // time it is made.
    const Json made = c.makeProfileBrowserSession();
    std::vector<std::string> keys;
    for (const auto& [key, value] : made.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"apps", "browserEnforcementEnabled",
                                              "controlledChromeUserDataDir", "id", "profileName",
                                              "websiteMode", "websites"}));
    EXPECT_EQ(made["profileName"], "Quillaro Profile Browser");
    EXPECT_NE(made["id"], c.makeProfileBrowserSession()["id"]);
    std::string error;
    // Opening it launches the sign-in arguments on the default profile.
    ASSERT_TRUE(c.openInternalProfileChromeAndWait(&error)) << error;
    EXPECT_EQ(launcher->lastProcess()->arguments(),
              signInWindowArguments(profile(), environment.launchSettings));
}

}  // namespace
}  // namespace quillaro::app
