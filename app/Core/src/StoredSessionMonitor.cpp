/*
 * Keeps the stored active session only while it is a dictionary that is still active: restoring
 * removes any other stored value, and the activity check reads the store again on each call.
 */
#include "quillaro/app/StoredSessionMonitor.hpp"

#include "quillaro/app/SessionPredicates.hpp"

namespace quillaro::app {

void StoredSessionMonitor::restoreFromDefaults() {
    auto stored = defaults_.objectForKey(kActiveSessionDefaultsKey);
    if (stored && isDictionary(*stored) && sessionIsActive(*stored)) return;
    if (stored) defaults_.removeObjectForKey(kActiveSessionDefaultsKey);
}

bool StoredSessionMonitor::currentSessionIsActive() {
    auto stored = defaults_.objectForKey(kActiveSessionDefaultsKey);
    return stored && isDictionary(*stored) && sessionIsActive(*stored);
}

void StoredSessionMonitor::startMonitoringWithSession(const LooseValue&) {}

}  // namespace quillaro::app
