/*
 * Keeps the running applications, the request log and the observers under one mutex. Test calls
 * (`launch`, `remove`) and calls from the code under test (`terminate`, `forceTerminate`) change
 * the list, and each addition or removal ends in `notify`. Observers are copied under the lock and
 * called after it is released, so an observer may call back into the workspace without
 * deadlocking. `isTerminated` answers from the list, so with quitting turned off an application
 * keeps counting as running.
 */
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quillaro/platform/Workspace.hpp"

namespace quillaro::platform {

// Test double of the workspace: the running applications are the ones the test adds. Every
// request is recorded; `terminate` and `forceTerminate` remove the application when the test
// allows it (`setQuitsOnTerminate`, `setQuitsOnForceTerminate`; both true by default).
// Observers are called on the thread that calls `launch` or `remove`. Thread-safe.
class FakeWorkspace final : public Workspace {
  public:
    struct Request {
        std::string kind;  // "activate", "terminate" or "forceTerminate"
        pid_t pid = 0;
        bool operator==(const Request&) const = default;
    };

    // Adds a running application and tells the observers.
    void launch(RunningApplication application) {
        {
            std::lock_guard lock(mutex_);
            // No check for an existing pid: launching twice with the same pid lists two entries,
            // and lookups and removals act on the first.
            applications_.push_back(application);
        }
        notify({WorkspaceNotification::Kind::didLaunchApplication, application});
    }
    // Removes the application with that pid (it terminated) and tells the observers.
    void remove(pid_t pid) {
        std::optional<RunningApplication> removed;
        {
            std::lock_guard lock(mutex_);
            // An unknown pid gives nullopt, so removing an application that is not listed notifies
            // nobody.
            removed = take(pid);
        }
        if (removed) notify({WorkspaceNotification::Kind::didTerminateApplication, *removed});
    }
    void setQuitsOnTerminate(bool quits) {
        std::lock_guard lock(mutex_);
        quitsOnTerminate_ = quits;
    }
    void setQuitsOnForceTerminate(bool quits) {
        std::lock_guard lock(mutex_);
        quitsOnForceTerminate_ = quits;
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    std::vector<RunningApplication> runningApplications() override {
        std::lock_guard lock(mutex_);
        return applications_;
    }
    std::optional<RunningApplication> runningApplicationWithProcessIdentifier(pid_t pid) override {
        std::lock_guard lock(mutex_);
        for (const auto& application : applications_) {
            // Returns the first entry with that pid.
            if (application.processIdentifier == pid) return application;
        }
        return std::nullopt;
    }
    bool activate(const RunningApplication& application) override {
        // Passing `false` means activation never removes the application; the result is true only
        // while it is listed.
        return record("activate", application, false);
    }
    bool terminate(const RunningApplication& application) override {
        return record("terminate", application, quitsOnTerminate_);
    }
    bool forceTerminate(const RunningApplication& application) override {
        return record("forceTerminate", application, quitsOnForceTerminate_);
    }
    bool isTerminated(const RunningApplication& application) override {
        // True as soon as no listed entry has that pid, whichever way it was removed.
        return !runningApplicationWithProcessIdentifier(application.processIdentifier);
    }
    ObserverToken addObserver(Observer observer) override {
        std::lock_guard lock(mutex_);
        observers_[nextToken_] = std::move(observer);
        // Tokens start at 1 and only count up, so a removed token is never handed out again. For
        // example, observers added in turn get 1 and 2, and after removing 1 the next one gets 3.
        return nextToken_++;
    }
    void removeObserver(ObserverToken token) override {
        std::lock_guard lock(mutex_);
        observers_.erase(token);
    }

  private:
    // The caller must hold `mutex_`. It removes only the first entry with the pid and returns a
    // copy for the notification.
    std::optional<RunningApplication> take(pid_t pid) {
        auto found = std::find_if(applications_.begin(), applications_.end(),
                                  [&](const auto& app) { return app.processIdentifier == pid; });
        if (found == applications_.end()) return std::nullopt;
        RunningApplication application = *found;
        applications_.erase(found);
        return application;
    }
    bool record(const char* kind, const RunningApplication& application, bool quits) {
        std::optional<RunningApplication> removed;
        {
            std::lock_guard lock(mutex_);
            // Logged before the running check, so requests for applications that are not listed
            // are recorded too and answer false.
            requests_.push_back({kind, application.processIdentifier});
            const bool running =
                std::any_of(applications_.begin(), applications_.end(), [&](const auto& app) {
                    return app.processIdentifier == application.processIdentifier;
                });
            if (!running) return false;
            // With `quits` false the request still succeeds (true), but the application stays
            // listed and no one is notified.
            if (quits) removed = take(application.processIdentifier);
        }
        if (removed) notify({WorkspaceNotification::Kind::didTerminateApplication, *removed});
        return true;
    }
    void notify(const WorkspaceNotification& notification) {
        std::vector<Observer> observers;
        {
            std::lock_guard lock(mutex_);
            // The map is ordered by token, so observers are called in the order they were added.
            for (const auto& [token, observer] : observers_) observers.push_back(observer);
        }
        for (const auto& observer : observers) observer(notification);
    }

    mutable std::mutex mutex_;
    std::vector<RunningApplication> applications_;
    std::vector<Request> requests_;
    std::map<ObserverToken, Observer> observers_;
    ObserverToken nextToken_ = 1;
    bool quitsOnTerminate_ = true;
    bool quitsOnForceTerminate_ = true;
};

}  // namespace quillaro::platform
