#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "QuillaroBlockerCore/ProcessSignaller.hpp"

namespace quillaro::helper {

// Names in the daemon's log every process it stops, as the listing showed it (pid, parent, user,
// program, what it was forked from and command line) with its parent's program and debugger as
// they are then, and hands the signal on. So a stop that nobody expected can be
// told apart afterwards, however briefly the process lived. Owns the signaller it wraps; runs
// on the caller's thread (the daemon's enforcement thread).
class LoggingProcessSignaller final : public ProcessSignaller {
  public:
    using LogSink = std::function<void(std::string_view)>;

    LoggingProcessSignaller(std::shared_ptr<ProcessSignaller> signaller, LogSink logSink);

    void signal(const RunningProcess& process, int signalNumber) override;
    std::optional<bool> hasEnded(const RunningProcess& process) override;

    // The line written for `signalNumber` sent to `process`, with the processes it was forked
    // from where the listing knows them, and `circumstances` (", " and what was read of it).
    static std::string describe(const RunningProcess& process, int signalNumber,
                                const std::string& circumstances = "");

  private:
    // Its parent's program and any debugger attached to it, read from /proc as it is signalled.
    static std::string circumstancesOf(const RunningProcess& process);

    std::shared_ptr<ProcessSignaller> signaller_;
    LogSink logSink_;
};

}  // namespace quillaro::helper
