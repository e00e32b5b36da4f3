#include "quillaro/app/HelperInstallation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "quillaro/app/HelperCommandChannel.hpp"
#include "quillaro/app/HelperInstallScript.hpp"
#include "quillaro/app/ProcessOutput.hpp"
#include "quillaro/platform/ShellQuoting.hpp"

namespace quillaro::app {
namespace {

// An entry that this process may execute and that is not a folder (links are followed).
bool isExecutableFile(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return false;
    if (S_ISDIR(info.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

bool fileExists(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

std::string versionField(const std::optional<LooseValue>& payload, std::string_view key) {
    if (!payload) return "";
    return stringOrDefault(valueForKey(*payload, key), "");
}

}  // namespace

HelperInstallation::HelperInstallation(HelperInstallationSettings settings,
                                       support::ToolRunner& runner, HelperCommandClient& channel,
                                       platform::LaunchDaemonQuery& launchDaemons,
                                       platform::AdministratorPrompt& administrator)
    : settings_(std::move(settings)),
      runner_(runner),
      channel_(channel),
      launchDaemons_(launchDaemons),
      administrator_(administrator) {}

std::string HelperInstallation::bundledHelperPath() const {
    return settings_.paths.bundledHelperPath().string();
}

std::string HelperInstallation::bundledLaunchDaemonPath() const {
    return settings_.paths.bundledLaunchDaemonPath().string();
}

bool HelperInstallation::bundledInstallerAvailable() const {
    // Without a resource folder (as on Linux) there is no bundled helper: its paths would be
    // relative, that is taken from whatever folder the application was started in.
    if (!settings_.paths.resourceDirectory.is_absolute()) return false;
    return isExecutableFile(bundledHelperPath()) && fileExists(bundledLaunchDaemonPath());
}

std::string HelperInstallation::findInstallScriptPath() const {
    auto script = findTrustedInstallScript();
    return script ? script->path : "";
}

std::optional<TrustedInstallScript> HelperInstallation::findTrustedInstallScript() const {
    return app::findTrustedInstallScript(
        {settings_.paths.resourceDirectory, settings_.workingDirectory});
}

std::string HelperInstallation::helperInstallCommand() const {
    const bool resourceInstaller = bundledInstallerAvailable();
    const auto targets = HelperInstallTargets::fromAppPaths(settings_.paths);
    if (settings_.commandForm == HelperInstallCommandForm::macOS) {
        if (resourceInstaller) {
            return macOSHelperInstallCommand(targets, bundledHelperPath(),
                                             bundledLaunchDaemonPath());
        }
        // The script runs from the bytes that were checked, never looked up again by its path.
        auto script = findTrustedInstallScript();
        return script ? installScriptInvocation(*script) : "";
    }
    // This machine has no launchd: the install script does the same steps, told every location.
    auto script = findTrustedInstallScript();
    if (!script) return "";
    return localHelperInstallCommand(*script, targets, settings_.localService,
                                     resourceInstaller ? bundledHelperPath() : "",
                                     resourceInstaller ? bundledLaunchDaemonPath() : "");
}

std::optional<LooseValue> HelperInstallation::helperVersionPayloadForExecutableAtPath(
    const std::string& path) {
    if (!isExecutableFile(path)) return std::nullopt;
    int status = -1;
    std::string output = runProcessCapturingOutput(runner_, path, {"version"}, status);
    auto payload = jsonDictionaryFromString(output);
    if (status != 0 || !payload) return std::nullopt;
    if (stringOrDefault(valueForKey(*payload, "helperVersion"), "").empty() ||
        stringOrDefault(valueForKey(*payload, "protocolVersion"), "").empty()) {
        return std::nullopt;
    }
    return payload;
}

LooseValue HelperInstallation::permissionStatePayloadWithMessage(std::string_view message) {
    const std::string installedPath = settings_.paths.installedHelperPath.string();

    // What is on disk, and the service manager's answer whatever those found.
    const bool installed = isExecutableFile(installedPath);
    const bool plistPresent = fileExists(settings_.paths.installedLaunchDaemonPath.string());
    const int launchctlStatus = launchDaemons_.serviceStatus(kHelperDaemonLabel);

    // A loaded daemon gets time to open the channel; otherwise one look.
    const bool channelReady = (launchctlStatus == 0 && plistPresent && installed)
                                  ? channel_.waitForHelperCommandChannelReadyWithTimeout(
                                        settings_.channelReadinessWaitSeconds)
                                  : channel_.helperCommandChannelReady();

    // Who can install. This machine's command is the install script, so without one nothing
    // can install here even when the resources hold a helper.
    const std::string scriptPath = findInstallScriptPath();
    const bool resourceInstaller = bundledInstallerAvailable();
    const bool canInstall = settings_.commandForm == HelperInstallCommandForm::macOS
                                ? (resourceInstaller || !scriptPath.empty())
                                : !scriptPath.empty();

    // Versions reported by the installed helper and by the one in the resources.
    std::optional<LooseValue> installedPayload;
    if (installed) installedPayload = helperVersionPayloadForExecutableAtPath(installedPath);
    std::optional<LooseValue> resourcePayload;
    if (resourceInstaller)
        resourcePayload = helperVersionPayloadForExecutableAtPath(bundledHelperPath());
    const std::string installedVersion = versionField(installedPayload, "helperVersion");
    const std::string installedProtocol = versionField(installedPayload, "protocolVersion");
    const std::string resourceVersion = versionField(resourcePayload, "helperVersion");
    const std::string resourceProtocol = versionField(resourcePayload, "protocolVersion");

    // Outdated (plain equality: a newer installed helper is outdated too).
    bool outdated = false;
    if (installed) {
        outdated =
            !installedPayload ||
            (!resourceProtocol.empty() && resourceProtocol != kRequiredHelperProtocolVersion) ||
            (!resourceVersion.empty() && installedVersion != resourceVersion) ||
            installedProtocol != kRequiredHelperProtocolVersion;
    }

    // State and message.
    std::string helperState;
    if (installed) {
        helperState = outdated ? "needsInstall" : "installed";
    } else {
        helperState = canInstall ? "needsInstall" : "missing";
    }
    std::string stateMessage;
    if (!installed) {
        stateMessage = canInstall ? kReadyToInstallMessage : kInstallerMissingMessage;
    } else if (outdated) {
        stateMessage = kOutdatedMessage;
    } else if (launchctlStatus != 0 || !plistPresent) {
        stateMessage = kDaemonNotLoadedMessage;
    } else if (channelReady) {
        stateMessage = std::string(message);
    } else {
        stateMessage = kNeedsRepairMessage;
    }

    // Loaded: current, reachable, known to the service manager, with its property list.
    const bool launchDaemonLoaded =
        !outdated && channelReady && launchctlStatus == 0 && plistPresent;
    return LooseValue{{"helperState", helperState},
                      {"helperInstalled", installed},
                      {"helperPath", installedPath},
                      {"launchDaemonLoaded", launchDaemonLoaded},
                      {"canInstall", canInstall},
                      {"message", stateMessage},
                      {"installedHelperVersion", installedVersion},
                      {"bundledHelperVersion", resourceVersion},
                      {"helperProtocolVersion", installedProtocol}};
}

bool HelperInstallation::helperReadyForLockedSessionWithMessage(std::string* message) {
    LooseValue payload = permissionStatePayloadWithMessage(kStatusLoadedMessage);
    const bool ready =
        stringOrDefault(valueForKey(payload, "helperState"), "unknown") == "installed" &&
        truthOrDefault(valueForKey(payload, "launchDaemonLoaded"), false);
    if (!ready && message != nullptr) {
        *message = stringOrDefault(valueForKey(payload, "message"), kGateFallbackMessage);
    }
    return ready;
}

HelperInstallOutcome HelperInstallation::installHelper() {
    const std::string command = helperInstallCommand();
    if (command.empty()) {
        return HelperInstallOutcome{permissionStatePayloadWithMessage(kInstallerMissingMessage),
                                    ""};
    }
    auto result = administrator_.runAsAdministrator(command);
    if (result.exitStatus != 0) return HelperInstallOutcome{std::nullopt, result.output};
    return HelperInstallOutcome{permissionStatePayloadWithMessage(kInstalledMessage), ""};
}

}  // namespace quillaro::app
