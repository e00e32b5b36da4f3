/*
 * Runs a shell command with administrator rights through the tool runner. It uses the shell
 * directly when already root, otherwise pkexec if that is an executable file, and returns the exit
 * status and output decoded as UTF-8.
 */
#include "quillaro/platform/LocalAdministratorPrompt.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "quillaro/support/Utf8.hpp"

namespace quillaro::platform {
namespace {

// The path must be a regular file that the real user may execute.
bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

LocalAdministratorPrompt::Options LocalAdministratorPrompt::systemOptions() {
    return Options{::geteuid() == 0, "/usr/bin/pkexec", "/bin/sh"};
}

LocalAdministratorPrompt::LocalAdministratorPrompt(support::ToolRunner& runner)
    : LocalAdministratorPrompt(runner, systemOptions()) {}

LocalAdministratorPrompt::LocalAdministratorPrompt(support::ToolRunner& runner, Options options)
    : runner_(runner), options_(std::move(options)) {}

AdministratorCommandResult LocalAdministratorPrompt::runAsAdministrator(
    const std::string& shellCommand) {
    support::ToolResult result;
    if (options_.runningAsRoot) {
        result = runner_.run(options_.shellPath, {"-c", shellCommand});
    } else if (isExecutableFile(options_.pkexecPath)) {
        result = runner_.run(options_.pkexecPath, {options_.shellPath, "-c", shellCommand});
    } else {
        // No means of elevation: status -1 with the no-prompt message.
        return {-1, kNoPromptMessage};
    }
    if (!result.launched) {
        // An empty launch error is replaced by generic text.
        return {-1, result.launchError.empty() ? "Task launch failed." : result.launchError};
    }
    return {result.exitStatus, support::decodeUtf8OrEmpty(result.output)};
}

}  // namespace quillaro::platform
