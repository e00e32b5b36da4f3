#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillaro::platform {

// One running application as the workspace lists it.
struct RunningApplication {
    pid_t processIdentifier = 0;
    // The bundle's identifier ("CFBundleIdentifier"); empty when the bundle has none.
    std::string bundleIdentifier;
    // The application bundle the process was started from.
    std::filesystem::path bundlePath;

    bool operator==(const RunningApplication&) const = default;
};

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
