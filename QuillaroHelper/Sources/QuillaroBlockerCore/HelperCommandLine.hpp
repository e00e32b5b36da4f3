#pragma once

// The helper's command line: turns the arguments into calls on the service and the outcome into
// the bytes for standard output or standard error. Runs on the caller's thread.

#include <string>
#include <vector>

#include "QuillaroBlockerCore/BlockerService.hpp"

namespace quillaro::helper {

struct HelperCommandLineOutcome {
    int exitStatus = 0;
    std::string standardOutput;  // the result's JSON and one line feed, on success
    std::string standardError;   // the HelperErrorPayload's JSON and one line feed, on failure
};

// `arguments` excludes the program path. Every service call of the command runs before the
// outcome is built, so a failure leaves standard output empty. `watch` never returns.
HelperCommandLineOutcome runHelperCommandLine(BlockerService& service,
                                              const std::vector<std::string>& arguments);

}  // namespace quillaro::helper
