#pragma once

// What the daemon loop waits on between two good cycles: the poll interval, cut short by an
// event that calls for a pass at once. The timer stays the fallback, so a missed event costs at
// most one interval. The real one is KernelEventWakeSource; tests pass a lambda or a double.
// Called on the daemon's thread only.

#include <chrono>

namespace quillaro::helper {

class DaemonWakeSource {
  public:
    virtual ~DaemonWakeSource() = default;

    // Returns after `timeout`, or sooner when a request file lands in the command folder, or
    // (with `wakeOnExec`, which the daemon sets while a session runs) when a process starts a
    // program.
    virtual void waitFor(std::chrono::duration<double> timeout, bool wakeOnExec) = 0;
};

}  // namespace quillaro::helper
