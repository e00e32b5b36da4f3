/*
 * Runs one system tool through the given ToolRunner and turns its result into text or an
 * exception.
 */
#include "QuillaroBlockerCore/HelperToolRunning.hpp"

#include "QuillaroBlockerCore/HelperCommandError.hpp"
#include "quillaro/support/Utf8.hpp"

namespace quillaro::helper {

std::string runHelperTool(support::ToolRunner& runner, const std::string& executable,
                          const std::vector<std::string>& arguments, bool allowFailure) {
    const support::ToolResult result = runner.run(executable, arguments);
    if (!result.launched) {
        std::string message = "Could not launch " + executable;
        // The runner's reason is appended only when it gave one, so the message may simply name
        // the executable.
        if (!result.launchError.empty()) message += ": " + result.launchError;
        throw HelperToolLaunchError(message);
    }
    // Output is decoded before the status check, so a failing tool's error carries the same text a
    // success would return.
    std::string output = support::decodeUtf8OrEmpty(result.output);
    if (!allowFailure && result.exitStatus != 0) {
        throw HelperCommandError::commandFailed(std::move(output));
    }
    return output;
}

}  // namespace quillaro::helper
