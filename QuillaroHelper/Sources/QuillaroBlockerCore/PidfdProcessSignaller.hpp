#pragma once

#include <filesystem>

#include "QuillaroBlockerCore/ProcessSignaller.hpp"

namespace quillaro::helper {

// Signals with the system call, through a process descriptor (Linux pidfd): the descriptor is
// taken for the row's pid, and when the row carries a start time, the process that the
// descriptor holds must have started at that very time, or nothing is sent. A descriptor
// refers to one process for good (a later process given the same pid is not reached through
// it), so a pid that was reused between the listing and the signal is never hit. Rows without
// a start time are signalled by pid alone, as kill(2) would. A process has ended when its pid
// holds no process or another one, or when the descriptor says it has exited (a zombie has).
// Runs on the caller's thread; keeps no state.
class PidfdProcessSignaller final : public ProcessSignaller {
  public:
    // `procRoot` is where the start time is read (tests point it elsewhere).
    explicit PidfdProcessSignaller(std::filesystem::path procRoot = "/proc");

    void signal(const RunningProcess& process, int signalNumber) override;
    std::optional<bool> hasEnded(const RunningProcess& process) override;

  private:
    // A descriptor of the process of `process`'s row (the caller closes it); -1 when the pid holds
    // no process or another one (`gone` set) or no descriptor is to be had (`gone` clear).
    int openDescriptor(const RunningProcess& process, bool& gone) const;

    std::filesystem::path procRoot_;
};

}  // namespace quillaro::helper
