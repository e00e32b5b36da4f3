#pragma once

// Sends a signal to one listed process, and tells whether it has ended. The contract every
// implementation keeps: the signal reaches the process of that row or nothing; a process that is
// gone, or may not be signalled, is no error (nothing is thrown and nothing is reported). Called on
// the daemon's thread.
//
// Implementations: PidfdProcessSignaller (the system call through a process descriptor, the
// one the daemon uses here) and ToolProcessSignaller ("/bin/kill" run as a tool, for systems
// without process descriptors and for tests that record the calls).

#include <optional>

#include "QuillaroBlockerCore/RunningProcess.hpp"

namespace quillaro::helper {

class ProcessSignaller {
  public:
    virtual ~ProcessSignaller() = default;

    // Sends `signalNumber` (SIGTERM or SIGKILL) to `process`.
    virtual void signal(const RunningProcess& process, int signalNumber) = 0;

    // Whether `process` (the process of that row, not a later one given its pid) has ended: true
    // once it has (a zombie has), false while it runs; none when this signaller cannot tell, and
    // the caller goes by its listing.
    virtual std::optional<bool> hasEnded(const RunningProcess& process) = 0;
};

}  // namespace quillaro::helper
