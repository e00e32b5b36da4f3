#pragma once

#include <filesystem>

#include "quillaro/platform/RunningApplicationList.hpp"

namespace quillaro::platform {

// The running applications of this machine, read from the process table under /proc: a process
// whose executable (the link /proc/<pid>/exe) lies directly in an application bundle's
// "Contents/MacOS/" runs that bundle; its identifier comes from the bundle's Info.plist, read
// once per bundle and call. Processes whose executable cannot be read (another user's, when not
// root), kernel threads and processes that exit meanwhile are left out. Stateless; thread-safe.
class ProcRunningApplicationList final : public RunningApplicationList {
  public:
    explicit ProcRunningApplicationList(std::filesystem::path processRoot = "/proc")
        : processRoot_(std::move(processRoot)) {}

    std::vector<RunningApplication> runningApplications() override;

  private:
    std::filesystem::path processRoot_;
};

}  // namespace quillaro::platform
