#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillaro/app/HelperCommandClient.hpp"
#include "quillaro/app/HelperInstallCommand.hpp"
#include "quillaro/app/HelperInstallScript.hpp"
#include "quillaro/app/HelperInstallationEnvironment.hpp"
#include "quillaro/app/LooseValue.hpp"
#include "quillaro/platform/AdministratorPrompt.hpp"
#include "quillaro/platform/AppPaths.hpp"
#include "quillaro/platform/LaunchDaemonQuery.hpp"
#include "quillaro/support/ToolRunner.hpp"

namespace quillaro::app {

// The helper protocol version the application requires of an installed helper.
inline constexpr std::string_view kRequiredHelperProtocolVersion = "3";

struct HelperInstallationSettings {
    // Every location: installed helper and property list, shared and command folders, readiness
    // file, resource folder (the bundled helper and property list).
    platform::AppPaths paths;
    // The process's working folder: the second start folder of the install script search.
    std::filesystem::path workingDirectory;
    HelperInstallCommandForm commandForm = HelperInstallCommandForm::local;
    // How the local command keeps the daemon running.
    LocalHelperServiceSettings localService;
    // The channel readiness wait of a loaded daemon, in seconds.
    double channelReadinessWaitSeconds = 1.0;
};

// What `installHelper` ends with: the fresh permission state to resolve with, or the message to
// reject with (code "helper_install_failed", no error object).
struct HelperInstallOutcome {
    std::optional<LooseValue> payload;
    std::string rejectMessage;
};

// Helper installation and permission state: whether the helper is installed, current and
// reachable (`PermissionStatePayload`), the gate that locking commands pass, and the one
// administrator command that installs or repairs it. Everything is evaluated afresh on each call
// from the file system, the launch-daemon query and the helpers' `version` output.
//
// Holds references to its collaborators, which must outlive it; keeps no state of its own.
// Runs on the native module's serial method queue and blocks it: a permission state runs the
// launch-daemon query, up to two helper `version` runs and up to the readiness wait;
// `installHelper` waits for the administrator prompt and the whole installation.
class HelperInstallation {
  public:
    HelperInstallation(HelperInstallationSettings settings, support::ToolRunner& runner,
                       HelperCommandClient& channel, platform::LaunchDaemonQuery& launchDaemons,
                       platform::AdministratorPrompt& administrator);

    // `permissionStatePayloadWithMessage:`: the nine keys `helperState` ("installed",
    // "needsInstall", "missing"), `helperInstalled`, `helperPath`, `launchDaemonLoaded`,
    // `canInstall`, `message` (`message` itself when the helper is installed, current and
    // reachable), `installedHelperVersion`, `bundledHelperVersion`, `helperProtocolVersion`.
    LooseValue permissionStatePayloadWithMessage(std::string_view message);

    // `helperReadyForLockedSessionWithMessage:`: true when the helper is "installed" and its
    // daemon loaded; else false, with `message` (when given) set to the state's message.
    bool helperReadyForLockedSessionWithMessage(std::string* message);

    // `installHelper`: runs the administrator command; an empty command resolves the state with
    // the "installer is missing" message, a failed one rejects with the prompt's whole output, a
    // successful one resolves the fresh state with "Helper installed.".
    HelperInstallOutcome installHelper();

    // `helperVersionPayloadForExecutableAtPath:`: the `version` output of the helper at `path`
    // as a dictionary with non-empty `helperVersion` and `protocolVersion`, or nothing (not an
    // executable file, a non-zero exit, no JSON object, an empty version).
    std::optional<LooseValue> helperVersionPayloadForExecutableAtPath(const std::string& path);

    // `findInstallScriptPath`: from the resource folder, then the working folder.
    std::string findInstallScriptPath() const;
    // The same search with the script's checked bytes, which the install command runs.
    std::optional<TrustedInstallScript> findTrustedInstallScript() const;
    // `bundledInstallerAvailable`: the bundled helper is an executable file and the bundled
    // property list exists.
    bool bundledInstallerAvailable() const;
    std::string bundledHelperPath() const;
    std::string bundledLaunchDaemonPath() const;
    // `helperInstallCommand`: the administrator command, or "" when there is no installer.
    std::string helperInstallCommand() const;

    static constexpr const char* kStatusLoadedMessage = "Helper status loaded.";
    static constexpr const char* kInstalledMessage = "Helper installed.";
    static constexpr const char* kReadyToInstallMessage =
        "Helper is ready to install. Approve the macOS administrator prompt.";
    static constexpr const char* kInstallerMissingMessage =
        "Helper installer is missing from the app bundle. Rebuild Quillaro and try again.";
    static constexpr const char* kOutdatedMessage =
        "Helper is installed but its version is outdated. Repair the helper before starting a "
        "session.";
    static constexpr const char* kDaemonNotLoadedMessage =
        "Helper is installed but the LaunchDaemon is not loaded. Repair the helper.";
    static constexpr const char* kNeedsRepairMessage =
        "Helper is installed but needs repair to accept privileged commands.";
    static constexpr const char* kGateFallbackMessage =
        "Repair the Quillaro helper before starting locked blocks.";

  private:
    HelperInstallationSettings settings_;
    support::ToolRunner& runner_;
    HelperCommandClient& channel_;
    platform::LaunchDaemonQuery& launchDaemons_;
    platform::AdministratorPrompt& administrator_;
};

}  // namespace quillaro::app
