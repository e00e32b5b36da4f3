#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillaro/platform/ProcessLauncher.hpp"

namespace quillaro::platform {

// Starts real child processes with posix_spawn. Each child starts in a session (and process
// group) of its own, so that signals meant for the application's terminal do not reach it, with
// standard input from /dev/null and its output where the options say. Each process object waits
// for its child on a thread of its own and signals it through a pidfd. Thread-safe.
class LinuxProcessLauncher final : public ProcessLauncher {
  public:
    struct Options {
        // Variables set (or replaced) in the child's environment on top of this process's.
        std::map<std::string, std::string> environmentOverrides;
        // Standard output and standard error appended to this file; empty: inherited.
        std::filesystem::path outputPath;
    };

    LinuxProcessLauncher() = default;
    explicit LinuxProcessLauncher(Options options) : options_(std::move(options)) {}

    std::shared_ptr<LaunchedProcess> makeProcess(std::string launchPath,
                                                 std::vector<std::string> arguments) override;

  private:
    Options options_;
};

}  // namespace quillaro::platform
