#pragma once

#include <memory>

#include "QuillaroBlockerCore/ProcessSignaller.hpp"
#include "quillaro/support/ToolRunner.hpp"

namespace quillaro::helper {

// Signals by running "/bin/kill -TERM <pid>" or "/bin/kill -KILL <pid>" through a tool runner;
// a failure to start the tool and a non-zero exit are ignored. It knows only the pid, so it
// cannot tell a process from a later one given the same pid, nor whether a process has ended. Owns
// its runner; runs on the caller's thread.
class ToolProcessSignaller final : public ProcessSignaller {
  public:
    explicit ToolProcessSignaller(std::shared_ptr<support::ToolRunner> runner);

    void signal(const RunningProcess& process, int signalNumber) override;
    std::optional<bool> hasEnded(const RunningProcess& process) override;

  private:
    std::shared_ptr<support::ToolRunner> runner_;
};

}  // namespace quillaro::helper
