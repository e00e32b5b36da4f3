#pragma once

#include "quillaro/app/LooseValue.hpp"

namespace quillaro::app {

// What the application delegate and the native module ask of the application monitor (the
// process-wide `QuillaroAppMonitor`, which lives on the main thread). The real monitor implements
// this; until it is in place, `StoredSessionMonitor` answers from the stored session.
class ApplicationMonitor {
  public:
    virtual ~ApplicationMonitor() = default;
    // Restarts monitoring of a running session stored before the application last quit; clears a
    // stored session that has ended.
    virtual void restoreFromDefaults() = 0;
    // True while the monitored session's `endsAt` lies in the future.
    virtual bool currentSessionIsActive() = 0;
    // Monitors `session` (replacing any earlier one); returns at once.
    virtual void startMonitoringWithSession(const LooseValue& session) = 0;
    // Makes the monitor the delegate of the user-notification centre, so that it presents
    // notifications also while the application is frontmost. Asked before anything reads or
    // requests the notification permission. Any thread; asking again changes nothing. A monitor
    // that presents no notifications does nothing.
    virtual void becomeUserNotificationCenterDelegate() {}
};

// User-defaults key of the running session.
inline constexpr const char* kActiveSessionDefaultsKey = "QuillaroActiveSession";

}  // namespace quillaro::app
