#pragma once

// Running a system tool for the legacy clean-up and the DNS flush: merged output read as UTF-8,
// a launch failure thrown, the exit status looked at only where success matters.

#include <stdexcept>
#include <string>
#include <vector>

#include "quillaro/support/ToolRunner.hpp"

namespace quillaro::helper {

// The tool at the given absolute path could not be started; what() names it and the reason.
class HelperToolLaunchError final : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Runs the tool on the caller's thread and returns its output as UTF-8 text (empty when not
// valid UTF-8). Throws HelperToolLaunchError when it cannot be started, and, unless
// `allowFailure`, HelperCommandError::commandFailed with the output when it exits non-zero.
std::string runHelperTool(support::ToolRunner& runner, const std::string& executable,
                          const std::vector<std::string>& arguments, bool allowFailure);

}  // namespace quillaro::helper
