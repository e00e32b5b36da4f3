/*
 * Hands out copies of an application list set at construction or replaced with `set`, and counts
 * the reads. Both the list and the count are guarded by the one mutex.
 */
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "quillaro/platform/RunningApplicationList.hpp"

namespace quillaro::platform {

// Test double: answers the list it was given (changeable with `set`) and counts the calls.
// Thread-safe.
class FixedRunningApplicationList final : public RunningApplicationList {
  public:
    FixedRunningApplicationList() = default;
    explicit FixedRunningApplicationList(std::vector<RunningApplication> applications)
        : applications_(std::move(applications)) {}

    std::vector<RunningApplication> runningApplications() override {
        std::lock_guard lock(mutex_);
        // Every call counts, including calls made before any list was set, which get an empty
        // vector. `set` does not reset the count.
        ++calls_;
        return applications_;
    }
    void set(std::vector<RunningApplication> applications) {
        std::lock_guard lock(mutex_);
        applications_ = std::move(applications);
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<RunningApplication> applications_;
    int calls_ = 0;
};

}  // namespace quillaro::platform
