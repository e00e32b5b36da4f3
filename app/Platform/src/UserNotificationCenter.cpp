/*
 * Stands in for a notification center by reporting each delivered notification as a host event,
 * and it grants authorization whenever asked. Requests that are due now are delivered at once.
 * Later requests are scheduled on the serial queue and recorded in pending_ under a generation
 * number. A newer add with the same identifier, or a removal, silences the earlier scheduled
 * delivery.
 */
#include "quillaro/platform/UserNotificationCenter.hpp"

namespace quillaro::platform {

HostUserNotificationCenter::HostUserNotificationCenter(HostEventSink& events, SerialQueue& queue)
    : events_(events), queue_(queue) {}

void HostUserNotificationCenter::requestAuthorization(std::function<void(bool granted)> done) {
    {
        std::lock_guard lock(mutex_);
        authorization_ = NotificationAuthorization::authorized;
    }
    // The callback always runs on the queue, never inside requestAuthorization itself.
    if (done) queue_.async([done = std::move(done)] { done(true); });
}

NotificationAuthorization HostUserNotificationCenter::authorizationStatus() {
    std::lock_guard lock(mutex_);
    return authorization_;
}

void HostUserNotificationCenter::deliver(const UserNotificationRequest& request) {
    events_.report("notification", {{"identifier", request.identifier},
                                    {"threadIdentifier", request.threadIdentifier},
                                    {"title", request.title},
                                    {"body", request.body}});
}

void HostUserNotificationCenter::add(UserNotificationRequest request) {
    auto now = std::chrono::system_clock::now();
    if (!request.deliverAt || *request.deliverAt <= now) {
        {
            std::lock_guard lock(mutex_);
            // An immediate delivery also cancels any scheduled delivery with the same identifier.
            pending_.erase(request.identifier);
        }
        deliver(request);
        return;
    }
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // Each scheduled request gets a new generation. If id A is scheduled at generation 3 and
        // again at 4, pending_ holds only 4, so the first timer finds 4, not 3, and delivers
        // nothing.
        generation = ++generation_;
        pending_[request.identifier] = generation;
    }
    auto delay = std::chrono::duration_cast<Duration>(*request.deliverAt - now);
    queue_.asyncAfter(delay, [this, request = std::move(request), generation] {
        {
            std::lock_guard lock(mutex_);
            auto found = pending_.find(request.identifier);
            if (found == pending_.end() || found->second != generation) return;
            pending_.erase(found);
        }
        deliver(request);
    });
}

void HostUserNotificationCenter::removePendingRequests(
    const std::vector<std::string>& identifiers) {
    std::lock_guard lock(mutex_);
    for (const auto& identifier : identifiers) pending_.erase(identifier);
}

}  // namespace quillaro::platform
