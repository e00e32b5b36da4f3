// The program Quillaro: builds the real objects, wires them and runs the main run loop.
//
// Standard input carries the user interface's calls, one JSON object per line; standard output
// carries one JSON line per settled call and per reported event (see CallRouter). The program ends
// when a termination request is accepted, when input ends and every call has settled, or on
// SIGINT/SIGTERM.

#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "CallRouter.hpp"
#include "JsonLineWriter.hpp"
#include "LineReader.hpp"
#include "quillaro/app/AppDelegate.hpp"
#include "quillaro/app/BeastWebSocketClient.hpp"
#include "quillaro/app/ChromeProcessControl.hpp"
#include "quillaro/app/HelperCommandChannel.hpp"
#include "quillaro/app/HelperInstallationEnvironment.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"
#include "quillaro/app/QuillaroNative.hpp"
#include "quillaro/app/StoredSessionMonitor.hpp"
#include "quillaro/platform/AppPaths.hpp"
#include "quillaro/platform/Application.hpp"
#include "quillaro/platform/ChromeLocation.hpp"
#include "quillaro/platform/GlobalQueue.hpp"
#include "quillaro/platform/LinuxProcessLauncher.hpp"
#include "quillaro/platform/LinuxWorkspace.hpp"
#include "quillaro/platform/LocalAdministratorPrompt.hpp"
#include "quillaro/platform/LocalLaunchDaemonQuery.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/platform/ModuleBridge.hpp"
#include "quillaro/platform/NotificationCenter.hpp"
#include "quillaro/platform/ScriptHost.hpp"
#include "quillaro/platform/ServiceManager.hpp"
#include "quillaro/platform/Updater.hpp"
#include "quillaro/platform/UserDefaults.hpp"
#include "quillaro/support/ToolRunner.hpp"

namespace {

// The resource folder: "Resources" next to the executable, when it is there.
std::filesystem::path resourceDirectoryOfExecutable() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    auto resources = executable.parent_path() / "Resources";
    return std::filesystem::is_directory(resources, error) ? resources : std::filesystem::path();
}

constexpr std::size_t kMaximumCallBytes = 16 * 1024 * 1024;

}  // namespace

int main() {
    using namespace quillaro;

    std::signal(SIGPIPE, SIG_IGN);

    const std::map<std::string, std::string> environment = platform::currentEnvironment();
    platform::AppPaths paths = platform::AppPaths::forCurrentUser(environment);
    paths.resourceDirectory = resourceDirectoryOfExecutable();
    // Chrome here: QUILLARO_CHROME_EXECUTABLE, else the first Chrome or Chromium installed.
    paths.chromeExecutablePath = platform::locateChromeExecutable(environment);

    app::JsonLineWriter writer(stdout);
    platform::MainRunLoop loop;
    platform::GlobalQueue global(4);
    platform::NotificationCenter notificationCenter;
    platform::JsonFileUserDefaults userDefaults(paths.userDefaultsPath);
    support::SystemToolRunner toolRunner;
    app::HelperCommandChannel helperChannel(paths);
    app::StoredSessionMonitor monitor(userDefaults);

    // The helper installation on this machine: the service manager that keeps the daemon running,
    // the launch-daemon query and administrator prompt standing in for launchd and the macOS
    // prompt, and the working folder where the install script is searched second.
    const platform::ServiceManagerKind serviceManager = platform::detectServiceManager();
    platform::LocalLaunchDaemonQuery launchDaemons(toolRunner, serviceManager,
                                                   paths.installedHelperPath.string());
    platform::LocalAdministratorPrompt administrator(toolRunner);
    app::HelperInstallationEnvironment helperInstallation;
    {
        std::error_code error;
        helperInstallation.workingDirectory = std::filesystem::current_path(error);
    }
    helperInstallation.commandForm = app::HelperInstallCommandForm::local;
    helperInstallation.serviceManager = serviceManager;

    platform::Application application(
        writer, [&loop] { loop.mainQueue().async([&loop] { loop.stop(); }); });
    application.setMainMenu(
        platform::makeDefaultMainMenu("Quillaro", [&application] { application.terminate(); }));
    platform::HostUpdaterController updater(writer);

    // The running applications (Chrome among them) and the controlled browser. The controller's
    // queue runs on a thread of its own: its launches, adoptions and quits wait for Chrome there
    // for seconds at a time. Its WebSocket connections do their socket work on the client's own
    // thread.
    auto workspace = std::make_shared<platform::LinuxWorkspace>(
        std::vector<std::shared_ptr<const platform::ApplicationRecognizer>>{
            std::make_shared<platform::ChromeApplicationRecognizer>(paths.chromeExecutablePath)});
    boost::asio::io_context controlledChromeContext;
    auto controlledChromeWork = boost::asio::make_work_guard(controlledChromeContext);
    std::thread controlledChromeThread(
        [&controlledChromeContext] { controlledChromeContext.run(); });
    app::ControlledChromeEnvironment controlledChromeEnvironment;
    controlledChromeEnvironment.processLauncher =
        std::make_shared<platform::LinuxProcessLauncher>();
    controlledChromeEnvironment.workspace = workspace;
    controlledChromeEnvironment.launchSettings =
        app::ChromeLaunchSettings::forThisSystem(paths.chromeExecutablePath, environment);
    controlledChromeEnvironment.defaultProfilePath = paths.defaultControlledChromeProfilePath();
    auto controlledChrome = app::QuillaroControlledChromeController::create(
        controlledChromeContext.get_executor(), std::make_shared<app::BeastWebSocketClient>(),
        controlledChromeEnvironment);

    platform::ModuleRegistry registry;
    registry.registerModule(app::QuillaroNative::kModuleName, [&] {
        return std::make_unique<app::QuillaroNative>(app::QuillaroNativeServices{
            paths, userDefaults, toolRunner, notificationCenter, loop.mainQueue(), helperChannel,
            monitor, launchDaemons, administrator, helperInstallation});
    });
    platform::ModuleBridge bridge(registry, global);
    platform::ScriptHost scriptHost(application, bridge);

    app::AppDelegate delegate(
        app::AppDelegateCollaborators{application, scriptHost, loop.mainQueue(), notificationCenter,
                                      updater, monitor, paths.resourceDirectory});
    application.setDelegate(&delegate);
    scriptHost.setDelegate(&delegate);

    app::CallRouter router(app::CallRouter::Collaborators{
        writer, loop.mainQueue(), application, scriptHost, delegate, notificationCenter, updater,
        bridge, [&loop] { loop.stop(); }});
    app::LineReader reader(
        STDIN_FILENO, kMaximumCallBytes,
        [&router](std::optional<std::string> line) { router.handleLine(std::move(line)); },
        [&router] { router.inputEnded(); });

    boost::asio::signal_set signals(loop.executor(), SIGINT, SIGTERM);
    signals.async_wait([&loop](const boost::system::error_code& error, int) {
        if (!error) loop.stop();
    });

    // The launch runs first on the main thread; calls are read only once the bridge stands.
    loop.mainQueue().async([&] {
        application.finishLaunching();
        reader.start();
    });
    loop.run();

    reader.stop();
    signals.cancel();
    // Every call still under way settles before the program ends: host calls left on the main
    // queue are rejected, native calls finish on their queue. The main queue keeps running
    // meanwhile, so that a native method waiting for the main thread is not stranded.
    router.beginShutdown();
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
        global.join();
        joined = true;
    });
    loop.runUntil([&] { return joined.load(); }, std::chrono::hours(24 * 365));
    joiner.join();
    loop.drain();
    // A Chrome the controller launched keeps running (it is adopted again at the next start).
    controlledChromeWork.reset();
    controlledChrome.reset();
    controlledChromeContext.stop();
    controlledChromeThread.join();
    return 0;
}
