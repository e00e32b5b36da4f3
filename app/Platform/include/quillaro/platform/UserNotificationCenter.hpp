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

// The authorisation state of the application's notifications. `provisional`: notifications are
// delivered quietly without the user having been asked.
enum class NotificationAuthorization { notDetermined, denied, authorized, provisional };

// What an authorisation request ended with: whether alerts were granted, or the error that kept
// the request from being answered (its description).
struct NotificationAuthorizationOutcome {
    bool granted = false;
    std::optional<std::string> error;
};

// The user-notification service. Thread-safe; callbacks run on the implementation's queue.
class UserNotificationCenter {
  public:
    virtual ~UserNotificationCenter() = default;
    // Asks for permission to show alerts; `done` gets whether it was granted.
    virtual void requestAuthorization(std::function<void(bool granted)> done) = 0;
    // Asks for permission to show alerts (no sound, no badge); `done` gets whether it was granted
    // or the error that ended the request. The default has no errors to report and forwards to
    // `requestAuthorization`.
    virtual void requestAlertAuthorization(
        std::function<void(NotificationAuthorizationOutcome outcome)> done) {
        requestAuthorization([done = std::move(done)](bool granted) {
            if (done) done(NotificationAuthorizationOutcome{granted, std::nullopt});
        });
    }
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

// Test double: records requests and removals; authorization is settable, and so is an error that
// ends the next authorisation requests. Counts the requests and the status reads.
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
    void requestAlertAuthorization(
        std::function<void(NotificationAuthorizationOutcome outcome)> done) override {
        std::optional<std::string> error;
        {
            std::lock_guard lock(mutex_);
            error = requestError_;
        }
        if (!error) {
            UserNotificationCenter::requestAlertAuthorization(std::move(done));
            return;
        }
        {
            std::lock_guard lock(mutex_);
            ++authorizationRequests_;
        }
        if (done) done(NotificationAuthorizationOutcome{false, error});
    }
    NotificationAuthorization authorizationStatus() override {
        std::lock_guard lock(mutex_);
        ++statusReads_;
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
    // Requests end with this error (its description) from now on; nothing: answered again.
    void setRequestError(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        requestError_ = std::move(error);
    }
    int authorizationRequests() const {
        std::lock_guard lock(mutex_);
        return authorizationRequests_;
    }
    int statusReads() const {
        std::lock_guard lock(mutex_);
        return statusReads_;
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
    int statusReads_ = 0;
    std::optional<std::string> requestError_;
    std::vector<UserNotificationRequest> added_;
    std::vector<std::string> removed_;
};

}  // namespace quillaro::platform
