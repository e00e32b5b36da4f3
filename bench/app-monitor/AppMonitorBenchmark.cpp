// The application monitor's benchmark: kill latency, CPU during a session with 1,000 unrelated
// processes, and the helper channel's round trip. See README.md.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillaro/app/BrowserBlockingApps.hpp"
#include "quillaro/app/HelperCommandChannel.hpp"
#include "quillaro/app/Iso8601Dates.hpp"
#include "quillaro/app/PlatformApplicationWorkspace.hpp"
#include "quillaro/app/QuillaroAppMonitor.hpp"
#include "quillaro/app/RecordingControlledBrowserControl.hpp"
#include "quillaro/platform/ApplicationBundleRecognizer.hpp"
#include "quillaro/platform/ChromeLocation.hpp"
#include "quillaro/platform/DesktopApplicationRecognizer.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/platform/XdgDesktopApplicationCatalog.hpp"
#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace {

using namespace std::chrono_literals;
using quillaro::testing::ChildProcess;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#ifdef QUILLARO_HELPER_EXECUTABLE
// The helper's path is fixed at build time; the round-trip part checks it before starting
// anything.
constexpr const char* kHelperExecutable = QUILLARO_HELPER_EXECUTABLE;
#else
constexpr const char* kHelperExecutable = "";
#endif

// Takes the element at the rounded position fraction × (n − 1) in a sorted copy, so the caller's
// vector keeps its order. With 30 values, 0.95 gives 27.55 + 0.5 → index 28, the 29th smallest,
// and 0.5 gives 14.5 + 0.5 → index 15, the upper of the two middle values. An empty vector yields
// 0, and the final min keeps a fraction above 1 inside the vector.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t index =
        static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// User plus system CPU of this whole process, across all its threads (the monitor's main-loop
// thread included), in seconds. RUSAGE_SELF leaves out child processes, so the blocked launches,
// the crowd of sleepers and Chromium add nothing to it.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The bundle's executable is a copy of /bin/sleep, and its Info.plist carries the identifier
// com.example.X, the same one the sessions below list under "apps". Launching it therefore starts
// a process the monitor should stop. Overwriting lets a second call on the same folder succeed.
// Callers append Contents/MacOS/X to reach the executable.
fs::path makeBundle(const fs::path& folder) {
    fs::path bundle = folder / "X.app";
    fs::create_directories(bundle / "Contents/MacOS");
    fs::copy_file("/bin/sleep", bundle / "Contents/MacOS/X", fs::copy_options::overwrite_existing);
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
           "<string>com.example.X</string><key>CFBundleName</key><string>X</string></dict></plist>";
    return bundle;
}

// Every process of the real user `user` (the browser case's own user id).
std::vector<pid_t> processesOfUser(uid_t user) {
    // Processes that exit between the listing and the read give an empty stream and are skipped.
    std::vector<pid_t> found;
    for (pid_t pid : quillaro::platform::listProcessIdentifiers()) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // rfind at position 0 is a prefix test: only the "Uid:" line is parsed, and the loop
            // stops right after it.
            if (line.rfind("Uid:", 0) != 0) continue;
            // std::stoul skips the leading whitespace and stops at the next tab, so only the first
            // number, the real user id, is compared.
            if (std::stoul(line.substr(4)) == user) found.push_back(pid);
            break;
        }
    }
    return found;
}

// Opens a tab on `url` in the Chromium whose DevTools HTTP endpoint listens on 127.0.0.1:`port`
// ("PUT /json/new?<url>"); true when it answered 200.
bool openTab(int port, const std::string& url) {
    // SOCK_CLOEXEC keeps the socket out of any process this benchmark starts afterwards.
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool opened = false;
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request =
            "PUT /json/new?" + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char answer[64] = {};
            // A single recv of at most 63 bytes; only the status line matters.
            const ssize_t count = ::recv(socket, answer, sizeof answer - 1, 0);
            // The first 12 bytes of a reply such as "HTTP/1.1 200 OK" are "HTTP/1.1 200". The
            // check needs more than those 12 bytes to have arrived and " 200" to appear within
            // them.
            opened = count > 12 && std::string(answer, 12).find(" 200") != std::string::npos;
        }
    }
    ::close(socket);
    return opened;
}

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kChromiumEntry = "/usr/share/applications/chromium.desktop";
// Total tabs wanted, the initial about:blank included; openTab adds the others, numbered 2 to 6.
constexpr int kTabs = 6;

// 4. The monitor as the program wires it (Chrome, bundle and desktop-application rules; the
// installed browsers on the session's list, Chromium among them) while the controlled Chromium,
// started by this process with the session's needles, has several tabs open: the kill latency
// of the blocked bundle, the CPU of the monitor, and whether the controlled Chromium survived.
// Runs as an unprivileged user id of its own (see `main`), so the monitor can reach nothing but
// the processes of this case.
int browserCase(int launches, const fs::path& folder) {
    // The bundle sits in the case's own folder, which main has handed to this case's user id.
    const std::string executable = (makeBundle(folder) / "Contents/MacOS/X").string();
    fs::create_directories(folder / "sys/applications");
    // The catalog below is built over folder/sys, so the system Chromium entry is copied there for
    // the desktop-application rules to find.
    fs::copy_file(kChromiumEntry, folder / "sys/applications/chromium.desktop");
    auto catalog = std::make_shared<quillaro::platform::XdgDesktopApplicationCatalog>(
        folder / "data", std::vector<fs::path>{folder / "sys"}, "/usr/bin:/bin", "C");
    quillaro::platform::MainRunLoop loop;
    auto workspace = std::make_shared<quillaro::platform::LinuxWorkspace>(
        std::vector<std::shared_ptr<const quillaro::platform::ApplicationRecognizer>>{
            std::make_shared<quillaro::platform::ChromeApplicationRecognizer>(kChromium),
            std::make_shared<quillaro::platform::ApplicationBundleRecognizer>(),
            std::make_shared<quillaro::platform::DesktopApplicationRecognizer>(catalog)},
        "/proc", 300ms);
    quillaro::app::PlatformApplicationWorkspace monitored(workspace);
    quillaro::platform::InMemoryUserDefaults defaults;
    quillaro::app::RecordingControlledBrowserControl browser;
    quillaro::platform::RecordingUserNotificationCenter notifications;
    quillaro::platform::NullHostEventSink events;
    quillaro::platform::StatusBar statusBar(events);
    quillaro::platform::NotificationCenter center;
    quillaro::platform::ProcProcessSource processes;
    quillaro::app::QuillaroAppMonitorSettings settings;
    // Chromium's resolved executables are declared trusted browser programs. The survival check at
    // the end of this case shows whether the monitor left the controlled Chromium running.
    settings.trustedBrowserPrograms = quillaro::platform::resolveExecutableFiles(kChromium);
    quillaro::app::QuillaroAppMonitor monitor(
        quillaro::app::QuillaroAppMonitorCollaborators{loop.mainQueue(),
                                                       defaults,
                                                       monitored,
                                                       browser,
                                                       notifications,
                                                       statusBar,
                                                       center,
                                                       {},
                                                       processes,
                                                       folder / "events.json",
                                                       {},
                                                       settings});

    // The controlled Chromium: a child of this process, with the session's needles and tabs.
    const std::string profile = (folder / "profile").string();
    // The same marker goes both on Chromium's command line and into the session as
    // controlledChromeProcessMarker, so the two match.
    const std::string marker = "--quillaro-controlled-session=6f1c2f9e-3a55-4d0e-9a51-2b1f3f0c9d12";
    // It carries the controlled browser's switches, its DevTools pipe included (fed by a reader
    // that never writes, so it stays open), and a port for this benchmark to open tabs through.
    // The shell execs Chromium, which stays this process's child.
    std::vector<std::string> command = {
        "/bin/bash",
        "-c",
        "exec 3< <(exec sleep 100000) 4>/dev/null; exec \"$0\" \"$@\"",
        kChromium,
        "--headless=new",
        "--disable-gpu",
        "--no-first-run",
        "--user-data-dir=" + profile,
        "--remote-debugging-pipe",
        "--remote-debugging-port=0",
        marker,
        "about:blank"};
    // With bash -c, the argument after the script becomes $0, so "$0" "$@" execs kChromium with
    // the remaining switches. Descriptors 3 and 4 are the ones --remote-debugging-pipe uses.
    // --remote-debugging-port=0 lets Chromium pick a free port and write it to DevToolsActivePort
    // in the profile.
    ChildProcess::Options options;
    options.setVariables = {{"HOME", folder.string()}};
    options.standardError = folder / "chromium.log";
    ChildProcess chromium(command, options);
    // Headless Chromium takes one address on its command line; the other tabs are opened over
    // its DevTools endpoint, each on a page of its own.
    int port = 0;
    // Polls every 50 ms for up to 60 s, and stops early if Chromium exits. While the file is
    // missing or empty, the read leaves port at 0. If no port ever appears, no tabs are added and
    // tabs stays 1.
    const auto deadline = Clock::now() + 60s;
    while (port == 0 && Clock::now() < deadline && chromium.isRunning()) {
        std::ifstream(fs::path(profile) / "DevToolsActivePort") >> port;
        if (port == 0) std::this_thread::sleep_for(50ms);
    }
    int tabs = 1;
    // Each extra tab is a data URL with its own title and 200 bytes of padding; only tabs that
    // answered 200 are counted.
    for (int tab = 2; tab <= kTabs && port != 0; ++tab) {
        if (openTab(port, "data:text/html,<title>Tab" + std::to_string(tab) + "</title>" +
                              std::string(200, 'x'))) {
            ++tabs;
        }
    }
    // The pause lets Chromium start its other processes before they are counted.
    std::this_thread::sleep_for(3s);
    // This benchmark's own process aside, every process of this user is Chromium's.
    const std::size_t chromiumProcesses = processesOfUser(::getuid()).size() - 1;

    // The monitor's loop runs on its own thread. The session is started from this thread, which
    // then waits until the monitor reports it active.
    std::thread mainThread([&] { loop.run(); });
    // The session names the profile and marker of the Chromium started above, and the
    // browser-blocking apps computed from the catalog.
    monitor.startMonitoringWithSession(
        {{"id", "bench-browser"},
         {"endsAt", quillaro::app::formatISO8601Date(std::chrono::system_clock::now() + 1h)},
         {"apps",
          {{{"id", "com.example.X"}, {"bundleIdentifier", "com.example.X"}, {"name", "X"}}}},
         {"websites", nlohmann::json::array()},
         {"controlledChromeUserDataDir", profile},
         {"controlledChromeProcessMarker", marker},
         {"browserBlockingApps",
          quillaro::app::browserBlockingApps(folder / "no-bundles", catalog.get())}});
    while (!monitor.currentSessionIsActive()) std::this_thread::sleep_for(10ms);

    std::vector<double> latencies;
    // Each launch runs the bundle's executable (sleep 3600) as this case's user. The time until it
    // exits is the kill latency, since left alone it would run an hour. A launch still alive after
    // 30 s is reported and left out of the latencies. The pause between launches, 100 + (run × 37)
    // mod 300 ms, varies from 100 to 399 ms (run 1 → 137, run 8 → 396, run 9 → 133), so launches
    // do not arrive at a fixed period.
    for (int run = 0; run < launches; ++run) {
        auto started = Clock::now();
        ChildProcess blocked({executable, "3600"});
        auto status = blocked.waitForExit(30s);
        if (!status) {
            std::fprintf(stderr, "launch %d was not stopped within 30 s\n", run + 1);
            continue;
        }
        latencies.push_back(std::chrono::duration<double>(Clock::now() - started).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + (run * 37) % 300));
    }
    // CPU over a 10 s idle window as a percentage of one core: for example, 0.15 s of CPU over
    // 10.0 s of wall time is 1.5 %.
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = Clock::now();
    std::this_thread::sleep_for(10s);
    const double cpuPercent = 100.0 * (cpuSeconds() - cpuBefore) /
                              std::chrono::duration<double>(Clock::now() - wallBefore).count();
    // Read before the loop stops, while the monitor is still running.
    const bool survived = chromium.isRunning();
    loop.stop();
    mainThread.join();

    std::printf("with the controlled Chromium open (%d tabs, %zu processes of its own):\n", tabs,
                chromiumProcesses);
    std::printf("  launches stopped: %zu of %d\n", latencies.size(), launches);
    std::printf("  kill latency, median:          %.3f s   (goal < 0.5 s)\n",
                percentile(latencies, 0.5));
    std::printf("  kill latency, 95th percentile: %.3f s\n", percentile(latencies, 0.95));
    std::printf("  CPU of the monitor:            %.2f %% of one core\n", cpuPercent);
    std::printf("  controlled Chromium survived:  %s\n", survived ? "yes" : "NO");
    // The case fails whenever Chromium did not survive, whatever the latencies were.
    return survived ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Re-entry point: main re-runs this executable with --browser-case, the launch count and the
    // case folder, under another user id. The launch count is raised to at least 20.
    if (argc > 3 && std::string(argv[1]) == "--browser-case") {
        return browserCase(std::max(20, std::atoi(argv[2])), argv[3]);
    }
    // Launches default to 30 with a floor of 20, commands to 40 with a floor of 30. A non-numeric
    // argument gives atoi's 0, which the floor replaces.
    const int launches = argc > 1 ? std::max(20, std::atoi(argv[1])) : 30;
    const int commands = argc > 2 ? std::max(30, std::atoi(argv[2])) : 40;
    // Root is needed because setpriv changes the user of the blocked launches and of the browser
    // case.
    if (::geteuid() != 0) {
        std::fprintf(
            stderr,
            "app-monitor-bench: run as root (the blocked application runs as user 65534)\n");
        return 1;
    }
    quillaro::testing::TemporaryDirectory folder("quillaro-monitor-bench");
    ::chmod(folder.path().c_str(), 0755);
    // The folder was opened to 0755 just before, so the blocked launches, running under other user
    // ids, can reach this executable.
    const std::string executable = (makeBundle(folder.path()) / "Contents/MacOS/X").string();

    // The monitor as the program wires it, on a main loop of its own thread.
    quillaro::platform::MainRunLoop loop;
    // Only the bundle rules are installed here, unlike the browser case.
    auto workspace = std::make_shared<quillaro::platform::LinuxWorkspace>(
        std::vector<std::shared_ptr<const quillaro::platform::ApplicationRecognizer>>{
            std::make_shared<quillaro::platform::ApplicationBundleRecognizer>()},
        "/proc", 300ms);
    quillaro::app::PlatformApplicationWorkspace monitored(workspace);
    quillaro::platform::InMemoryUserDefaults defaults;
    quillaro::app::RecordingControlledBrowserControl browser;
    quillaro::platform::RecordingUserNotificationCenter notifications;
    quillaro::platform::NullHostEventSink events;
    quillaro::platform::StatusBar statusBar(events);
    quillaro::platform::NotificationCenter center;
    quillaro::platform::ProcProcessSource processes;
    quillaro::app::QuillaroAppMonitor monitor(quillaro::app::QuillaroAppMonitorCollaborators{
        loop.mainQueue(),
        defaults,
        monitored,
        browser,
        notifications,
        statusBar,
        center,
        {},
        processes,
        folder.path() / "events.json",
        {},
        quillaro::app::QuillaroAppMonitorSettings{}});
    // The loop's thread must be running before the session is started; the wait loop below spins
    // until the monitor reports the session active.
    std::thread mainThread([&] { loop.run(); });
    monitor.startMonitoringWithSession(
        {{"id", "bench"},
         {"endsAt", quillaro::app::formatISO8601Date(std::chrono::system_clock::now() + 1h)},
         {"apps",
          {{{"id", "com.example.X"}, {"bundleIdentifier", "com.example.X"}, {"name", "X"}}}},
         {"websites", nlohmann::json::array()}});
    while (!monitor.currentSessionIsActive()) std::this_thread::sleep_for(10ms);

    // 1. Kill latency.
    std::vector<double> latencies;
    for (int run = 0; run < launches; ++run) {
        auto started = Clock::now();
        // setpriv starts the blocked executable as user and group 65534 with no supplementary
        // groups.
        ChildProcess blocked({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                              "--clear-groups", executable, "3600"});
        auto status = blocked.waitForExit(30s);
        if (!status) {
            std::fprintf(stderr, "launch %d was not stopped within 30 s\n", run + 1);
            continue;
        }
        latencies.push_back(std::chrono::duration<double>(Clock::now() - started).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + (run * 37) % 300));
    }

    // 2. CPU with 1,000 unrelated processes.
    std::vector<std::unique_ptr<ChildProcess>> crowd;
    // A thousand sleeping children fill the process table for the CPU measurement. The 1 s pause
    // lets them all start before the 10 s window opens.
    for (int index = 0; index < 1000; ++index) {
        crowd.push_back(
            std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sleep", "600"}));
    }
    std::this_thread::sleep_for(1s);
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = Clock::now();
    std::this_thread::sleep_for(10s);
    const double cpuPercent = 100.0 * (cpuSeconds() - cpuBefore) /
                              std::chrono::duration<double>(Clock::now() - wallBefore).count();
    // Releases the sleepers and stops the monitor's loop before the helper part, so the monitor
    // does no work during the round trips.
    crowd.clear();
    loop.stop();
    mainThread.join();

    // 3. Round trip through the real helper daemon.
    std::vector<double> trips;
    // When the build supplied no helper path, or the file is absent, the round-trip figures print
    // as 0 with a count of 0.
    if (std::string(kHelperExecutable).empty() || !fs::exists(kHelperExecutable)) {
        std::fprintf(stderr, "the helper is not built; no round trip measured\n");
    } else {
        auto paths = quillaro::platform::AppPaths::rootedAt(folder.path() / "root");
        fs::create_directories(folder.path() / "state");
        fs::create_directories(folder.path() / "resolver");
        ChildProcess::Options options;
        // The daemon sees only these variables: PATH and paths that keep its state, command
        // directory, hosts, pf and resolver files inside the temporary folder, plus
        // QUILLARO_DRY_RUN.
        options.inheritEnvironment = false;
        options.setVariables = {{"PATH", "/usr/bin:/bin"},
                                {"QUILLARO_STATE_DIR", (folder.path() / "state").string()},
                                {"QUILLARO_COMMAND_DIR", paths.commandDirectory.string()},
                                {"QUILLARO_HOSTS_PATH", (folder.path() / "hosts").string()},
                                {"QUILLARO_PF_CONF_PATH", (folder.path() / "pf.conf").string()},
                                {"QUILLARO_PF_ANCHOR_PATH", (folder.path() / "pf.anchor").string()},
                                {"QUILLARO_PF_TOKEN_PATH", (folder.path() / "pf.token").string()},
                                {"QUILLARO_RESOLVER_DIR", (folder.path() / "resolver").string()},
                                {"QUILLARO_DRY_RUN", "1"}};
        ChildProcess daemon({kHelperExecutable, "watch"}, options);
        quillaro::app::HelperCommandChannel channel(paths, {20000ms, 20000ms, 100ms});
        nlohmann::json session = {
            {"id", "6f1c2f9e-3a55-4d0e-9a51-2b1f3f0c9d11"},
            {"profileName", "Bench"},
            {"startedAt", quillaro::app::formatISO8601Date(quillaro::app::currentDate())},
            {"endsAt", quillaro::app::formatISO8601Date(quillaro::app::currentDate() + 2h)},
            {"apps", nlohmann::json::array()},
            {"websites", nlohmann::json::array()},
            {"websiteMode", "blocklist"}};
        // The first command waits for the daemon to come up; it is not counted.
        channel.submitHelperCommand("apply", &session, false);
        // Every update is timed, failed ones included after their error is printed. The pause
        // after each, (index × 53) mod 200 ms, runs 0, 53, 106, 159, 12, … ms.
        for (int index = 0; index < commands; ++index) {
            auto started = Clock::now();
            auto result = channel.submitHelperCommand("update", &session, false);
            if (!result.succeeded())
                std::fprintf(stderr, "command failed: %s\n", result.error->description.c_str());
            trips.push_back(std::chrono::duration<double>(Clock::now() - started).count());
            std::this_thread::sleep_for(std::chrono::milliseconds((index * 53) % 200));
        }
        // Sent without a session once the timed commands are done.
        channel.submitHelperCommand("restore", nullptr, true);
    }

    std::printf("launches stopped: %zu of %d\n", latencies.size(), launches);
    std::printf("kill latency, median:          %.3f s   (goal < 0.5 s)\n",
                percentile(latencies, 0.5));
    std::printf("kill latency, 95th percentile: %.3f s\n", percentile(latencies, 0.95));
    std::printf("CPU with 1,000 processes:      %.2f %% of one core   (goal < 2 %%)\n", cpuPercent);
    std::printf("helper round trip, median:     %.3f s   (goal < 0.35 s, %zu commands)\n",
                percentile(trips, 0.5), trips.size());
    std::printf("helper round trip, 95th pct.:  %.3f s\n", percentile(trips, 0.95));
    // Flushing here makes these lines appear before anything the browser case writes to the same
    // inherited output.
    std::fflush(stdout);

    // 4. With the controlled Chromium open, as a user id of its own (no account has it).
    if (!fs::exists(kChromium) || !fs::exists(kChromiumEntry)) {
        std::fprintf(stderr, "%s is not installed; no browser case\n", kChromium);
        return 0;
    }
    // A user id in 62000–64999 derived from this process id: pid 123456 gives 123456 mod 3000 =
    // 456, hence 62456.
    const uid_t user = 62000 + static_cast<uid_t>(::getpid() % 3000);
    const fs::path browserFolder = folder.path() / "browser";
    fs::create_directories(browserFolder);
    // The case, running as that user, must own its folder to write the profile and logs there; a
    // failed chown is ignored.
    [[maybe_unused]] int ignored = ::chown(browserFolder.c_str(), user, user);
    int status = 0;
    {
        ChildProcess::Options options;
        options.standardOutput = ChildProcess::Stream::inherit();
        options.standardError = ChildProcess::Stream::inherit();
        // Re-runs this same executable (via /proc/self/exe) through setpriv as the chosen user.
        // Its standard output and error are inherited, so its report follows the one above.
        ChildProcess browserCase({"/usr/bin/setpriv", "--reuid=" + std::to_string(user),
                                  "--regid=" + std::to_string(user), "--clear-groups",
                                  fs::read_symlink("/proc/self/exe").string(), "--browser-case",
                                  std::to_string(launches), browserFolder.string()},
                                 options);
        status = browserCase.wait();
    }
    // Whatever the case left behind (its Chromium) runs as its user alone.
    for (int round = 0; round < 100; ++round) {
        const auto left = processesOfUser(user);
        if (left.empty()) break;
        for (pid_t pid : left) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(50ms);
    }
    // The run's exit status is the browser case's: 0 only when it exited with 0.
    return ChildProcess::exitCode(status) == 0 ? 0 : 1;
}
