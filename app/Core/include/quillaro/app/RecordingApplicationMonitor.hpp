#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "quillaro/app/ApplicationMonitor.hpp"

namespace quillaro::app {

// Test double of the application monitor: the session activity is set by the test; restores and
// the sessions handed over are counted and kept. Thread-safe.
class RecordingApplicationMonitor final : public ApplicationMonitor {
  public:
    void restoreFromDefaults() override { ++restores_; }
    bool currentSessionIsActive() override { return active_; }
    void startMonitoringWithSession(const LooseValue& session) override {
        std::lock_guard lock(mutex_);
        sessions_.push_back(session);
    }

    void setActive(bool active) { active_ = active; }
    int restores() const { return restores_; }
    std::vector<LooseValue> monitoredSessions() const {
        std::lock_guard lock(mutex_);
        return sessions_;
    }

  private:
    std::atomic<bool> active_{false};
    std::atomic<int> restores_{0};
    mutable std::mutex mutex_;
    std::vector<LooseValue> sessions_;
};

}  // namespace quillaro::app
