#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "quillaro/platform/ProcessHandles.hpp"
#include "quillaro/platform/ProcessTable.hpp"

namespace quillaro::platform {

// Test double of the process handles over a process table of the test's own (a "/proc"-like
// folder): a process has ended once its entry is gone, has another start time or shows no
// arguments. Signals reach no process: each is recorded and handed to the test's reaction
// (`setReaction`, called on the signalling thread), which decides what becomes of the process,
// e.g. removing its entry. Waits look at the table every millisecond and are counted. Its handles
// must not outlive it. Thread-safe.
class FakeProcessHandles final : public ProcessHandles {
  public:
    struct Signal {
        pid_t pid = 0;
        int signalNumber = 0;
        bool operator==(const Signal&) const = default;
    };
    using Reaction = std::function<void(pid_t pid, int signalNumber)>;

    explicit FakeProcessHandles(std::filesystem::path processRoot)
        : processRoot_(std::move(processRoot)) {}

    void setReaction(Reaction reaction) {
        std::lock_guard lock(mutex_);
        reaction_ = std::move(reaction);
    }
    std::vector<Signal> signals() const {
        std::lock_guard lock(mutex_);
        return signals_;
    }
    // The handles opened so far, by pid.
    std::vector<pid_t> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    // How many waits have begun.
    std::size_t waits() const { return waits_.load(); }

    std::unique_ptr<Handle> open(pid_t pid, std::uint64_t startTime) override {
        if (!runs(pid, startTime)) return nullptr;
        {
            std::lock_guard lock(mutex_);
            opened_.push_back(pid);
        }
        return std::make_unique<FakeHandle>(*this, pid, startTime);
    }
    void waitForAnyEnd(const std::vector<Handle*>& handles,
                       std::chrono::milliseconds timeout) override {
        waits_.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!handles.empty() && std::chrono::steady_clock::now() < deadline) {
            for (Handle* handle : handles) {
                if (handle->hasEnded()) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

  private:
    class FakeHandle final : public Handle {
      public:
        FakeHandle(FakeProcessHandles& owner, pid_t pid, std::uint64_t startTime)
            : owner_(owner), pid_(pid), startTime_(startTime) {}
        bool hasEnded() override { return !owner_.runs(pid_, startTime_); }
        bool signal(int signalNumber) override {
            if (hasEnded()) return false;
            Reaction reaction;
            {
                std::lock_guard lock(owner_.mutex_);
                owner_.signals_.push_back({pid_, signalNumber});
                reaction = owner_.reaction_;
            }
            if (reaction) reaction(pid_, signalNumber);
            return true;
        }

      private:
        FakeProcessHandles& owner_;
        pid_t pid_;
        std::uint64_t startTime_;
    };

    bool runs(pid_t pid, std::uint64_t startTime) const {
        const std::optional<ProcessInfo> process = readProcessInfo(pid, processRoot_);
        return process && process->startTime == startTime && !process->arguments.empty();
    }

    std::filesystem::path processRoot_;
    mutable std::mutex mutex_;
    Reaction reaction_;
    std::vector<Signal> signals_;
    std::vector<pid_t> opened_;
    std::atomic<std::size_t> waits_{0};
};

}  // namespace quillaro::platform
