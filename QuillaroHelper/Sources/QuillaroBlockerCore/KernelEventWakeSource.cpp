/*
 * Lets the helper sleep until something needs attention. waitForRequest blocks on an inotify watch
 * of the command folder until a name ending in ".request.json" is renamed in or closed after
 * writing. waitFor blocks on an eventfd that wakeEnforcement signals and, when asked, on the
 * process table's event descriptor. Request names seen by the watch are queued under namesMutex_
 * for takeRequestNames, up to maximumKeptNames. The watch follows the folder by device and inode,
 * so a folder recreated at the same path is watched again.
 */
#include "QuillaroBlockerCore/KernelEventWakeSource.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

#include "QuillaroBlockerCore/ProcProcessTable.hpp"

namespace quillaro::helper {
namespace {

constexpr std::string_view requestSuffix = ".request.json";
// A request arrives by rename (the application's way) or is closed after writing; a file just
// created may not hold its content yet.
constexpr std::uint32_t folderEvents =
    IN_MOVED_TO | IN_CLOSE_WRITE | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

// Example: "7.request.json" matches, while "7.request.json.tmp" and ".json" do not.
bool isRequestName(std::string_view name) {
    return name.size() >= requestSuffix.size() &&
           name.substr(name.size() - requestSuffix.size()) == requestSuffix;
}

// The folder path without trailing separators, so that a link standing there is seen as one.
std::filesystem::path entryPath(const std::filesystem::path& folder) {
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

// A failure to create either descriptor is kept as -1 rather than thrown; the methods that use the
// descriptors check for that and fall back to sleeping.
KernelEventWakeSource::KernelEventWakeSource(std::filesystem::path commandDirectory,
                                             std::shared_ptr<ProcProcessTable> processTable,
                                             std::chrono::milliseconds minimumExecSpacing)
    : commandDirectory_(entryPath(commandDirectory)),
      processTable_(std::move(processTable)),
      minimumExecSpacing_(minimumExecSpacing),
      inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      wakeEvent_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

KernelEventWakeSource::~KernelEventWakeSource() {
    if (inotify_ >= 0) ::close(inotify_);
    if (wakeEvent_ >= 0) ::close(wakeEvent_);
}

void KernelEventWakeSource::wakeEnforcement() {
    if (wakeEvent_ < 0) return;
    const std::uint64_t one = 1;
    // Adds one to the eventfd counter and ignores a failed write. Several wakes before a wait are
    // taken by a single read in waitFor.
    [[maybe_unused]] const ssize_t written = ::write(wakeEvent_, &one, sizeof one);
}

std::vector<std::string> KernelEventWakeSource::takeRequestNames() {
    std::lock_guard lock(namesMutex_);
    std::vector<std::string> names;
    // Swapping hands over the whole queue and leaves it empty, with the lock held only for the
    // swap.
    names.swap(requestNames_);
    return names;
}

void KernelEventWakeSource::followCommandFolder() {
    if (inotify_ < 0) return;
    struct stat info {};
    // lstat rather than stat: a symbolic link at the folder path is not a directory here, so it is
    // never watched, in line with IN_DONT_FOLLOW. A missing path is simply not watched yet.
    if (::lstat(commandDirectory_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    // The same device and inode keeps the existing watch; a different pair means the folder was
    // replaced.
    if (watch_ >= 0 && info.st_dev == watchedDevice_ && info.st_ino == watchedInode_) return;
    if (watch_ >= 0) ::inotify_rm_watch(inotify_, watch_);
    // If adding the watch fails, watch_ is -1, so the next call tries again even though the
    // identity was recorded.
    watch_ = ::inotify_add_watch(inotify_, commandDirectory_.c_str(), folderEvents);
    watchedDevice_ = info.st_dev;
    watchedInode_ = info.st_ino;
}

bool KernelEventWakeSource::drainFolderEvents() {
    bool sawRequest = false;
    // Aligned for inotify_event because the records are read in place through a cast.
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t count = ::read(inotify_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        // The descriptor is non-blocking, so an empty queue (or any error other than EINTR) ends
        // the drain instead of waiting.
        if (count <= 0) return sawRequest;
        for (ssize_t offset = 0; offset < count;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // An overflowed queue may have dropped request events, so it counts as a request seen.
            if (event->mask & IN_Q_OVERFLOW) sawRequest = true;
            if (event->mask & IN_IGNORED) watch_ = -1;  // the folder went away: watch anew
            if (event->len > 0 && isRequestName(event->name)) {
                sawRequest = true;
                std::lock_guard lock(namesMutex_);
                // Names beyond maximumKeptNames are dropped, but sawRequest is still set, so the
                // wait still returns.
                if (requestNames_.size() < maximumKeptNames)
                    requestNames_.emplace_back(event->name);
            }
            // Each record is the fixed header followed by len bytes of padded name.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

void KernelEventWakeSource::waitForRequest(std::chrono::duration<double> timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    // What came since the last wait first: a request that arrived meanwhile calls for a pass
    // now, and a folder that went away (its watch ended) is watched anew.
    const bool requestWaiting = inotify_ >= 0 && drainFolderEvents();
    // The watch is renewed before returning, so a folder that went away is watched again even when
    // this call ends at once.
    followCommandFolder();
    if (requestWaiting) return;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return;
        if (inotify_ < 0) {
            std::this_thread::sleep_for(deadline - now);
            continue;
        }
        pollfd descriptor = {inotify_, POLLIN, 0};
        // Rounded up so poll does not wake just before the deadline and spin; for example, 2.3 ms
        // left waits 3 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        const int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            // A poll error other than EINTR sleeps out the remaining time instead of retrying in a
            // tight loop.
            std::this_thread::sleep_for(deadline - Clock::now());
            continue;
        }
        // A timeout or EINTR loops back to check the deadline again.
        if (ready <= 0) continue;
        if (drainFolderEvents()) return;
        // Events that held no request, such as IN_IGNORED, may have ended the watch, so it is
        // renewed before waiting again.
        followCommandFolder();
    }
}

void KernelEventWakeSource::waitFor(std::chrono::duration<double> timeout, bool wakeOnExec) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    // A successful read resets the eventfd counter to zero, so any number of earlier
    // wakeEnforcement calls are taken at once.
    auto takeWake = [this] {
        std::uint64_t count = 0;
        return wakeEvent_ >= 0 && ::read(wakeEvent_, &count, sizeof count) == sizeof count;
    };
    // A wake signalled before this call began returns immediately, before any polling.
    if (takeWake()) return;
    // An exec seen while a wake-up by exec must still wait for its spacing.
    bool execPending = false;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return;
        auto until = deadline;
        if (execPending) {
            // Example: with 500 ms spacing and the last exec wake at t=0, an exec seen at t=200 ms
            // returns at t=500 ms, unless the deadline or a direct wake comes first.
            const auto allowed = lastExecWake_ + minimumExecSpacing_;
            if (now >= allowed) {
                lastExecWake_ = now;
                return;
            }
            until = std::min(until, allowed);
        }
        pollfd descriptors[2] = {{wakeEvent_, POLLIN, 0}, {-1, POLLIN, 0}};
        // While an exec is pending, the process descriptor stays -1, which poll ignores, so
        // further process events cannot end the wait before the spacing runs out.
        if (wakeOnExec && processTable_ && !execPending) {
            descriptors[1].fd = processTable_->processEventDescriptor();
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        // With neither descriptor open, poll would have nothing to watch, so the loop just sleeps
        // until the next limit.
        if (wakeEvent_ < 0 && descriptors[1].fd < 0) {
            std::this_thread::sleep_for(until - now);
            continue;
        }
        const int ready = ::poll(descriptors, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            std::this_thread::sleep_for(until - Clock::now());
            continue;
        }
        if (ready <= 0) continue;
        if ((descriptors[0].revents & POLLIN) && takeWake()) return;
        if (descriptors[1].revents & POLLIN) {
            // Only a true result from absorbProcessEvents marks an exec as pending; otherwise the
            // events are absorbed and the wait goes on.
            if (processTable_->absorbProcessEvents()) execPending = true;
        }
    }
}

}  // namespace quillaro::helper
