/*
 * Runs a tool through a ToolRunner and returns its output decoded as UTF-8, with the exit status
 * in the out parameter. The overload without a runner uses a system runner.
 */
#include "quillaro/app/ProcessOutput.hpp"

#include "quillaro/support/Utf8.hpp"

namespace quillaro::app {

std::string runProcessCapturingOutput(const std::string& executable,
                                      const std::vector<std::string>& arguments, int& status) {
    support::SystemToolRunner runner;
    return runProcessCapturingOutput(runner, executable, arguments, status);
}

std::string runProcessCapturingOutput(support::ToolRunner& runner, const std::string& executable,
                                      const std::vector<std::string>& arguments, int& status) {
    support::ToolResult result = runner.run(executable, arguments);
    // A launch failure sets status to -1 and returns error text in place of output, so callers
    // must check the status to tell the two apart.
    if (!result.launched) {
        status = -1;
        return result.launchError.empty() ? std::string("Task launch failed.") : result.launchError;
    }
    status = result.exitStatus;
    return support::decodeUtf8OrEmpty(result.output);
}

}  // namespace quillaro::app
