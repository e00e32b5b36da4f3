/*
 * Builds a throwaway headless-Chromium test environment inside a private temporary folder, with
 * its own home, config, cache and temp directories, a log file and a default profile.
 * RecordingProcessLauncher wraps the real launcher, keeps every process it starts, and can run a
 * one-shot callback just before the next launch. The harness hands the prepared environment to
 * each controller it makes, and polls a profile's DevToolsActivePort file for the endpoint. On
 * destruction it kills every process whose command line names the folder, waits for launched
 * processes to end, then deletes the folder.
 */
#include "quillaro/app/testing/ControlledChromeHarness.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

#include "quillaro/app/PosixDevToolsPipeFactory.hpp"
#include "quillaro/app/testing/ChromiumProcess.hpp"
#include "quillaro/app/testing/Polling.hpp"

namespace quillaro::app::browsertest {

std::shared_ptr<platform::LaunchedProcess> RecordingProcessLauncher::makeProcess(
    std::string launchPath, std::vector<std::string> arguments) {
    // The callback is taken out under the lock and cleared by the exchange, so it runs at most
    // once, and it runs after the lock is released so it may call beforeNextProcess or processes
    // on this same non-recursive mutex.
    std::function<void()> before;
    {
        std::lock_guard lock(mutex_);
        before = std::exchange(beforeNext_, nullptr);
    }
    if (before) before();
    // Only the bookkeeping is guarded; the real launch runs without the lock.
    auto process = launcher_.makeProcess(std::move(launchPath), std::move(arguments));
    std::lock_guard lock(mutex_);
    processes_.push_back(process);
    return process;
}

// Replaces any callback that has not run yet; only the next makeProcess call will run it.
void RecordingProcessLauncher::beforeNextProcess(std::function<void()> before) {
    std::lock_guard lock(mutex_);
    beforeNext_ = std::move(before);
}

std::vector<std::shared_ptr<platform::LaunchedProcess>> RecordingProcessLauncher::processes()
    const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can iterate while other launches append.
    return processes_;
}

ControlledChromeHarness::ControlledChromeHarness(std::string hostResolverRules, bool observerPort) {
    // Short, so that Chromium's socket paths in the temporary folder stay within their limit.
    std::string pattern = (std::filesystem::temp_directory_path() / "qcc-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, which is why the buffer is passed and why
    // pattern afterwards holds the created folder's path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    const auto home = root_ / "home";
    std::filesystem::create_directories(home / ".config");
    std::filesystem::create_directories(home / ".cache");
    std::filesystem::create_directories(root_ / "tmp");

    platform::LinuxProcessLauncher::Options options;
    // Every child's home, config, cache and temp files land under root_, which the destructor
    // removes as a whole.
    options.environmentOverrides = {{"HOME", home.string()},
                                    {"XDG_CONFIG_HOME", (home / ".config").string()},
                                    {"XDG_CACHE_HOME", (home / ".cache").string()},
                                    {"TMPDIR", (root_ / "tmp").string()}};
    options.outputPath = root_ / "chromium.log";
    launcher_ = std::make_shared<RecordingProcessLauncher>(options);

    const std::filesystem::path chromium = ChromiumProcess::executablePath();
    environment_.processLauncher = launcher_;
    environment_.devToolsPipes = std::make_shared<PosixDevToolsPipeFactory>();
    // Set only when the caller asks for an observer port; otherwise the setting keeps its default.
    if (observerPort) environment_.launchSettings.testObserverPort = 0;
    environment_.workspace = std::make_shared<platform::LinuxWorkspace>(
        std::vector<std::shared_ptr<const platform::ApplicationRecognizer>>{
            std::make_shared<platform::ChromeApplicationRecognizer>(chromium)});
    environment_.launchSettings.executablePath = chromium;
    environment_.launchSettings.headless = true;
    // The sandbox is turned off only when running with effective uid 0.
    environment_.launchSettings.noSandbox = ::geteuid() == 0;
    environment_.launchSettings.additionalArguments = {
        "--disable-gpu",
        "--disable-quic",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--disable-extensions",
        "--disable-breakpad",
        "--disable-dev-shm-usage",
        "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable,MediaRouter,"
        "OptimizationHints,Translate",
        "--password-store=basic",
        "--use-mock-keychain",
        "--host-resolver-rules=" + hostResolverRules,
    };
    // The profile also lives under root_, so remove_all clears it too.
    environment_.defaultProfilePath = (root_ / "Profile").string();
}

ControlledChromeHarness::~ControlledChromeHarness() {
    // Processes are killed first so none keeps writing into the folder while it is deleted; the
    // error_code overload keeps remove_all from throwing out of the destructor.
    killAll();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::shared_ptr<QuillaroControlledChromeController> ControlledChromeHarness::makeController(
    boost::asio::any_io_executor executor, std::shared_ptr<WebSocketClient> webSocketClient) {
    return QuillaroControlledChromeController::create(std::move(executor),
                                                      std::move(webSocketClient), environment_);
}

std::string ControlledChromeHarness::devToolsURL(const std::string& profileFolder) {
    // Chrome writes the file once its test port listens, which may come after it has answered
    // the controller over its pipe; until then the file is missing or not whole yet.
    std::optional<std::string> url;
    // Rereads the whole file on each attempt, for up to 30 seconds, until it parses to a URL; a
    // missing file reads as empty text.
    browsertest::pollUntil(
        [&] {
            std::ifstream in(std::filesystem::path(profileFolder) / "DevToolsActivePort");
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            url = devToolsWebSocketURLFromActivePortText(text);
            return url.has_value();
        },
        std::chrono::seconds(30));
    // Throws only if the file never yielded an endpoint before the wait ended.
    if (!url) throw std::runtime_error("no DevTools endpoint in " + profileFolder);
    return *url;
}

void ControlledChromeHarness::killAll() {
    // The trailing slash stops a sibling folder from matching: with root "/tmp/qcc-abc", a command
    // line naming "/tmp/qcc-abcd/x" is left alone.
    const std::string folder = root_.string() + "/";
    const auto survivors = [&] {
        std::vector<platform::ProcessInfo> found;
        for (auto& process : platform::listProcesses()) {
            // The test process itself is never signalled.
            if (process.pid == ::getpid()) continue;
            if (platform::joinedCommandLine(process.arguments).find(folder) != std::string::npos) {
                found.push_back(std::move(process));
            }
        }
        return found;
    };
    // Each pass rescans the process table and sends SIGKILL with the start time as well as the
    // pid, so that a reused pid is not signalled; it finishes once a scan finds nothing, checking
    // every 20 ms for up to 30 seconds.
    pollUntil(
        [&] {
            const auto found = survivors();
            for (const auto& process : found) {
                platform::signalProcessIdentity(process.pid, process.startTime, SIGKILL);
            }
            return found.empty();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20));
    // The launched browsers are reaped by their own objects.
    for (const auto& process : launcher_->processes()) {
        // Waits, per launched process, until it reports that it is no longer running.
        pollUntil([&] { return !process->isRunning(); }, std::chrono::seconds(30));
    }
}

std::string ControlledChromeHarness::logTail() const {
    std::ifstream in(root_ / "chromium.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeps only the last 4000 bytes; a missing log gives an empty string.
    return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
}

}  // namespace quillaro::app::browsertest
