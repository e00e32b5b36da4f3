#pragma once

#include <filesystem>

#include "QuillaroBlockerCore/ProcessSignaller.hpp"

namespace quillaro::helper {

// Signals with the system call, through a process descriptor (Linux pidfd): the descriptor is
// taken for the row's pid, and when the row carries a start time, the process that the
// descriptor holds must have started at that very time, or nothing is sent. A descriptor
// refers to one process for good (a later process given the same pid is not reached through
// it), so a pid that was reused between the listing and the signal is never hit. Rows without
// a start time are signalled by pid alone, as kill(2) would. Runs on the caller's thread; keeps
// no state.
class PidfdProcessSignaller final : public ProcessSignaller {
  public:
    // `procRoot` is where the start time is read (tests point it elsewhere).
    explicit PidfdProcessSignaller(std::filesystem::path procRoot = "/proc");

    void signal(const RunningProcess& process, int signalNumber) override;

  private:
    std::filesystem::path procRoot_;
};

}  // namespace quillaro::helper
