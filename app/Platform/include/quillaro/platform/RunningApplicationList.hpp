#pragma once

#include <vector>

#include "quillaro/platform/Workspace.hpp"

namespace quillaro::platform {

// The workspace's list of running applications: the processes started from an application
// bundle. Implementations are safe to call from any thread; a call may block briefly (it reads
// the process table).
class RunningApplicationList {
  public:
    virtual ~RunningApplicationList() = default;
    // A snapshot of the applications running now, in no particular order.
    virtual std::vector<RunningApplication> runningApplications() = 0;
};

}  // namespace quillaro::platform
