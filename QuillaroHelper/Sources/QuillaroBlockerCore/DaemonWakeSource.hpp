#pragma once

// What the daemon's two threads wait on between their passes: the poll interval, cut short by
// an event that calls for a pass at once. The timer stays the fallback, so a missed event costs
// at most one interval. The real one is KernelEventWakeSource; tests pass a double.
//
// Threads: waitForRequest() and takeRequestNames() are called on the command thread only;
// waitFor() on the enforcement thread only; wakeEnforcement() from either.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quillaro::helper {

class DaemonWakeSource {
  public:
    virtual ~DaemonWakeSource() = default;

    // Enforcement: returns after `timeout`, or sooner when wakeEnforcement() is called, or
    // (with `wakeOnExec`, which the daemon sets while a session runs) when a process starts a
    // program.
    virtual void waitFor(std::chrono::duration<double> timeout, bool wakeOnExec) = 0;

    // Commands: returns after `timeout`, or sooner when a request file lands in the command
    // folder. This default sleeps the whole timeout.
    virtual void waitForRequest(std::chrono::duration<double> timeout) {
        std::this_thread::sleep_for(timeout);
    }

    // The names of request files that arrived since the last call, as the events named them (at
    // most a bounded number; the command pass finds the others by listing). Default: none.
    virtual std::vector<std::string> takeRequestNames() { return {}; }

    // Ends a waitFor() under way (or the next one) at once: the session changed.
    virtual void wakeEnforcement() {}
};

}  // namespace quillaro::helper
