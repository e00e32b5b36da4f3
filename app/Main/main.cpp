// The program Quillaro: builds the real objects, wires them and runs the main run loop.
//
// Standard input carries the user interface's calls, one JSON object per line; standard output
// carries one JSON line per settled call and per reported event (see CallRouter). The program ends
// when a termination request is accepted, when input ends and every call has settled, or on
// SIGINT/SIGTERM.

#include <sys/prctl.h>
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
#include "ProgramOptions.hpp"
#include "quillaro/app/AppDelegate.hpp"
#include "quillaro/app/ApplicationScanner.hpp"
#include "quillaro/app/ChromeProcessControl.hpp"
#include "quillaro/app/ControlledChromeBrowserControl.hpp"
#include "quillaro/app/HelperCommandChannel.hpp"
#include "quillaro/app/HelperInstallationEnvironment.hpp"
#include "quillaro/app/PlatformApplicationWorkspace.hpp"
#include "quillaro/app/PosixDevToolsPipeFactory.hpp"
#include "quillaro/app/QuillaroAppMonitor.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"
#include "quillaro/app/QuillaroNative.hpp"
#include "quillaro/platform/AppPaths.hpp"
#include "quillaro/platform/Application.hpp"
#include "quillaro/platform/ApplicationBundleRecognizer.hpp"
#include "quillaro/platform/BundleIconSource.hpp"
#include "quillaro/platform/ChromeLocation.hpp"
#include "quillaro/platform/DesktopApplicationRecognizer.hpp"
#include "quillaro/platform/ExecutableControllerProgramTrust.hpp"
#include "quillaro/platform/GlobalQueue.hpp"
#include "quillaro/platform/IconThemeIconSource.hpp"
#include "quillaro/platform/InformationList.hpp"
#include "quillaro/platform/LinuxProcessLauncher.hpp"
#include "quillaro/platform/LinuxWorkspace.hpp"
#include "quillaro/platform/LocalAdministratorPrompt.hpp"
#include "quillaro/platform/LocalLaunchDaemonQuery.hpp"
#include "quillaro/platform/MachineIdentity.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/platform/ModuleBridge.hpp"
#include "quillaro/platform/NotificationCenter.hpp"
#include "quillaro/platform/ProcRunningApplicationList.hpp"
#include "quillaro/platform/ProcessSource.hpp"
#include "quillaro/platform/ScriptHost.hpp"
#include "quillaro/platform/SecretServiceKeychain.hpp"
#include "quillaro/platform/SecureRandom.hpp"
#include "quillaro/platform/ServiceManager.hpp"
#include "quillaro/platform/StatusItem.hpp"
#include "quillaro/platform/UnavailableAppleIDAuthorization.hpp"
#include "quillaro/platform/Updater.hpp"
#include "quillaro/platform/UrlOpener.hpp"
#include "quillaro/platform/UrlSession.hpp"
#include "quillaro/platform/UserDefaults.hpp"
#include "quillaro/platform/UserNotificationCenter.hpp"
#include "quillaro/platform/XdgDesktopApplicationCatalog.hpp"
#include "quillaro/support/FirstOrdinaryUserID.hpp"
#include "quillaro/support/ToolRunner.hpp"

namespace {

// This program's executable; empty when it cannot be told.
std::filesystem::path executableOfProcess() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : executable;
}

// The information list beside the executable, where the build puts it.
std::filesystem::path informationListOfExecutable() {
    const std::filesystem::path executable = executableOfProcess();
    if (executable.empty()) return {};
    return executable.parent_path() / quillaro::platform::kInformationListFileName;
}

// The resource folder: "Resources" next to the executable, when it is there.
std::filesystem::path resourceDirectoryOfExecutable() {
    const std::filesystem::path executable = executableOfProcess();
    if (executable.empty()) return {};
    auto resources = executable.parent_path() / "Resources";
    std::error_code error;
    return std::filesystem::is_directory(resources, error) ? resources : std::filesystem::path();
}

constexpr std::size_t kMaximumCallBytes = 16 * 1024 * 1024;
// How often the workspace looks for launched applications (a blocked one is stopped within it).
constexpr std::chrono::milliseconds kWorkspaceObservationInterval{300};

}  // namespace

int main(int argc, char** argv) {
    using namespace quillaro;

    std::signal(SIGPIPE, SIG_IGN);
    // The helper spares the session browser only under an untampered controller: nobody but
    // root may attach a debugger to this program or read and write its memory.
    ::prctl(PR_SET_DUMPABLE, 0);

    std::string optionError;
    const auto options =
        app::parseProgramOptions(std::vector<std::string>(argv + 1, argv + argc), optionError);
    if (!options) {
        std::fprintf(stderr, "Quillaro: %s\n", optionError.c_str());
        return 2;
    }
    if (options->showHelp) {
        std::fputs(app::programHelpText().c_str(), stdout);
        return 0;
    }

    const std::map<std::string, std::string> environment = platform::currentEnvironment();
    platform::AppPaths paths = options->root ? platform::AppPaths::rootedAt(*options->root)
                                             : platform::AppPaths::forCurrentUser(environment);
    if (!options->root) paths.resourceDirectory = resourceDirectoryOfExecutable();
    // Chrome here: QUILLARO_CHROME_EXECUTABLE, else the first Chrome or Chromium installed.
    paths.chromeExecutablePath = platform::locateChromeExecutable(environment);
    paths.informationListPath = informationListOfExecutable();
    paths.executablePath = executableOfProcess();
    paths.bundlePath = paths.executablePath.parent_path();

    // The information list is read once; without one the application runs with an empty
    // dictionary (no version, no configuration keys) and says so.
    platform::InformationDictionary informationList = platform::InformationDictionary::object();
    {
        std::string error;
        if (auto list = platform::readInformationList(paths.informationListPath, &error)) {
            informationList = std::move(*list);
        } else {
            std::fprintf(stderr, "Quillaro: %s\n", error.c_str());
        }
    }

    app::JsonLineWriter writer(stdout);
    platform::MainRunLoop loop;
    platform::GlobalQueue global(4);
    platform::NotificationCenter notificationCenter;
    platform::JsonFileUserDefaults userDefaults(paths.userDefaultsPath);
    support::SystemToolRunner toolRunner;
    app::HelperCommandChannel helperChannel(paths);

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

    // The installed desktop applications of the user (the desktop-entry folders of the XDG
    // environment), recognised among the running processes by their programs. One recogniser
    // (and its cache of the entries) serves the scan and the workspace.
    auto desktopApplications = std::make_shared<platform::XdgDesktopApplicationCatalog>(
        platform::XdgDesktopApplicationCatalog::forEnvironment(environment, paths.home));
    auto desktopApplicationRecognizer =
        std::make_shared<platform::DesktopApplicationRecognizer>(desktopApplications);
    // The icons of the desktop applications, by the name their entries give: the user's GTK icon
    // theme, its parents and hicolor, in the XDG icon folders.
    const auto setting = [&environment](const char* name) -> std::string {
        const auto found = environment.find(name);
        return found == environment.end() ? std::string() : found->second;
    };
    platform::IconThemeIconSource desktopIconSource(
        platform::IconThemeIconSource::baseFoldersFor(
            setting("XDG_DATA_HOME"), setting("XDG_DATA_DIRS"), paths.home.string()),
        platform::IconThemeIconSource::themeNameFromSettings(
            platform::IconThemeIconSource::gtkSettingsFilesFor(
                setting("XDG_CONFIG_HOME"), setting("XDG_CONFIG_DIRS"), paths.home.string())));

    // The application scan: the application folders and the desktop applications, the running
    // applications from the process table and the bundles' own icons; it runs on the global queue.
    platform::ProcRunningApplicationList runningApplications("/proc",
                                                             {desktopApplicationRecognizer});
    platform::BundleIconSource applicationIcons;
    app::ApplicationScanner applicationScanner(app::ApplicationScanner::defaultRoots(paths.home),
                                               runningApplications, applicationIcons, global,
                                               desktopApplications.get(), &desktopIconSource);

    platform::Application application(
        writer, [&loop] { loop.mainQueue().async([&loop] { loop.stop(); }); });
    application.setMainMenu(
        platform::makeDefaultMainMenu("Quillaro", [&application] { application.terminate(); }));
    platform::HostUpdaterController updater(writer);
    // System Settings panes (through the desktop's opener) and the update feed (fetched on the
    // global queue, so shutting down waits for a fetch under way).
    platform::XdgUrlOpener urlOpener(toolRunner);
    platform::CurlUrlSession urlSession(global);

    // Account sign-in: the Secret Service of the session bus as the keychain, the machine id's
    // application-specific identity, OpenSSL's generator, and Sign in with Apple, which this
    // system does not have.
    platform::SecretServiceKeychain keychain;
    platform::MachineIdFileIdentity machineIdentity;
    platform::OpenSslSecureRandom secureRandom;
    platform::UnavailableAppleIDAuthorization appleIDAuthorization(loop.mainQueue());

    // The running applications (Chrome among them) and the controlled browser. The controller's
    // queue runs on a thread of its own: its launches, adoptions and quits wait for Chrome there
    // for seconds at a time. Its DevTools pipes do their descriptor work on the factory's own
    // thread.
    auto workspace = std::make_shared<platform::LinuxWorkspace>(
        std::vector<std::shared_ptr<const platform::ApplicationRecognizer>>{
            std::make_shared<platform::ChromeApplicationRecognizer>(paths.chromeExecutablePath),
            std::make_shared<platform::ApplicationBundleRecognizer>(),
            desktopApplicationRecognizer},
        "/proc", kWorkspaceObservationInterval);
    boost::asio::io_context controlledChromeContext;
    auto controlledChromeWork = boost::asio::make_work_guard(controlledChromeContext);
    std::thread controlledChromeThread(
        [&controlledChromeContext] { controlledChromeContext.run(); });
    app::ControlledChromeEnvironment controlledChromeEnvironment;
    // Chrome must never write into (or hold open) standard output, which carries the calls'
    // answers: its output goes nowhere. It ends with the program, whose end closes its pipe.
    platform::LinuxProcessLauncher::Options chromeProcessOptions;
    chromeProcessOptions.outputPath = "/dev/null";
    controlledChromeEnvironment.processLauncher =
        std::make_shared<platform::LinuxProcessLauncher>(chromeProcessOptions);
    controlledChromeEnvironment.devToolsPipes = std::make_shared<app::PosixDevToolsPipeFactory>();
    controlledChromeEnvironment.workspace = workspace;
    controlledChromeEnvironment.launchSettings =
        app::ChromeLaunchSettings::forThisSystem(paths.chromeExecutablePath, environment);
    controlledChromeEnvironment.defaultProfilePath = paths.defaultControlledChromeProfilePath();
    auto controlledChrome = app::QuillaroControlledChromeController::create(
        controlledChromeContext.get_executor(), nullptr, controlledChromeEnvironment);

    app::ControlledChromeBrowserControl controlledBrowser(controlledChrome);

    // The application monitor on the main queue: status item, notifications, blocked
    // applications (any application bundle or desktop application; the workspace reports launches
    // within its interval).
    platform::StatusBar statusBar(writer);
    // The user's notifications, also asked for the notification permission.
    platform::HostUserNotificationCenter userNotifications(writer, loop.mainQueue());
    app::PlatformApplicationWorkspace monitoredWorkspace(workspace);
    // The processes, read from /proc, tell the controlled Chrome (started by this program and
    // running the Chrome it launches) from every other browser.
    platform::ProcProcessSource processes;
    app::QuillaroAppMonitorSettings monitorSettings;
    // Where the ordinary users begin: the helper daemon's setting, so both stop the same users.
    monitorSettings.firstOrdinaryUserId = support::firstOrdinaryUserIDFromEnvironment(
        environment, monitorSettings.firstOrdinaryUserId);
    monitorSettings.trustedBrowserPrograms =
        platform::resolveExecutableFiles(paths.chromeExecutablePath);
    app::QuillaroAppMonitor monitor(
        app::QuillaroAppMonitorCollaborators{loop.mainQueue(),
                                             userDefaults,
                                             monitoredWorkspace,
                                             controlledBrowser,
                                             userNotifications,
                                             statusBar,
                                             notificationCenter,
                                             [&application] { application.terminate(); },
                                             processes,
                                             paths.blockedAppEventsPath,
                                             {},
                                             monitorSettings});

    // Whether the helper spares the browser this program starts: the daemon's rule applied to
    // this program's own executable, with the controller program its installer recorded.
    platform::ExecutableControllerProgramTrust controllerProgramTrust(paths.controllerRecordPath());

    platform::ModuleRegistry registry;
    registry.registerModule(app::QuillaroNative::kModuleName, [&] {
        app::QuillaroNativeServices services{
            paths,         userDefaults, toolRunner,    notificationCenter, loop.mainQueue(),
            helperChannel, monitor,      launchDaemons, administrator,      helperInstallation};
        services.informationList = informationList;
        services.keychain = &keychain;
        services.machineIdentity = &machineIdentity;
        services.secureRandom = &secureRandom;
        services.appleIDAuthorization = &appleIDAuthorization;
        services.application = &application;
        services.applicationScanner = &applicationScanner;
        services.desktopApplications = desktopApplications.get();
        services.userNotifications = &userNotifications;
        services.urlOpener = &urlOpener;
        services.urlSession = &urlSession;
        services.controlledBrowser = &controlledBrowser;
        services.controllerProgramTrust = &controllerProgramTrust;
        return std::make_unique<app::QuillaroNative>(std::move(services));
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
