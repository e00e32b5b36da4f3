#pragma once

#include <string>
#include <vector>

#include "quillaro/app/HelperInstallScript.hpp"
#include "quillaro/platform/AppPaths.hpp"
#include "quillaro/platform/ServiceManager.hpp"

namespace quillaro::app {

// The launchd label of the helper daemon and its service target ("system/" + label).
inline constexpr const char* kHelperDaemonLabel = "at.vorn.quillaro.helper";
std::string helperDaemonServiceTarget();

// The earlier helpers that an installation removes.
inline const std::vector<std::string>& earlierHelperLabels() {
    static const std::vector<std::string> labels = {"at.vorn.quilvane.helper",
                                                    "com.quilvane.helper"};
    return labels;
}

// Where an installation puts the helper: the installed executable and property list (their
// folders are the privileged helper tools folder and the launch daemons folder, where the earlier
// helpers' files lie too), the shared folder, the command folder and the readiness file.
struct HelperInstallTargets {
    std::string installedHelperPath;
    std::string installedLaunchDaemonPath;
    std::string sharedDirectory;
    std::string commandDirectory;
    std::string readinessFile;

    static HelperInstallTargets fromAppPaths(const platform::AppPaths& paths);
    std::string privilegedHelperToolsDirectory() const;
    std::string launchDaemonsDirectory() const;
};

// The macOS administrator command that installs the helper from the application's resources:
// fifteen steps joined by " && ", so each runs only after the previous one succeeded, every path
// and service target shell-quoted. The installed executable (755) and property list (644) owned
// by root:wheel; the shared folder and the command folder created and set to 777, where a
// symbolic link planted at either is removed, never followed; the readiness file ("3" and a line
// feed, 644) put in place by one rename; the current daemon and the two earlier helpers booted
// out (errors ignored) and the earlier helpers' files removed; the daemon bootstrapped and
// restarted with "kickstart -k". Pure.
std::string macOSHelperInstallCommand(const HelperInstallTargets& targets,
                                      const std::string& bundledHelperPath,
                                      const std::string& bundledLaunchDaemonPath);

// How the daemon is kept running on this machine (see platform::ServiceManagerKind).
struct LocalHelperServiceSettings {
    platform::ServiceManagerKind serviceManager = platform::ServiceManagerKind::process;
    // Where the systemd unit goes; empty: the installer's default (/etc/systemd/system).
    std::string systemdUnitDirectory;
    // Extra "NAME=VALUE" environment entries for the daemon.
    std::vector<std::string> daemonEnvironment;
    // Standard output and error of a detached daemon; empty: the installer's default.
    std::string daemonLogPath;
    // The program whose controlled browser the daemon spares (--controller-program); empty:
    // the daemon's own rule, a root-owned program called "Quillaro".
    std::string controllerProgram;
};

// The administrator command on this machine: the install script (shell-quoted) with every
// location as an option, so that it installs exactly where the application looks. With a
// resource installer (both bundled paths non-empty) the script installs those files; without,
// it finds a development build itself. Pure.
std::string localHelperInstallCommand(const std::string& scriptPath,
                                      const HelperInstallTargets& targets,
                                      const LocalHelperServiceSettings& service,
                                      const std::string& bundledHelperPath,
                                      const std::string& bundledLaunchDaemonPath);
// The same, the script run from its checked bytes (installScriptInvocation) rather than by path.
std::string localHelperInstallCommand(const TrustedInstallScript& script,
                                      const HelperInstallTargets& targets,
                                      const LocalHelperServiceSettings& service,
                                      const std::string& bundledHelperPath,
                                      const std::string& bundledLaunchDaemonPath);

}  // namespace quillaro::app
