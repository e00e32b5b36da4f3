/*
 * Runs a shell command with administrator rights by having osascript execute an AppleScript "do
 * shell script ... with administrator privileges". The command is quoted as an AppleScript string
 * literal, and the runner's result is mapped to an exit status and decoded output.
 */
#include "quillaro/platform/OsascriptAdministratorPrompt.hpp"

#include "quillaro/platform/ShellQuoting.hpp"
#include "quillaro/support/Utf8.hpp"

namespace quillaro::platform {

std::string OsascriptAdministratorPrompt::appleScriptSource(const std::string& shellCommand) {
    return "do shell script " + appleScriptQuotedString(shellCommand) +
           " with administrator privileges";
}

AdministratorCommandResult OsascriptAdministratorPrompt::runAsAdministrator(
    const std::string& shellCommand) {
    auto result = runner_.run("/usr/bin/osascript", {"-e", appleScriptSource(shellCommand)});
    if (!result.launched) {
        // A launch failure is reported as status -1, with a fixed message when the runner gave
        // none.
        return {-1, result.launchError.empty() ? "Task launch failed." : result.launchError};
    }
    return {result.exitStatus, support::decodeUtf8OrEmpty(result.output)};
}

}  // namespace quillaro::platform
