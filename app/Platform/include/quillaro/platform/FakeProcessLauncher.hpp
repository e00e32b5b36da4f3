#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillaro/platform/ProcessLauncher.hpp"

namespace quillaro::platform {

// Test double of a launched process: starts nothing. `launch` succeeds with the next pid of its
// launcher unless the test set a launch error; signals are recorded; `exit` ends the process and
// runs the termination handler on the calling thread. Thread-safe.
class FakeLaunchedProcess final : public LaunchedProcess,
                                  public std::enable_shared_from_this<FakeLaunchedProcess> {
  public:
    FakeLaunchedProcess(std::string launchPath, std::vector<std::string> arguments, pid_t pid,
                        std::optional<std::string> launchError)
        : launchPath_(std::move(launchPath)),
          arguments_(std::move(arguments)),
          assignedPid_(pid),
          launchError_(std::move(launchError)) {}

    const std::string& launchPath() const override { return launchPath_; }
    const std::vector<std::string>& arguments() const override { return arguments_; }
    void setTerminationHandler(TerminationHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void inheritDescriptor(int parentDescriptor, int childDescriptor) override {
        std::lock_guard lock(mutex_);
        inherited_.emplace_back(parentDescriptor, childDescriptor);
    }
    // The descriptors handed to the child: (the caller's, the child's), in order.
    std::vector<std::pair<int, int>> inheritedDescriptors() const {
        std::lock_guard lock(mutex_);
        return inherited_;
    }
    std::optional<std::string> launch() override {
        std::lock_guard lock(mutex_);
        if (launched_) return std::string("The process was already launched.");
        if (launchError_) return launchError_;
        launched_ = true;
        running_ = true;
        return std::nullopt;
    }
    pid_t processIdentifier() const override {
        std::lock_guard lock(mutex_);
        return launched_ ? assignedPid_ : 0;
    }
    bool isRunning() const override {
        std::lock_guard lock(mutex_);
        return running_;
    }
    std::optional<int> terminationStatus() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    void terminate() override { recordSignal("terminate"); }
    void interrupt() override { recordSignal("interrupt"); }

    // Ends the process with `status` and runs the termination handler (once).
    void exit(int status = 0) {
        TerminationHandler handler;
        {
            std::lock_guard lock(mutex_);
            if (!running_) return;
            running_ = false;
            status_ = status;
            handler.swap(handler_);
        }
        if (handler) handler(shared_from_this());
    }
    // "terminate" and "interrupt" requests received while running, in order.
    std::vector<std::string> signals() const {
        std::lock_guard lock(mutex_);
        return signals_;
    }

  private:
    void recordSignal(const char* kind) {
        std::lock_guard lock(mutex_);
        if (running_) signals_.emplace_back(kind);
    }

    const std::string launchPath_;
    const std::vector<std::string> arguments_;
    const pid_t assignedPid_;
    const std::optional<std::string> launchError_;
    mutable std::mutex mutex_;
    TerminationHandler handler_;
    bool launched_ = false;
    bool running_ = false;
    std::optional<int> status_;
    std::vector<std::string> signals_;
    std::vector<std::pair<int, int>> inherited_;
};

// Test double of the launcher: makes `FakeLaunchedProcess` objects with pids counting up from
// `firstPid`, keeps them all, and gives each the launch error the test set (none by default).
class FakeProcessLauncher final : public ProcessLauncher {
  public:
    explicit FakeProcessLauncher(pid_t firstPid = 40000) : nextPid_(firstPid) {}

    void setLaunchError(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        launchError_ = std::move(error);
    }
    std::vector<std::shared_ptr<FakeLaunchedProcess>> processes() const {
        std::lock_guard lock(mutex_);
        return processes_;
    }
    std::shared_ptr<FakeLaunchedProcess> lastProcess() const {
        std::lock_guard lock(mutex_);
        return processes_.empty() ? nullptr : processes_.back();
    }

    std::shared_ptr<LaunchedProcess> makeProcess(std::string launchPath,
                                                 std::vector<std::string> arguments) override {
        std::lock_guard lock(mutex_);
        auto process = std::make_shared<FakeLaunchedProcess>(
            std::move(launchPath), std::move(arguments), nextPid_++, launchError_);
        processes_.push_back(process);
        return process;
    }

  private:
    mutable std::mutex mutex_;
    pid_t nextPid_;
    std::optional<std::string> launchError_;
    std::vector<std::shared_ptr<FakeLaunchedProcess>> processes_;
};

}  // namespace quillaro::platform
