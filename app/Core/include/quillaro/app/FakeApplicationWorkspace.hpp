#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillaro/app/ApplicationWorkspace.hpp"

namespace quillaro::app {

// Test double of a running application: counts the termination requests it gets and ends when
// told to (by default on the polite request when `quitsOnRequest`, always on the forced one). One
// that `endUnnoticed` still counts as running, but its requests reach nothing.
class FakeWorkspaceApplication final : public WorkspaceApplication {
  public:
    FakeWorkspaceApplication(pid_t pid, std::string bundleIdentifier, std::string name,
                             uid_t realUserId = 1000, bool quitsOnRequest = true)
        : pid_(pid),
          uid_(realUserId),
          bundle_(std::move(bundleIdentifier)),
          name_(std::move(name)),
          quitsOnRequest_(quitsOnRequest) {}

    pid_t processIdentifier() const override { return pid_; }
    uid_t realUserId() const override { return uid_; }
    std::string bundleIdentifier() const override { return bundle_; }
    std::string localizedName() const override { return name_; }
    bool terminate() override {
        ++terminateRequests_;
        if (!reachesProcess()) return false;
        if (quitsOnRequest_) terminated_ = true;
        return true;
    }
    bool forceTerminate() override {
        ++forceRequests_;
        if (!reachesProcess()) return false;
        terminated_ = true;
        return true;
    }
    bool isTerminated() const override { return terminated_; }

    int terminateRequests() const { return terminateRequests_; }
    int forceRequests() const { return forceRequests_; }
    // Starts again (a relaunch under the same identity, for repeated tests).
    void relaunch() { terminated_ = false; }
    // Ends after the listing that named it and before the requests made to it (a closed tab's
    // renderer), or its pid goes to another process: it still counts as running until a request,
    // which is counted, reaches nothing and reports false; then it counts as ended.
    void endUnnoticed() { endedUnnoticed_ = true; }

  private:
    // Whether a request reaches the process; one that ended unnoticed is noticed now.
    bool reachesProcess() {
        if (!endedUnnoticed_) return true;
        terminated_ = true;
        return false;
    }

    pid_t pid_;
    uid_t uid_;
    std::string bundle_;
    std::string name_;
    bool quitsOnRequest_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> endedUnnoticed_{false};
    std::atomic<int> terminateRequests_{0};
    std::atomic<int> forceRequests_{0};
};

// Test double of the workspace: the running applications are what the test adds; `launch` adds
// one and reports it to the launch observer at once, on the calling thread. Thread-safe.
class FakeApplicationWorkspace final : public ApplicationWorkspace {
  public:
    std::vector<std::shared_ptr<WorkspaceApplication>> runningApplications() override {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<WorkspaceApplication>> running;
        for (const auto& application : applications_) {
            if (!application->isTerminated()) running.push_back(application);
        }
        return running;
    }
    void setObservers(Observer launched, Observer activated) override {
        std::lock_guard lock(mutex_);
        launched_ = std::move(launched);
        activated_ = std::move(activated);
    }

    void add(std::shared_ptr<WorkspaceApplication> application) {
        std::lock_guard lock(mutex_);
        applications_.push_back(std::move(application));
    }
    void launch(const std::shared_ptr<WorkspaceApplication>& application) {
        Observer observer;
        {
            std::lock_guard lock(mutex_);
            applications_.push_back(application);
            observer = launched_;
        }
        if (observer) observer(application);
    }
    void activate(const std::shared_ptr<WorkspaceApplication>& application) {
        Observer observer;
        {
            std::lock_guard lock(mutex_);
            observer = activated_;
        }
        if (observer) observer(application);
    }
    bool hasObservers() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(launched_);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<WorkspaceApplication>> applications_;
    Observer launched_;
    Observer activated_;
};

}  // namespace quillaro::app
