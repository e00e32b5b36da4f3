#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillaro::support {

// What running a tool produced. `output` holds standard output and standard error
// interleaved as the child wrote them (one pipe), read to its end.
struct ToolResult {
    bool launched = false;  // false: the executable could not be started
    int exitStatus = -1;  // exit code; 128 + signal when the child died of a signal; -1 unlaunched
    int terminationSignal = 0;  // the signal that ended the child, or 0
    std::string output;         // raw bytes of the merged output
    std::string launchError;    // why the launch failed (non-empty when !launched)
};

// How to run a tool. By default the child inherits this process's environment and
// working folder; standard input is /dev/null.
struct ToolOptions {
    // Variables removed from the inherited environment (e.g. "COLUMNS").
    std::vector<std::string> unsetVariables;
    // Variables added to (or replacing in) the inherited environment.
    std::map<std::string, std::string> setVariables;
    // Replace the whole environment instead of inheriting it.
    std::optional<std::map<std::string, std::string>> environment;
};

// Runs short-lived system tools by absolute path and collects their merged output.
// Implementations must be safe to call from several threads at once.
class ToolRunner {
  public:
    virtual ~ToolRunner() = default;
    // Blocks until the child has exited and its output is read to the end.
    virtual ToolResult run(const std::string& executable, const std::vector<std::string>& arguments,
                           const ToolOptions& options = {}) = 0;
};

// The real runner: posix_spawn with one pipe for standard output and standard error.
class SystemToolRunner final : public ToolRunner {
  public:
    ToolResult run(const std::string& executable, const std::vector<std::string>& arguments,
                   const ToolOptions& options = {}) override;
};

// Convenience for callers that hold no runner: runs through a SystemToolRunner.
ToolResult runTool(const std::string& executable, const std::vector<std::string>& arguments,
                   const ToolOptions& options = {});

}  // namespace quillaro::support
