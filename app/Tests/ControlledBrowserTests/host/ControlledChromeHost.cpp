// ControlledChromeHost: a small program that stands in for Quillaro around the controlled browser,
// for the tests that kill the controlling program. It runs the real controller (pipe transport,
// real process launcher) on one session and ticks it every second as the application monitor
// does, until it is killed.
//
//   ControlledChromeHost ROOT PROFILE MARKER HOST_RESOLVER_RULES OBSERVER(0|1)
//
// Chromium ($QUILLARO_CHROMIUM, else /usr/bin/chromium) runs headless with its home, caches and
// output ("chromium.log") in ROOT; with OBSERVER 1 it also opens a test-only DevTools port. Once
// the session's waiting start has settled, one line goes to standard output:
//   {"ok": true|false, "error": "...", "pid": <launched Chromium's pid>}

#include <signal.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "quillaro/app/PosixDevToolsPipeFactory.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"
#include "quillaro/app/testing/ChromiumProcess.hpp"
#include "quillaro/platform/LinuxProcessLauncher.hpp"
#include "quillaro/platform/LinuxWorkspace.hpp"
#include "quillaro/support/Uuid.hpp"

int main(int argc, char** argv) {
    using namespace quillaro;
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: ControlledChromeHost ROOT PROFILE MARKER HOST_RESOLVER_RULES 0|1\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path root = argv[1];
    const std::string profile = argv[2];
    const std::string marker = argv[3];
    const std::string rules = argv[4];
    const bool observer = std::string(argv[5]) == "1";

    boost::asio::io_context context;
    auto work = boost::asio::make_work_guard(context);
    std::thread queueThread([&context] { context.run(); });

    const auto home = root / "home";
    platform::LinuxProcessLauncher::Options options;
    options.environmentOverrides = {{"HOME", home.string()},
                                    {"XDG_CONFIG_HOME", (home / ".config").string()},
                                    {"XDG_CACHE_HOME", (home / ".cache").string()},
                                    {"TMPDIR", (root / "tmp").string()}};
    options.outputPath = root / "chromium.log";
    std::filesystem::create_directories(home / ".config");
    std::filesystem::create_directories(home / ".cache");
    std::filesystem::create_directories(root / "tmp");

    const std::filesystem::path chromium = app::browsertest::ChromiumProcess::executablePath();
    app::ControlledChromeEnvironment environment;
    environment.processLauncher = std::make_shared<platform::LinuxProcessLauncher>(options);
    environment.devToolsPipes = std::make_shared<app::PosixDevToolsPipeFactory>();
    environment.workspace = std::make_shared<platform::LinuxWorkspace>(
        std::vector<std::shared_ptr<const platform::ApplicationRecognizer>>{
            std::make_shared<platform::ChromeApplicationRecognizer>(chromium)});
    environment.launchSettings.executablePath = chromium;
    environment.launchSettings.headless = true;
    environment.launchSettings.noSandbox = ::geteuid() == 0;
    environment.launchSettings.additionalArguments = {
        "--disable-gpu",       "--disable-background-networking", "--disable-component-update",
        "--disable-sync",      "--disable-default-apps",          "--disable-extensions",
        "--disable-breakpad",  "--disable-dev-shm-usage",         "--password-store=basic",
        "--use-mock-keychain", "--host-resolver-rules=" + rules};
    if (observer) environment.launchSettings.testObserverPort = 0;
    environment.defaultProfilePath = profile;

    auto controller = app::QuillaroControlledChromeController::create(context.get_executor(),
                                                                      nullptr, environment);
    const app::LooseValue session = {
        {"id", support::makeLowercaseUuid()},
        {"websites", app::LooseValue::array({{{"domain", "blocked.test"}}})},
        {"websiteMode", "blocklist"},
        {"browserEnforcementEnabled", true},
        {"controlledChromeProcessMarker", marker},
        {"controlledChromeUserDataDir", profile}};
    std::string error;
    const bool ok = controller->startWithSessionAndWait(session, &error);
    pid_t pid = 0;
    controller->queue().sync([&] {
        if (controller->task()) pid = controller->task()->processIdentifier();
    });
    std::printf("%s\n", nlohmann::json{{"ok", ok}, {"error", error}, {"pid", pid}}.dump().c_str());
    std::fflush(stdout);
    while (true) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        controller->ensureRunningForSession(session);
    }
}
