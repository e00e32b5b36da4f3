// The application monitor's benchmark: kill latency, CPU during a session with 1,000 unrelated
// processes, and the helper channel's round trip. See README.md.

#include <signal.h>
#include <sys/resource.h>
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

#include "quillaro/app/HelperCommandChannel.hpp"
#include "quillaro/app/Iso8601Dates.hpp"
#include "quillaro/app/PlatformApplicationWorkspace.hpp"
#include "quillaro/app/QuillaroAppMonitor.hpp"
#include "quillaro/app/RecordingControlledBrowserControl.hpp"
#include "quillaro/platform/ApplicationBundleRecognizer.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace {

using namespace std::chrono_literals;
using quillaro::testing::ChildProcess;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#ifdef QUILLARO_HELPER_EXECUTABLE
constexpr const char* kHelperExecutable = QUILLARO_HELPER_EXECUTABLE;
#else
constexpr const char* kHelperExecutable = "";
#endif

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t index =
        static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

fs::path makeBundle(const fs::path& folder) {
    fs::path bundle = folder / "X.app";
    fs::create_directories(bundle / "Contents/MacOS");
    fs::copy_file("/bin/sleep", bundle / "Contents/MacOS/X", fs::copy_options::overwrite_existing);
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
           "<string>com.example.X</string><key>CFBundleName</key><string>X</string></dict></plist>";
    return bundle;
}

}  // namespace

int main(int argc, char** argv) {
    const int launches = argc > 1 ? std::max(20, std::atoi(argv[1])) : 30;
    const int commands = argc > 2 ? std::max(30, std::atoi(argv[2])) : 40;
    if (::geteuid() != 0) {
        std::fprintf(
            stderr,
            "app-monitor-bench: run as root (the blocked application runs as user 65534)\n");
        return 1;
    }
    quillaro::testing::TemporaryDirectory folder("quillaro-monitor-bench");
    ::chmod(folder.path().c_str(), 0755);
    const std::string executable = (makeBundle(folder.path()) / "Contents/MacOS/X").string();

    // The monitor as the program wires it, on a main loop of its own thread.
    quillaro::platform::MainRunLoop loop;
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
    crowd.clear();
    loop.stop();
    mainThread.join();

    // 3. Round trip through the real helper daemon.
    std::vector<double> trips;
    if (std::string(kHelperExecutable).empty() || !fs::exists(kHelperExecutable)) {
        std::fprintf(stderr, "the helper is not built; no round trip measured\n");
    } else {
        auto paths = quillaro::platform::AppPaths::rootedAt(folder.path() / "root");
        fs::create_directories(folder.path() / "state");
        fs::create_directories(folder.path() / "resolver");
        ChildProcess::Options options;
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
        for (int index = 0; index < commands; ++index) {
            auto started = Clock::now();
            auto result = channel.submitHelperCommand("update", &session, false);
            if (!result.succeeded())
                std::fprintf(stderr, "command failed: %s\n", result.error->description.c_str());
            trips.push_back(std::chrono::duration<double>(Clock::now() - started).count());
            std::this_thread::sleep_for(std::chrono::milliseconds((index * 53) % 200));
        }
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
    return 0;
}
