// QuillaroDemo: a whole focus session through the Quillaro program, step by step.
//
//   QuillaroDemo --quillaro PATH --root DIR [--short]
//
// The helper must already be installed into DIR (scripts/demo does that) with its daemon
// running. The demo starts Quillaro with every location below DIR and Chromium as its Chrome,
// drives it through its JSON lines and checks what a user would see: the sample application
// stopped, the blocked page shown for a blocked website and an allowed one loaded, the status
// item counting down, the session extended, the status, the end (status item back to "Quil",
// stored session gone, the helper restored, Chromium left running without control, then ending
// with Quillaro). Everything it started is stopped before it exits. Exit status 0 when every check
// held.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quillaro/app/testing/DevToolsObserver.hpp"
#include "quillaro/app/testing/LocalHttpServer.hpp"
#include "quillaro/platform/ProcessTable.hpp"
#include "quillaro/testing/ChildProcess.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int failures = 0;

void step(const std::string& text) {
    std::printf("\n== %s\n", text.c_str());
    std::fflush(stdout);
}
void say(const std::string& text) {
    std::printf("   %s\n", text.c_str());
    std::fflush(stdout);
}
void check(bool condition, const std::string& what) {
    std::printf("   [%s] %s\n", condition ? "ok" : "FAILED", what.c_str());
    std::fflush(stdout);
    if (!condition) ++failures;
}

bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = 50ms) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(interval);
    }
    return done();
}

// The Quillaro program as a child: calls written as JSON lines, every output line read on a
// thread of its own; settlements kept by id, events in order.
class Program {
  public:
    Program(const std::string& executable, const fs::path& root, const fs::path& log,
            std::map<std::string, std::string> environment) {
        quillaro::testing::ChildProcess::Options options;
        options.setVariables = std::move(environment);
        options.passSanitizerOptions = true;
        options.standardInput = quillaro::testing::ChildProcess::Stream::pipe();
        options.standardOutput = quillaro::testing::ChildProcess::Stream::pipe();
        options.standardError = log;
        process_.emplace(std::vector<std::string>{executable, "--root", root.string()}, options);
        reader_ = std::thread([this] { read(); });
    }
    ~Program() {
        if (process_) process_->stop();
        if (reader_.joinable()) reader_.join();
    }

    Json call(const std::string& method, Json args = Json::array(),
              std::chrono::milliseconds timeout = 120s) {
        const long id = ++nextId_;
        Json line = {{"id", id}, {"method", method}, {"args", std::move(args)}};
        say("-> " + line.dump());
        process_->writeStandardInput(line.dump() + "\n");
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return settlements_.contains(id); })) {
            return Json{{"reject", {{"code", "demo_timeout"}, {"message", "no answer"}}}};
        }
        return settlements_[id];
    }
    // Waits for an event of `kind` after event number `from` that `matches`.
    std::optional<Json> waitForEvent(std::size_t from, const std::string& kind,
                                     const std::function<bool(const Json&)>& matches,
                                     std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        std::optional<Json> found;
        changed_.wait_for(lock, timeout, [&] {
            for (std::size_t index = from; index < events_.size(); ++index) {
                if (events_[index]["event"] == kind && matches(events_[index]["data"])) {
                    found = events_[index]["data"];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::size_t eventCount() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    // Closes the input: the program ends once every call has settled.
    int finish() {
        process_->closeStandardInput();
        auto status = process_->waitForExit(60s);
        exited_ = true;
        if (reader_.joinable()) reader_.join();
        return status ? quillaro::testing::ChildProcess::exitCode(*status) : -1;
    }

  private:
    void read() {
        std::string buffer;
        while (true) {
            auto result = process_->readStandardOutput(buffer, 500ms);
            std::size_t newline;
            while ((newline = buffer.find('\n')) != std::string::npos) {
                handle(buffer.substr(0, newline));
                buffer.erase(0, newline + 1);
            }
            if (result == quillaro::testing::ChildProcess::ReadResult::ended) return;
            // After the program ended, a process it left running may still hold the pipe.
            if (result == quillaro::testing::ChildProcess::ReadResult::timedOut && exited_) return;
        }
    }
    void handle(const std::string& text) {
        Json line = Json::parse(text, nullptr, false);
        if (line.is_discarded()) return;
        if (line.contains("event")) {
            const Json& data = line["data"];
            if (line["event"] == "statusItem") {
                say("status item: \"" + data.value("title", "") + "\"  (" +
                    data.value("toolTip", "") + ")");
            } else if (line["event"] == "notification") {
                say("notification: \"" + data.value("title", "") + "\" - " +
                    data.value("body", ""));
            } else if (line["event"] == "beep") {
                say("beep");
            }
        } else if (line.contains("id")) {
            say("<- " + (line.contains("reject") ? line.dump() : line.dump().substr(0, 400)));
        }
        std::lock_guard lock(mutex_);
        if (line.contains("event")) {
            events_.push_back(line);
        } else if (line.contains("id") && line["id"].is_number()) {
            settlements_[line["id"].get<long>()] = line;
        }
        changed_.notify_all();
    }

    std::optional<quillaro::testing::ChildProcess> process_;
    std::thread reader_;
    std::atomic<long> nextId_{0};
    std::atomic<bool> exited_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<long, Json> settlements_;
    std::vector<Json> events_;
};

// The sample application: Distractor.app, whose executable is a copy of sleep.
fs::path makeSampleApplication(const fs::path& folder) {
    fs::path bundle = folder / "Distractor.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::copy_file("/bin/sleep", bundle / "Contents" / "MacOS" / "Distractor",
                  fs::copy_options::overwrite_existing);
    std::ofstream(bundle / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\"><dict>\n"
           "<key>CFBundleIdentifier</key><string>com.example.Distractor</string>\n"
           "<key>CFBundleName</key><string>Distractor</string>\n"
           "</dict></plist>\n";
    for (fs::path part = bundle / "Contents" / "MacOS" / "Distractor"; part != folder.parent_path();
         part = part.parent_path()) {
        std::error_code error;
        fs::permissions(part,
                        fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                            fs::perms::group_exec,
                        fs::perm_options::add, error);
        if (part == part.root_path()) break;
    }
    return bundle;
}

std::string readFile(const fs::path& path) {
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// The pids of processes whose command line holds `needle` (a path unique to this demo).
std::vector<pid_t> processesMentioning(const std::string& needle) {
    std::vector<pid_t> found;
    for (const auto& process : quillaro::platform::listProcesses()) {
        if (process.pid == getpid()) continue;
        if (quillaro::platform::joinedCommandLine(process.arguments).find(needle) !=
            std::string::npos) {
            found.push_back(process.pid);
        }
    }
    return found;
}

Json helperStatus(const fs::path& helper, const std::map<std::string, std::string>& environment) {
    quillaro::testing::ChildProcess::Options options;
    options.setVariables = environment;
    options.standardOutput = quillaro::testing::ChildProcess::Stream::pipe();
    quillaro::testing::ChildProcess status({helper.string(), "status"}, options);
    std::string output, error;
    status.readOutputUntilEnd(output, error, 30s);
    status.waitForExit(30s);
    Json json = Json::parse(output, nullptr, false);
    return json.is_object() ? json : Json::object();
}

}  // namespace

int main(int argc, char** argv) {
    std::string quillaro;
    fs::path root;
    bool shortRun = false;
    for (int index = 1; index < argc; ++index) {
        std::string argument = argv[index];
        if (argument == "--quillaro" && index + 1 < argc) {
            quillaro = argv[++index];
        } else if (argument == "--root" && index + 1 < argc) {
            root = fs::absolute(argv[++index]);
        } else if (argument == "--short") {
            shortRun = true;
        } else {
            std::fprintf(stderr, "usage: QuillaroDemo --quillaro PATH --root DIR [--short]\n");
            return 2;
        }
    }
    if (quillaro.empty() || root.empty()) {
        std::fprintf(stderr, "usage: QuillaroDemo --quillaro PATH --root DIR [--short]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    // The helper's locations below the root, for the helper runs Quillaro makes (`status`).
    const fs::path shared = root / "Users/Shared/Quillaro";
    std::map<std::string, std::string> helperEnvironment = {
        {"QUILLARO_STATE_DIR", (root / "state").string()},
        {"QUILLARO_COMMAND_DIR", (shared / "Commands").string()},
        {"QUILLARO_HOSTS_PATH", (root / "etc/hosts").string()},
        {"QUILLARO_PF_CONF_PATH", (root / "etc/pf.conf").string()},
        {"QUILLARO_PF_ANCHOR_PATH", (root / "etc/pf.anchors/at.vorn.quillaro").string()},
        {"QUILLARO_PF_TOKEN_PATH", (root / "etc/QuillaroPFToken").string()},
        {"QUILLARO_RESOLVER_DIR", (root / "etc/resolver").string()},
    };
    const fs::path helper = root / "Library/PrivilegedHelperTools/at.vorn.quillaro.helper";
    const fs::path profile =
        root / "home/Library/Application Support/Quillaro/ControlledChrome/Profile";
    const fs::path defaults = root / "config/Quillaro/at.vorn.quillaro.json";

    step("Websites served from 127.0.0.1 (*.localhost resolves there in Chromium)");
    quillaro::app::browsertest::LocalHttpServer server;
    const std::string port = std::to_string(server.port());
    say("http://distraction.localhost:" + port + "/ and http://video.localhost:" + port +
        "/ will be blocked; http://work.localhost:" + port + "/ stays allowed");

    step("Start Quillaro with every location below " + root.string() + ", Chromium as its Chrome");
    auto environment = helperEnvironment;
    environment["QUILLARO_CHROME_EXECUTABLE"] = "/usr/bin/chromium";
    // The controlled Chromium answers only Quillaro's pipe; for the demo it also opens a loopback
    // port (chosen by Chromium and named in the profile), which the program never does.
    environment["QUILLARO_TEST_DEVTOOLS_PORT"] = "0";
    Program program(quillaro, root, root / "quillaro.log", environment);

    step("getPermissionState: the helper installed into the temporary root");
    Json permission = program.call("getPermissionState");
    check(permission["resolve"]["helperState"] == "installed" &&
              permission["resolve"]["launchDaemonLoaded"] == true,
          "helper installed and its daemon running");

    step("startSession: Distractor.app and two websites, blocklist, 1 minute");
    fs::path bundle = makeSampleApplication(root / "Applications");
    Json request = {
        {"durationMinutes", 1},
        {"profileName", "Demo"},
        {"websiteMode", "blocklist"},
        {"apps", Json::array({{{"id", "com.example.Distractor"},
                               {"bundleIdentifier", "com.example.Distractor"},
                               {"name", "Distractor"},
                               {"path", bundle.string()},
                               {"isRunning", false}}})},
        {"websites",
         Json::array(
             {{{"id", "w1"}, {"domain", "distraction.localhost"}, {"includeSubdomains", true}},
              {{"id", "w2"}, {"domain", "video.localhost"}, {"includeSubdomains", true}}})}};
    Json started = program.call("startSession", Json::array({request}));
    check(started.contains("resolve"), "session started");
    const Json session = started.value("resolve", Json::object());
    say("ends at " + session.value("endsAt", "?"));

    step("A second start while the session runs is refused");
    Json again = program.call("startSession", Json::array({Json::object()}));
    check(again["reject"]["code"] == "session_active", "refused with session_active");

    step("Launch Distractor.app as an ordinary user (uid 65534)");
    std::size_t eventsBefore = program.eventCount();
    auto launchedAt = Clock::now();
    quillaro::testing::ChildProcess sample(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         (bundle / "Contents/MacOS/Distractor").string(), "3600"});
    auto ended = sample.waitForExit(20s);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - launchedAt);
    check(ended.has_value(),
          "Distractor stopped " + std::to_string(elapsed.count()) + " ms after its start (signal " +
              std::to_string(ended && WIFSIGNALED(*ended) ? WTERMSIG(*ended) : 0) + ")");
    auto notified = program.waitForEvent(
        eventsBefore, "notification",
        [](const Json& data) { return data.value("title", "") == "App locked by Quillaro"; }, 10s);
    check(notified.has_value(), "notification \"App locked by Quillaro\"");
    auto blockingTitle = program.waitForEvent(
        eventsBefore, "statusItem",
        [](const Json& data) { return data.value("title", "") == "Quil blocking Distractor"; },
        10s);
    check(blockingTitle.has_value(), "status item shows \"Quil blocking Distractor\"");
    say("the helper's event log: " + readFile(shared / "blocked-app-events.json").substr(0, 300));

    step(
        "The controlled Chromium, watched through a DevTools connection of the demo's own (a "
        "test-only port)");
    std::string activePort;
    pollUntil(
        [&] {
            activePort = readFile(profile / "DevToolsActivePort");
            return !activePort.empty();
        },
        30s);
    std::istringstream portLines(activePort);
    std::string devToolsPort, devToolsPath;
    std::getline(portLines, devToolsPort);
    std::getline(portLines, devToolsPath);
    std::optional<quillaro::app::browsertest::DevToolsObserver> observer;
    try {
        observer.emplace("ws://127.0.0.1:" + devToolsPort + devToolsPath);
    } catch (const std::exception& error) {
        say(std::string("no DevTools connection: ") + error.what());
    }
    check(observer.has_value(), "connected to the controlled Chromium at port " + devToolsPort);
    if (observer) {
        std::string blockedTab =
            observer->createTarget("http://distraction.localhost:" + port + "/");
        std::string blockedURL;
        bool blocked = pollUntil(
            [&] {
                blockedURL = observer->targetURL(blockedTab);
                return blockedURL.rfind("data:", 0) == 0 &&
                       blockedURL.find("quillaro-blocked=1") != std::string::npos;
            },
            30s);
        check(blocked, "distraction.localhost replaced by the blocked page");
        std::string allowedTab = observer->createTarget("http://work.localhost:" + port + "/");
        bool allowed = pollUntil([&] { return server.sawHost("work.localhost"); }, 30s);
        check(
            allowed && observer->targetURL(allowedTab).find("work.localhost") != std::string::npos,
            "work.localhost loaded from the server");
        // Whatever the blocked page might fetch on its own (its icon, say) is counted too.
        std::this_thread::sleep_for(1s);
        const auto refused = server.requestsFor("distraction.localhost");
        for (const auto& request : refused) say("request for " + request.host + request.target);
        check(refused.empty(),
              std::string("the server ") + (refused.empty() ? "did not" : "did") +
                  " receive a request for distraction.localhost before the blocked page replaced "
                  "it");
    }

    step("The status item counts down");
    std::size_t mark = program.eventCount();
    auto countdown = program.waitForEvent(
        mark, "statusItem",
        [](const Json& data) {
            const std::string title = data.value("title", "");
            return title.rfind("Quil ", 0) == 0 && title.find(':') != std::string::npos &&
                   title.find("blocking") == std::string::npos;
        },
        15s);
    check(countdown.has_value(), "countdown " + (countdown ? countdown->value("title", "") : ""));

    const int extraMinutes = shortRun ? 0 : 1;
    step("updateActiveSession: " + std::to_string(extraMinutes) + " more minute(s)");
    Json updated =
        program.call("updateActiveSession", Json::array({{{"additionalMinutes", extraMinutes}}}));
    check(updated.contains("resolve"),
          "session updated, ends at " + updated["resolve"].value("endsAt", std::string("?")));

    step("getBlockerStatus during the session");
    Json status = program.call("getBlockerStatus");
    check(status["resolve"]["phase"] == "active", "helper phase \"active\"");
    check(status["resolve"]["controlledBrowser"]["phase"] == "active",
          "controlled browser \"" + status["resolve"]["controlledBrowser"].value("message", "") +
              "\"");

    step("Quitting during the session is refused");
    Json quit = program.call("host.terminate");
    check(quit["resolve"]["terminated"] == false, "quit refused");

    step("Waiting for the end of the session");
    mark = program.eventCount();
    auto idle = program.waitForEvent(
        mark, "statusItem", [](const Json& data) { return data.value("title", "") == "Quil"; },
        shortRun ? 150s : 210s);
    check(idle.has_value(), "status item back to \"Quil\"");
    Json active = program.call("getActiveSession");
    check(active.contains("resolve") && active["resolve"].is_null(), "no active session");
    Json stored = Json::parse(readFile(defaults), nullptr, false);
    check(stored.is_object() && !stored.contains("QuillaroActiveSession"), "stored session gone");
    bool restored = pollUntil(
        [&] { return helperStatus(helper, helperEnvironment)["phase"] == "idle"; }, 30s, 500ms);
    check(restored, "the helper restored the system (phase \"idle\")");
    auto chromium = processesMentioning("--user-data-dir=" + profile.string());
    check(!chromium.empty(),
          "Chromium still running (" + std::to_string(chromium.size()) + " processes)");
    Json after = program.call("getBlockerStatus");
    say("controlled browser: " + after["resolve"]["controlledBrowser"].value("message", ""));

    step("Shutting down what the demo started");
    observer.reset();
    int exitCode = program.finish();
    check(exitCode == 0, "Quillaro ended");
    check(
        pollUntil(
            [&] { return processesMentioning("--user-data-dir=" + profile.string()).empty(); }, 5s),
        "the controlled Chromium ended with Quillaro (its DevTools pipe closed)");
    for (pid_t pid : processesMentioning("--user-data-dir=" + profile.string()))
        ::kill(pid, SIGTERM);
    bool gone = pollUntil(
        [&] { return processesMentioning("--user-data-dir=" + profile.string()).empty(); }, 15s);
    if (!gone) {
        for (pid_t pid : processesMentioning("--user-data-dir=" + profile.string()))
            ::kill(pid, SIGKILL);
    }
    check(pollUntil(
              [&] { return processesMentioning("--user-data-dir=" + profile.string()).empty(); },
              15s),
          "Chromium stopped");

    std::printf("\n%s (%d check%s failed)\n", failures == 0 ? "Demo complete" : "Demo FAILED",
                failures, failures == 1 ? "" : "s");
    return failures == 0 ? 0 : 1;
}
