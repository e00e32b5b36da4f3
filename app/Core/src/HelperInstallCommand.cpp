#include "quillaro/app/HelperInstallCommand.hpp"

#include <filesystem>

#include "quillaro/platform/ShellQuoting.hpp"

namespace quillaro::app {
namespace {

using platform::shellQuotedString;

constexpr const char* kDefaultPrivilegedHelperToolsDirectory = "/Library/PrivilegedHelperTools";

std::string parentOf(const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
}

std::string fileNameOf(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

std::string joined(const std::vector<std::string>& steps, const std::string& separator) {
    std::string text;
    for (const auto& step : steps) {
        if (!text.empty()) text += separator;
        text += step;
    }
    return text;
}

// True (in the shell) when `quotedPath` belongs to the user the command runs as (root).
std::string ownedByInstaller(const std::string& quotedPath) {
    return "[ \"$(/usr/bin/stat -f %u " + quotedPath + ")\" = \"$(/usr/bin/id -u)\" ]";
}

// Moves whatever stands at `path` aside and removes it, unless it is a real folder of the
// installing user's: a link is moved as the link itself, and rm never follows one inside.
std::string replacedUnlessOwnFolder(const std::string& path) {
    const std::string quoted = shellQuotedString(path);
    return "{ ! { [ -L " + quoted + " ] || { [ -e " + quoted + " ] && { [ ! -d " + quoted +
           " ] || ! " + ownedByInstaller(quoted) +
           "; }; }; } || { quillaro_aside=$(/usr/bin/mktemp -u " +
           shellQuotedString(path + ".replaced.XXXXXXXXXXXX") + ") && /bin/mv -f -h " + quoted +
           " \"$quillaro_aside\" && /bin/rm -rf \"$quillaro_aside\"; }; }";
}

std::string bootoutIgnoringErrors(const std::string& what) {
    return "(/bin/launchctl bootout " + what + " 2>/dev/null || true)";
}

}  // namespace

std::string helperDaemonServiceTarget() { return std::string("system/") + kHelperDaemonLabel; }

HelperInstallTargets HelperInstallTargets::fromAppPaths(const platform::AppPaths& paths) {
    return HelperInstallTargets{paths.installedHelperPath.string(),
                                paths.installedLaunchDaemonPath.string(),
                                paths.sharedDirectory.string(), paths.commandDirectory.string(),
                                paths.helperProtocolPath.string()};
}

std::string HelperInstallTargets::privilegedHelperToolsDirectory() const {
    return parentOf(installedHelperPath);
}

std::string HelperInstallTargets::launchDaemonsDirectory() const {
    return parentOf(installedLaunchDaemonPath);
}

std::string macOSHelperInstallCommand(const HelperInstallTargets& targets,
                                      const std::string& bundledHelperPath,
                                      const std::string& bundledLaunchDaemonPath) {
    const std::string tools = targets.privilegedHelperToolsDirectory();
    const std::string daemons = targets.launchDaemonsDirectory();
    const std::string helper = shellQuotedString(targets.installedHelperPath);
    const std::string plist = shellQuotedString(targets.installedLaunchDaemonPath);
    const std::string shared = shellQuotedString(targets.sharedDirectory);
    const std::string commands = shellQuotedString(targets.commandDirectory);
    const std::string readiness = shellQuotedString(targets.readinessFile);
    const std::string temporaryTemplate =
        shellQuotedString((std::filesystem::path(parentOf(targets.readinessFile)) /
                           ("." + fileNameOf(targets.readinessFile) + ".XXXXXXXXXXXX"))
                              .string());

    std::vector<std::string> steps;
    // The executable and the property list, owned by root.
    steps.push_back(
        "/usr/bin/install -d -o root -g wheel " +
        (tools == kDefaultPrivilegedHelperToolsDirectory ? tools : shellQuotedString(tools)));
    steps.push_back("/usr/bin/install -m 755 -o root -g wheel " +
                    shellQuotedString(bundledHelperPath) + " " + helper);
    steps.push_back("/usr/bin/install -m 644 -o root -g wheel " +
                    shellQuotedString(bundledLaunchDaemonPath) + " " + plist);
    // The shared folder and the command folder. The folder above them is writable by every
    // user, so a symbolic link, a file or another user's folder may stand where either belongs
    // (made first, to be filled with entries of that user's own): it is moved aside and
    // removed, never followed, and the folders are checked to be real folders of root's once
    // created.
    steps.push_back(replacedUnlessOwnFolder(targets.sharedDirectory) + " && " +
                    replacedUnlessOwnFolder(targets.commandDirectory) + " && /bin/mkdir -p " +
                    shared + " " + commands + " && [ ! -L " + shared + " ] && [ ! -L " + commands +
                    " ] && " + ownedByInstaller(shared) + " && " + ownedByInstaller(commands));
    // Their modes, set on the entries themselves (-h: a link is never followed): everyone may
    // add files, only a file's owner may move or delete it.
    steps.push_back("/bin/chmod -h 1777 " + shared + " " + commands);
    // The readiness text in a new temporary file of the shared folder, mode 644. Every user may
    // replace entries of that folder, so the file is never opened again by its name once it
    // exists: an unguessable name is created exclusively (noclobber) and gets its mode from the
    // umask as it is born. A link standing at that name makes the step fail; nothing follows it.
    steps.push_back("quillaro_ready=$(/usr/bin/mktemp -u " + temporaryTemplate +
                    ") && (umask 022 && set -C && /usr/bin/printf '3\\n' > "
                    "\"$quillaro_ready\")");
    // Moved over the readiness file in one step (-h: a link standing there is replaced).
    steps.push_back("/bin/mv -f -h \"$quillaro_ready\" " + readiness);
    // The current daemon and the earlier helpers unloaded; absent ones stop nothing.
    steps.push_back(bootoutIgnoringErrors("system " + plist));
    for (const auto& label : earlierHelperLabels()) {
        steps.push_back(bootoutIgnoringErrors(
            "system " +
            shellQuotedString((std::filesystem::path(daemons) / (label + ".plist")).string())));
    }
    for (const auto& label : earlierHelperLabels()) {
        steps.push_back(bootoutIgnoringErrors(shellQuotedString("system/" + label)));
    }
    // The earlier helpers' files.
    std::string removal = "/bin/rm -f";
    for (const auto& label : earlierHelperLabels()) {
        removal += " " + shellQuotedString((std::filesystem::path(tools) / label).string());
        removal +=
            " " + shellQuotedString((std::filesystem::path(daemons) / (label + ".plist")).string());
    }
    steps.push_back(removal);
    // The daemon loaded and started anew.
    steps.push_back("/bin/launchctl bootstrap system " + plist);
    steps.push_back("/bin/launchctl kickstart -k " +
                    shellQuotedString(helperDaemonServiceTarget()));
    return joined(steps, " && ");
}

namespace {

std::string localCommandWithScript(std::string scriptWords, const HelperInstallTargets& targets,
                                   const LocalHelperServiceSettings& service,
                                   const std::string& bundledHelperPath,
                                   const std::string& bundledLaunchDaemonPath);

}  // namespace

std::string localHelperInstallCommand(const std::string& scriptPath,
                                      const HelperInstallTargets& targets,
                                      const LocalHelperServiceSettings& service,
                                      const std::string& bundledHelperPath,
                                      const std::string& bundledLaunchDaemonPath) {
    return localCommandWithScript(shellQuotedString(scriptPath), targets, service,
                                  bundledHelperPath, bundledLaunchDaemonPath);
}

std::string localHelperInstallCommand(const TrustedInstallScript& script,
                                      const HelperInstallTargets& targets,
                                      const LocalHelperServiceSettings& service,
                                      const std::string& bundledHelperPath,
                                      const std::string& bundledLaunchDaemonPath) {
    return localCommandWithScript(installScriptInvocation(script), targets, service,
                                  bundledHelperPath, bundledLaunchDaemonPath);
}

namespace {

std::string localCommandWithScript(std::string scriptWords, const HelperInstallTargets& targets,
                                   const LocalHelperServiceSettings& service,
                                   const std::string& bundledHelperPath,
                                   const std::string& bundledLaunchDaemonPath) {
    std::vector<std::string> words = {std::move(scriptWords)};
    auto option = [&words](const char* name, const std::string& value) {
        words.push_back(name);
        words.push_back(shellQuotedString(value));
    };
    if (!bundledHelperPath.empty() && !bundledLaunchDaemonPath.empty()) {
        option("--helper-source", bundledHelperPath);
        option("--plist-source", bundledLaunchDaemonPath);
    }
    option("--helper-path", targets.installedHelperPath);
    option("--plist-path", targets.installedLaunchDaemonPath);
    option("--shared-dir", targets.sharedDirectory);
    option("--command-dir", targets.commandDirectory);
    option("--readiness-file", targets.readinessFile);
    option("--service-manager", std::string(platform::serviceManagerName(service.serviceManager)));
    if (!service.systemdUnitDirectory.empty()) {
        option("--systemd-unit-dir", service.systemdUnitDirectory);
    }
    for (const auto& variable : service.daemonEnvironment) option("--daemon-env", variable);
    if (!service.daemonLogPath.empty()) option("--daemon-log", service.daemonLogPath);
    if (!service.controllerProgram.empty()) {
        option("--controller-program", service.controllerProgram);
    }
    return joined(words, " ");
}

}  // namespace

}  // namespace quillaro::app
