/*
 * Tracks processes by pid together with their start time, so a reused pid is not mistaken for the
 * process that was meant. open prefers a Linux pidfd. When pidfd_open fails for a reason other
 * than ESRCH, the handle falls back to rereading the process table for hasEnded and signal.
 * waitForAnyEnd polls the pidfds together, waking every 20 ms when some handle has none, and
 * returns when any process ends or the timeout passes.
 */
#include "quillaro/platform/PidfdProcessHandles.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "quillaro/platform/LinuxWorkspace.hpp"
#include "quillaro/platform/ProcessTable.hpp"

namespace quillaro::platform {
namespace {

// True when `pidfd` reports its process ended, without waiting.
bool pidfdReadable(int pidfd) {
    pollfd entry{pidfd, POLLIN, 0};
    while (true) {
        // A zero timeout makes poll only look: a pidfd turns readable once its process has exited.
        const int ready = ::poll(&entry, 1, 0);
        if (ready >= 0) return ready > 0;
        // EINTR is retried. Any other poll error is treated as an ended process, so waiters do not
        // wait on a descriptor that cannot be polled.
        if (errno != EINTR) return true;
    }
}

// True while the process that started at `startTime` still has `pid` and has not exited (a
// zombie shows no arguments).
bool runsUnderProcessRoot(pid_t pid, std::uint64_t startTime,
                          const std::filesystem::path& processRoot) {
    const std::optional<ProcessInfo> now = readProcessInfo(pid, processRoot);
    return now && now->startTime == startTime && !now->arguments.empty();
}

// Owns its pidfd, which may be -1, and closes it on destruction; copying is deleted so the
// descriptor is closed only once.
class PidfdHandle final : public ProcessHandles::Handle {
  public:
    PidfdHandle(int pidfd, pid_t pid, std::uint64_t startTime, std::filesystem::path processRoot)
        : pidfd_(pidfd), pid_(pid), startTime_(startTime), processRoot_(std::move(processRoot)) {}
    ~PidfdHandle() override {
        if (pidfd_ >= 0) ::close(pidfd_);
    }
    PidfdHandle(const PidfdHandle&) = delete;
    PidfdHandle& operator=(const PidfdHandle&) = delete;

    bool hasEnded() override {
        if (pidfd_ >= 0) return pidfdReadable(pidfd_);
        return !runsUnderProcessRoot(pid_, startTime_, processRoot_);
    }
    bool signal(int signalNumber) override {
        if (pidfd_ >= 0) {
            // pidfd_send_signal targets the exact process the descriptor refers to, even if its
            // pid has been reused since.
            return ::syscall(SYS_pidfd_send_signal, pidfd_, signalNumber, nullptr, 0) == 0;
        }
        // Without a pidfd, the signal goes through signalProcessIdentity with the recorded start
        // time.
        return signalProcessIdentity(pid_, startTime_, signalNumber, processRoot_);
    }
    int pidfd() const { return pidfd_; }

  private:
    int pidfd_;
    pid_t pid_;
    std::uint64_t startTime_;
    std::filesystem::path processRoot_;
};

}  // namespace

std::unique_ptr<ProcessHandles::Handle> PidfdProcessHandles::open(pid_t pid,
                                                                  std::uint64_t startTime) {
    if (pid <= 0) return nullptr;
    // On failure pidfd is -1. Every error except ESRCH goes on to the fallback path, which works
    // without a descriptor.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0 && errno == ESRCH) return nullptr;  // ended and reaped
    // The start time read after the pidfd was opened tells whether it names the process meant.
    const std::optional<ProcessInfo> now = readProcessInfo(pid, processRoot_);
    // A different start time means the pid now belongs to another process. An unreadable entry is
    // rejected the same way, and the descriptor is closed first.
    if (!now || now->startTime != startTime) {
        if (pidfd >= 0) ::close(pidfd);
        return nullptr;
    }
    return std::make_unique<PidfdHandle>(pidfd, pid, startTime, processRoot_);
}

void PidfdProcessHandles::waitForAnyEnd(const std::vector<Handle*>& handles,
                                        std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    // Handles without a pidfd are looked at again at this interval.
    constexpr std::chrono::milliseconds kFallbackInterval{20};
    while (true) {
        std::vector<pollfd> waiting;
        bool withoutPidfd = false;
        for (Handle* handle : handles) {
            if (handle->hasEnded()) return;
            // Every handle passed in must have been made by PidfdProcessHandles::open, since the
            // cast is unchecked.
            const int pidfd = static_cast<PidfdHandle*>(handle)->pidfd();
            if (pidfd >= 0) {
                waiting.push_back({pidfd, POLLIN, 0});
            } else {
                withoutPidfd = true;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // An empty list or a passed deadline returns at once, after the ended checks above.
        if (handles.empty() || left.count() <= 0) return;
        // Fallback handles are checked again every 20 ms. Example: with 100 ms left and one handle
        // lacking a pidfd, the wait is 20 ms.
        const auto wait = withoutPidfd ? std::min(left, kFallbackInterval) : left;
        if (waiting.empty()) {
            std::this_thread::sleep_for(wait);
            continue;
        }
        const int ready =
            ::poll(waiting.data(), waiting.size(), static_cast<int>(wait.count()) + 1);
        if (ready > 0) return;
    }
}

}  // namespace quillaro::platform
