#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "quillaro/platform/LaunchDaemonQuery.hpp"

namespace quillaro::platform {

// Test double of the launch-daemon query: answers the status it was given (0, "loaded", by
// default) and records the labels it was asked about. Thread-safe.
class FakeLaunchDaemonQuery final : public LaunchDaemonQuery {
  public:
    void setStatus(int status) {
        std::lock_guard lock(mutex_);
        status_ = status;
    }
    int serviceStatus(const std::string& label) override {
        std::lock_guard lock(mutex_);
        labels_.push_back(label);
        return status_;
    }
    std::vector<std::string> labels() const {
        std::lock_guard lock(mutex_);
        return labels_;
    }

  private:
    mutable std::mutex mutex_;
    int status_ = 0;
    std::vector<std::string> labels_;
};

}  // namespace quillaro::platform
