#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace quillaro::platform {

// Process handles: each names one process for good, from the moment it is opened, whatever
// process later reuses its pid, and tells as a fact whether that process has ended. The real
// ones are `PidfdProcessHandles` (the kernel's pidfds); tests pass `FakeProcessHandles`.
// Implementations are thread-safe; a handle is used by one thread at a time.
class ProcessHandles {
  public:
    // One process. Closing it (destroying the object) does nothing to the process.
    class Handle {
      public:
        virtual ~Handle() = default;
        // True once the process has ended (exited, reaped or not). Never blocks.
        virtual bool hasEnded() = 0;
        // Sends `signalNumber` to that process and no other; true when delivered (false once it
        // has ended).
        virtual bool signal(int signalNumber) = 0;
    };

    virtual ~ProcessHandles() = default;
    // A handle on the process `pid` that started at `startTime` (see `ProcessInfo::startTime`),
    // or none when that process has already ended (its pid is free, or another process has it
    // now).
    virtual std::unique_ptr<Handle> open(pid_t pid, std::uint64_t startTime) = 0;
    // Blocks until one of `handles` (opened by this object) has ended or `timeout` has passed,
    // whichever comes first; at once when one has ended already or there are none.
    virtual void waitForAnyEnd(const std::vector<Handle*>& handles,
                               std::chrono::milliseconds timeout) = 0;
};

}  // namespace quillaro::platform
