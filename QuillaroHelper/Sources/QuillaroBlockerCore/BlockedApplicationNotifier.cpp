/*
 * Posts a desktop notice in the console user's session when an application has been stopped, by
 * running osascript as that user through launchctl asuser and sudo -u. notify stays silent in
 * three cases: the desktop application's executable appears in the process list, the console-user
 * lookup throws, or no user is logged in at the console. The runner and the process provider are
 * std::function members, and empty ones fall back to the static run and runningProcessCommands.
 */
#include "QuillaroBlockerCore/BlockedApplicationNotifier.hpp"

#include <stdexcept>

#include "QuillaroBlockerCore/ProcessListing.hpp"
#include "quillaro/support/ToolRunner.hpp"
#include "quillaro/support/Utf8.hpp"

namespace quillaro::helper {
namespace {

// Matched as a substring of each command line, so the application counts as running from any
// folder whose path ends this way.
constexpr std::string_view quillaroApplicationExecutable = "/Quillaro.app/Contents/MacOS/Quillaro";
constexpr const char* notificationTitle = "Blocked by Quillaro";
constexpr const char* notificationBodySuffix = " is locked until your focus session ends.";

}  // namespace

ConsoleUserBlockedApplicationNotifier::ConsoleUserBlockedApplicationNotifier()
    : ConsoleUserBlockedApplicationNotifier(&run, &runningProcessCommands) {}

ConsoleUserBlockedApplicationNotifier::ConsoleUserBlockedApplicationNotifier(
    ProcessRunner processRunner, RunningProcessCommandsProvider runningProcessCommandsProvider,
    std::shared_ptr<const ConsoleUserLookup> consoleUserLookup)
    : processRunner_(processRunner ? std::move(processRunner) : ProcessRunner(&run)),
      runningProcessCommandsProvider_(
          runningProcessCommandsProvider ? std::move(runningProcessCommandsProvider)
                                         : RunningProcessCommandsProvider(&runningProcessCommands)),
      consoleUserLookup_(consoleUserLookup ? std::move(consoleUserLookup)
                                           : std::make_shared<SystemConsoleUserLookup>()) {}

void ConsoleUserBlockedApplicationNotifier::notify(const HelperBlockedAppEvent& event) {
    // Checked first, so no console-user lookup and no tool run happen while the desktop
    // application shows its own notice.
    if (isQuillaroApplicationRunning()) return;
    std::optional<ConsoleUser> user;
    try {
        user = consoleUserLookup_->consoleUser();
    } catch (...) {
        return;
    }
    if (!user) return;

    // An empty name falls back to the bundle identifier: with name "" and bundleIdentifier
    // "com.x", the body becomes "com.x is locked until your focus session ends."
    const std::string& applicationName = event.name.empty() ? event.bundleIdentifier : event.name;
    const std::string body = applicationName + notificationBodySuffix;
    const std::string script = "display notification " + appleScriptStringLiteral(body) +
                               " with title " + appleScriptStringLiteral(notificationTitle);
    try {
        // The whole script goes as one -e argument, so it reaches osascript without a shell
        // splitting or interpreting it.
        processRunner_("/bin/launchctl", {"asuser", std::to_string(user->userID), "/usr/bin/sudo",
                                          "-u", user->name, "/usr/bin/osascript", "-e", script});
    } catch (...) {
        // A notice that cannot be posted is not worth failing the enforcement for.
    }
}

std::string ConsoleUserBlockedApplicationNotifier::appleScriptStringLiteral(std::string_view text) {
    std::string escaped;
    for (char character : text) {
        if (character == '\\')
            escaped += "\\\\";
        else
            escaped += character;
    }
    std::string quoted = "\"";
    for (char character : escaped) {
        if (character == '"')
            quoted += "\\\"";
        else
            quoted += character;
    }
    quoted += '"';
    return quoted;
}

std::string ConsoleUserBlockedApplicationNotifier::run(const std::string& tool,
                                                       const std::vector<std::string>& arguments) {
    support::ToolResult result = support::runTool(tool, arguments);
    // Only a failed launch throws; a nonzero exit status still returns the output.
    if (!result.launched) {
        throw std::runtime_error(result.launchError.empty() ? "Could not launch " + tool
                                                            : result.launchError);
    }
    return support::decodeUtf8OrEmpty(result.output);
}

std::vector<std::string> ConsoleUserBlockedApplicationNotifier::runningProcessCommands() {
    support::SystemToolRunner runner;
    return listRunningProcessCommands(runner);
}

bool ConsoleUserBlockedApplicationNotifier::isQuillaroApplicationRunning() const {
    std::vector<std::string> commands;
    try {
        // A failing provider counts as the application not running, so the notice is still posted.
        commands = runningProcessCommandsProvider_();
    } catch (...) {
        commands.clear();
    }
    for (const auto& command : commands) {
        if (command.find(quillaroApplicationExecutable) != std::string::npos) return true;
    }
    return false;
}

}  // namespace quillaro::helper
