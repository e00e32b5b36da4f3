/*
 * Serves `ProcessInfo` values from a map keyed by pid, filled by the test with `set` and emptied
 * with `remove`, and counts every lookup. One mutex guards the map and the count, so a test may
 * change the table while the code under test reads it.
 */
#pragma once

#include <map>
#include <mutex>

#include "quillaro/platform/ProcessSource.hpp"

namespace quillaro::platform {

// Test double: answers the processes it was given (by pid) and counts the reads. Thread-safe.
class FakeProcessSource final : public ProcessSource {
  public:
    std::optional<ProcessInfo> process(pid_t pid) override {
        std::lock_guard lock(mutex_);
        // Counted before the lookup, so asking for a pid that is not in the map still adds one
        // read.
        ++reads_;
        auto found = processes_.find(pid);
        if (found == processes_.end()) return std::nullopt;
        return found->second;
    }
    void set(ProcessInfo process) {
        std::lock_guard lock(mutex_);
        // An entry with the same pid is replaced.
        processes_[process.pid] = std::move(process);
    }
    void remove(pid_t pid) {
        std::lock_guard lock(mutex_);
        processes_.erase(pid);
    }
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

  private:
    mutable std::mutex mutex_;
    std::map<pid_t, ProcessInfo> processes_;
    int reads_ = 0;
};

}  // namespace quillaro::platform
