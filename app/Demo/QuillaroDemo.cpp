// QuillaroDemo: a whole focus session through the Quillaro program, step by step.
//
//   QuillaroDemo --quillaro PATH --root DIR --user UID [--short]
//
// The helper must already be installed into DIR (scripts/demo does that) with its daemon
// running and UID as its first ordinary user id. UID is the demo's own account: the sample
// application runs as it, and Quillaro is given it as its first ordinary user id too, so neither
// may stop a process of anybody else (root's, the system's, a person's). The demo refuses to
// start while any process of UID or above runs.
//
// The demo starts a bystander first: a headless Chromium of another user id, on a profile of its
// own, which must still run when the session is over. Then it starts Quillaro with every location
// below DIR and Chromium as its Chrome, drives it through its JSON lines and checks what a user
// would see: the sample application stopped, the blocked page shown for a blocked website and an
// allowed one loaded, the status item counting down, the session extended, the status, the end
// (status item back to "Quil", stored session gone, the helper restored, Chromium left running
// without control, then ending with Quillaro). Everything it started is stopped before it exits,
// and nothing else is ever signalled. Exit status 0 when every check held.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include <stdexcept>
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
    // The data of every event of `kind` so far.
    std::vector<Json> eventsOf(const std::string& kind) {
        std::lock_guard lock(mutex_);
        std::vector<Json> found;
        for (const Json& event : events_) {
            if (event["event"] == kind) found.push_back(event["data"]);
        }
        return found;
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

// The real user id of process `pid` (the first "Uid:" field of its status); none when it has
// ended or cannot be read.
std::optional<uid_t> realUserOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        unsigned long user = 0;
        if (fields >> user) return static_cast<uid_t>(user);
        return std::nullopt;
    }
    return std::nullopt;
}

// The processes (other than this one) whose real user id is at least `firstUser`.
std::vector<pid_t> processesOfUsersFrom(uid_t firstUser) {
    std::vector<pid_t> found;
    for (pid_t pid : quillaro::platform::listProcessIdentifiers()) {
        if (pid == getpid()) continue;
        if (auto user = realUserOf(pid); user && *user >= firstUser) found.push_back(pid);
    }
    return found;
}

// A user id for the bystander: from 59999 down (the top of the range Linux gives people), the
// first without an account and without a process, so the bystander is nobody real.
std::optional<uid_t> unusedPersonUserID() {
    std::vector<uid_t> running;
    for (pid_t pid : quillaro::platform::listProcessIdentifiers()) {
        if (auto user = realUserOf(pid)) running.push_back(*user);
    }
    for (uid_t candidate = 59999; candidate >= 59000; --candidate) {
        if (::getpwuid(candidate) != nullptr) continue;
        if (std::find(running.begin(), running.end(), candidate) != running.end()) continue;
        return candidate;
    }
    return std::nullopt;
}

// A person's Chromium the demo has nothing to do with: headless, run as `user` on a profile below
// `folder`, started before the session. Its processes are told apart by that user and profile;
// only they are ever signalled, and only by stop().
class BystanderBrowser {
  public:
    BystanderBrowser(uid_t user, const fs::path& folder)
        : user_(user), profile_(folder / "profile") {
        fs::create_directories(profile_);
        for (const fs::path& path : {folder, profile_}) {
            if (::chown(path.c_str(), user, user) != 0 || ::chmod(path.c_str(), 0700) != 0) {
                throw std::runtime_error("cannot hand " + path.string() + " to the bystander");
            }
        }
        quillaro::testing::ChildProcess::Options options;
        options.inheritEnvironment = false;
        options.setVariables = {{"HOME", folder.string()}, {"PATH", "/usr/bin:/bin"}};
        options.standardError = folder.parent_path() / "bystander-chromium.log";
        options.ownProcessGroup = true;
        const std::string id = std::to_string(user);
        process_.emplace(
            std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                     "--clear-groups", "/usr/bin/chromium", "--headless=new",
                                     "--no-first-run", "--disable-gpu", "--remote-debugging-port=0",
                                     "--user-data-dir=" + profile_.string(), "about:blank"},
            options);
    }
    ~BystanderBrowser() { stop(); }
    BystanderBrowser(const BystanderBrowser&) = delete;
    BystanderBrowser& operator=(const BystanderBrowser&) = delete;

    // Waits until Chromium runs (its DevTools port is written) and notes its program.
    bool waitUntilRunning(std::chrono::milliseconds timeout) {
        const bool started = pollUntil(
            [&] { return fs::exists(profile_ / "DevToolsActivePort") || !process_->isRunning(); },
            timeout);
        if (!started || !process_->isRunning()) return false;
        program_ = quillaro::platform::readExecutablePath(process_->pid());
        return !program_.empty();
    }
    // True while the browser process the demo started still runs the same program.
    bool stillRuns() {
        return process_->isRunning() &&
               quillaro::platform::readExecutablePath(process_->pid()) == program_;
    }
    // Every process of the bystander's user on its profile: the browser and its own processes.
    std::vector<pid_t> processes() const {
        std::vector<pid_t> found;
        for (pid_t pid : processesMentioning(profile_.string())) {
            if (realUserOf(pid) == user_) found.push_back(pid);
        }
        return found;
    }
    pid_t pid() const { return process_->pid(); }
    const fs::path& program() const { return program_; }

    // Ends the bystander's processes: asked first, killed after 15 s.
    void stop() {
        if (!process_) return;
        for (pid_t pid : processes()) ::kill(pid, SIGTERM);
        if (!pollUntil([&] { return processes().empty(); }, 15s)) {
            for (pid_t pid : processes()) ::kill(pid, SIGKILL);
            pollUntil([&] { return processes().empty(); }, 15s);
        }
        process_.reset();  // reaped (killed with its group if it still ran)
    }

  private:
    uid_t user_;
    fs::path profile_;
    fs::path program_;
    std::optional<quillaro::testing::ChildProcess> process_;
};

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
    constexpr const char* usage =
        "usage: QuillaroDemo --quillaro PATH --root DIR --user UID [--short]\n";
    std::string quillaro;
    fs::path root;
    std::optional<uid_t> demoUser;
    bool shortRun = false;
    for (int index = 1; index < argc; ++index) {
        std::string argument = argv[index];
        if (argument == "--quillaro" && index + 1 < argc) {
            quillaro = argv[++index];
        } else if (argument == "--root" && index + 1 < argc) {
            root = fs::absolute(argv[++index]);
        } else if (argument == "--user" && index + 1 < argc) {
            const std::string text = argv[++index];
            const bool digits = !text.empty() && text.size() <= 10 &&
                                text.find_first_not_of("0123456789") == std::string::npos;
            const unsigned long long value = digits ? std::stoull(text) : 0;
            if (value == 0 || value >= 4294967295ull) {
                std::fprintf(stderr,
                             "QuillaroDemo: --user needs a decimal user id, not root's 0: %s\n",
                             text.c_str());
                return 2;
            }
            demoUser = static_cast<uid_t>(value);
        } else if (argument == "--short") {
            shortRun = true;
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (quillaro.empty() || root.empty() || !demoUser) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string demoUserText = std::to_string(*demoUser);

    // The daemon and Quillaro may stop processes of the demo's user id and above: nothing but the
    // demo's own may run there.
    if (auto others = processesOfUsersFrom(*demoUser); !others.empty()) {
        std::fprintf(stderr,
                     "QuillaroDemo: %zu process(es) of user id %s or above run here (pid %d "
                     "first); the demo's helper could stop them, so it does not start\n",
                     others.size(), demoUserText.c_str(), static_cast<int>(others.front()));
        return 1;
    }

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

    step("A bystander: another user's Chromium, started before anything of the demo's");
    std::optional<BystanderBrowser> bystander;
    const std::optional<uid_t> bystanderUser = unusedPersonUserID();
    check(bystanderUser.has_value(), "a user id without account or process for the bystander");
    if (bystanderUser) {
        try {
            bystander.emplace(*bystanderUser, root / "bystander");
        } catch (const std::exception& error) {
            say(std::string("no bystander: ") + error.what());
        }
    }
    if (bystander) {
        const bool running = bystander->waitUntilRunning(60s);
        check(running, "Chromium of user id " + std::to_string(*bystanderUser) + " runs: pid " +
                           std::to_string(bystander->pid()) + " (" + bystander->program().string() +
                           "), " + std::to_string(bystander->processes().size()) + " processes");
        if (!running)
            say("its output: " + readFile(root / "bystander-chromium.log").substr(0, 600));
    } else if (bystanderUser) {
        check(false, "the bystander's Chromium started");
    }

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
    // Like the daemon, Quillaro (root here) stops only the processes of the demo's user id.
    environment["QUILLARO_FIRST_ORDINARY_UID"] = demoUserText;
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

    step("Launch Distractor.app as the demo's own user (uid " + demoUserText + ")");
    std::size_t eventsBefore = program.eventCount();
    auto launchedAt = Clock::now();
    quillaro::testing::ChildProcess sample(
        {"/usr/bin/setpriv", "--reuid=" + demoUserText, "--regid=" + demoUserText, "--clear-groups",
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
    // Whatever the helper or Quillaro stopped is reported: the helper's event log, Quillaro's
    // notifications and status item name the sample application alone.
    std::vector<std::string> othersStopped;
    Json helperEvents = Json::parse(readFile(shared / "blocked-app-events.json"), nullptr, false);
    if (!helperEvents.is_array()) helperEvents = Json::array();  // none logged
    for (const Json& event : helperEvents) {
        if (event.value("bundleIdentifier", "") != "com.example.Distractor") {
            othersStopped.push_back("helper: " + event.value("name", "?"));
        }
    }
    for (const Json& data : program.eventsOf("notification")) {
        if (data.value("title", "") == "App locked by Quillaro" &&
            data.value("body", "").rfind("Distractor ", 0) != 0) {
            othersStopped.push_back("notification: " + data.value("body", ""));
        }
    }
    for (const Json& data : program.eventsOf("statusItem")) {
        const std::string title = data.value("title", "");
        if (title.find("blocking") != std::string::npos && title != "Quil blocking Distractor") {
            othersStopped.push_back("status item: " + title);
        }
    }
    for (const std::string& other : othersStopped) say("stopped besides Distractor: " + other);
    check(othersStopped.empty(), "the helper and Quillaro stopped Distractor and nothing else");
    if (bystander) {
        const bool survived = bystander->stillRuns();
        check(survived, "the bystander's Chromium (user id " + std::to_string(*bystanderUser) +
                            ") ran through the whole session: pid " +
                            std::to_string(bystander->pid()) +
                            (survived ? " still runs" : " was stopped"));
    }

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
    if (bystander) {
        bystander->stop();
        check(bystander->processes().empty(), "the bystander's Chromium stopped");
    }

    std::printf("\n%s (%d check%s failed)\n", failures == 0 ? "Demo complete" : "Demo FAILED",
                failures, failures == 1 ? "" : "s");
    return failures == 0 ? 0 : 1;
}
