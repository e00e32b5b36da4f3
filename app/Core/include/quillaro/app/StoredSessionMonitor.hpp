#pragma once

#include "quillaro/app/ApplicationMonitor.hpp"
#include "quillaro/platform/UserDefaults.hpp"

namespace quillaro::app {

// Stand-in for the application monitor that answers from the session stored under
// "QuillaroActiveSession": `currentSessionIsActive` reads it afresh on every call; `restore…`
// removes a stored session that is no longer running; `startMonitoring…` does nothing (the caller
// stores the session). Thread-safe (it keeps no state of its own).
class StoredSessionMonitor final : public ApplicationMonitor {
  public:
    explicit StoredSessionMonitor(platform::UserDefaults& defaults) : defaults_(defaults) {}

    void restoreFromDefaults() override;
    bool currentSessionIsActive() override;
    void startMonitoringWithSession(const LooseValue& session) override;

  private:
    platform::UserDefaults& defaults_;
};

}  // namespace quillaro::app
