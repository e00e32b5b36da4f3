#pragma once

// Sends a signal to one listed process. The contract every implementation keeps: the signal
// reaches the process of that row or nothing; a process that is gone, or may not be signalled,
// is no error (nothing is thrown and nothing is reported). Called on the daemon's thread.
//
// Implementations: PidfdProcessSignaller (the system call through a process descriptor, the
// one the daemon uses here) and ToolProcessSignaller ("/bin/kill" run as a tool, for systems
// without process descriptors and for tests that record the calls).

#include "QuillaroBlockerCore/RunningProcess.hpp"

namespace quillaro::helper {

class ProcessSignaller {
  public:
    virtual ~ProcessSignaller() = default;

    // Sends `signalNumber` (SIGTERM or SIGKILL) to `process`.
    virtual void signal(const RunningProcess& process, int signalNumber) = 0;
};

}  // namespace quillaro::helper
