#pragma once

#include <filesystem>

#include "quillaro/platform/ProcessHandles.hpp"

namespace quillaro::platform {

// Process handles over the kernel's pidfds: a handle is a pidfd opened on the pid and then
// checked against the start time read under `processRoot` (the pidfd names whatever process had
// the pid when it was opened; a later start time means the one meant had already ended). A
// process has ended once its pidfd is readable. Should the kernel refuse a pidfd for a process
// that runs (no descriptor left), the handle watches the process by its pid and start time
// under `processRoot` instead. Thread-safe.
class PidfdProcessHandles final : public ProcessHandles {
  public:
    explicit PidfdProcessHandles(std::filesystem::path processRoot = "/proc")
        : processRoot_(std::move(processRoot)) {}

    std::unique_ptr<Handle> open(pid_t pid, std::uint64_t startTime) override;
    void waitForAnyEnd(const std::vector<Handle*>& handles,
                       std::chrono::milliseconds timeout) override;

  private:
    std::filesystem::path processRoot_;
};

}  // namespace quillaro::platform
