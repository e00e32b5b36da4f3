#pragma once

#include <string>
#include <vector>

#include "quillaro/support/ToolRunner.hpp"

namespace quillaro::app {

// Runs a short-lived child process and collects its standard output and standard error merged in
// one text. Blocks the calling thread until the child has exited and its output is read to the
// end; there is no time limit. The child inherits the environment and working folder and runs as
// this process's user; its standard input is /dev/null (so that a child never reads the calls
// this program receives on its own standard input).
//
// `status`: the child's exit status (128 + the signal when a signal ended it), or -1 when it could
// not be launched; then the result is the launch failure's reason ("Task launch failed." when
// there is none). Output that is not valid UTF-8 gives the empty text. Safe on every thread.
std::string runProcessCapturingOutput(const std::string& executable,
                                      const std::vector<std::string>& arguments, int& status);

// The same through `runner` (tests pass a `support::RecordingToolRunner`).
std::string runProcessCapturingOutput(support::ToolRunner& runner, const std::string& executable,
                                      const std::vector<std::string>& arguments, int& status);

}  // namespace quillaro::app
