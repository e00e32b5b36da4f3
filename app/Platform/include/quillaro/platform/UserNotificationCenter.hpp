#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillaro/platform/HostEvents.hpp"
#include "quillaro/platform/SerialQueue.hpp"

namespace quillaro::platform {

// One user notification: shown at once, or at `deliverAt` when given.
struct UserNotificationRequest {
    std::string identifier;
    std::string threadIdentifier;
    std::string title;
    std::string body;
    std::optional<std::chrono::system_clock::time_point> deliverAt;
};

enum class NotificationAuthorization { notDetermined, denied, authorized };

// The user-notification service. Thread-safe; callbacks run on the implementation's queue.
class UserNotificationCenter {
  public:
    virtual ~UserNotificationCenter() = default;
    // Asks for permission to show alerts; `done` gets whether it was granted.
    virtual void requestAuthorization(std::function<void(bool granted)> done) = 0;
    virtual NotificationAuthorization authorizationStatus() = 0;
    // Adds a request; one with the identifier of a pending request replaces it.
    virtual void add(UserNotificationRequest request) = 0;
    virtual void removePendingRequests(const std::vector<std::string>& identifiers) = 0;
};

// The notification service of this machine: a shown notification is reported as "notification"
// (identifier, thread, title, body); a dated one waits on `queue` (a steady timer) until its time.
// Authorization is granted on request (there is no prompt here). It must outlive the work it left
// on `queue` (the program keeps it for its whole run).
class HostUserNotificationCenter final : public UserNotificationCenter {
  public:
    HostUserNotificationCenter(HostEventSink& events, SerialQueue& queue);

    void requestAuthorization(std::function<void(bool granted)> done) override;
    NotificationAuthorization authorizationStatus() override;
    void add(UserNotificationRequest request) override;
    void removePendingRequests(const std::vector<std::string>& identifiers) override;

  private:
    void deliver(const UserNotificationRequest& request);

    HostEventSink& events_;
    SerialQueue& queue_;
    std::mutex mutex_;
    NotificationAuthorization authorization_ = NotificationAuthorization::notDetermined;
    // Pending dated requests by identifier, with a generation so a replaced one does not fire.
    std::map<std::string, std::uint64_t> pending_;
    std::uint64_t generation_ = 0;
};

// Test double: records requests and removals; authorization is settable.
class RecordingUserNotificationCenter final : public UserNotificationCenter {
  public:
    void requestAuthorization(std::function<void(bool granted)> done) override {
        bool granted = false;
        {
            std::lock_guard lock(mutex_);
            ++authorizationRequests_;
            granted = grantOnRequest_;
            authorization_ =
                granted ? NotificationAuthorization::authorized : NotificationAuthorization::denied;
        }
        if (done) done(granted);
    }
    NotificationAuthorization authorizationStatus() override {
        std::lock_guard lock(mutex_);
        return authorization_;
    }
    void add(UserNotificationRequest request) override {
        std::lock_guard lock(mutex_);
        added_.push_back(std::move(request));
    }
    void removePendingRequests(const std::vector<std::string>& identifiers) override {
        std::lock_guard lock(mutex_);
        removed_.insert(removed_.end(), identifiers.begin(), identifiers.end());
    }
    void setAuthorization(NotificationAuthorization value, bool grantOnRequest) {
        std::lock_guard lock(mutex_);
        authorization_ = value;
        grantOnRequest_ = grantOnRequest;
    }
    std::vector<UserNotificationRequest> added() const {
        std::lock_guard lock(mutex_);
        return added_;
    }
    std::vector<std::string> removed() const {
        std::lock_guard lock(mutex_);
        return removed_;
    }

  private:
    mutable std::mutex mutex_;
    NotificationAuthorization authorization_ = NotificationAuthorization::notDetermined;
    bool grantOnRequest_ = true;
    int authorizationRequests_ = 0;
    std::vector<UserNotificationRequest> added_;
    std::vector<std::string> removed_;
};

}  // namespace quillaro::platform
