#pragma once

#include <chrono>
#include <thread>

namespace quillaro::app::browsertest {

// Calls `condition` until it is true or `timeout` has passed, pausing `interval` between calls.
// Returns the last result. For waiting on real processes and sockets in tests and benchmarks.
template <typename Condition>
bool pollUntil(Condition condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
}

}  // namespace quillaro::app::browsertest
