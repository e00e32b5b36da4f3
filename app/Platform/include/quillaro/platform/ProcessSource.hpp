#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "quillaro/platform/ProcessTable.hpp"

namespace quillaro::platform {

// Reads one process at a time: its parent, the file it runs and its arguments. The real one is
// `ProcProcessSource`; tests pass `FakeProcessSource`. Implementations are safe on every thread.
class ProcessSource {
  public:
    virtual ~ProcessSource() = default;
    // The process `pid` as it is now, or none when it does not exist (any more).
    virtual std::optional<ProcessInfo> process(pid_t pid) = 0;
};

// The processes under "/proc" (`readProcessInfo`): a few small files per process, no tool run.
class ProcProcessSource final : public ProcessSource {
  public:
    explicit ProcProcessSource(std::filesystem::path processRoot = "/proc")
        : processRoot_(std::move(processRoot)) {}
    std::optional<ProcessInfo> process(pid_t pid) override {
        return readProcessInfo(pid, processRoot_);
    }

  private:
    std::filesystem::path processRoot_;
};

}  // namespace quillaro::platform
