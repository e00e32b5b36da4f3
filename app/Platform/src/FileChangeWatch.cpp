/*
 * Watches one folder through inotify and reports when an event names a given file in it, or when
 * the kernel says events were lost. The constructor opens a nonblocking descriptor with one watch.
 * If that fails, the descriptor stays -1 and waitForChange only sleeps out its timeout and returns
 * false. Each wait first drains the events already queued, so a change made between two calls is
 * reported at once. Only then does it poll until the deadline.
 */
#include "quillaro/platform/FileChangeWatch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace quillaro::platform {

FileChangeWatch::FileChangeWatch(const std::filesystem::path& folder, std::string fileName)
    : fileName_(std::move(fileName)) {
    descriptor_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (descriptor_ < 0) return;
    // IN_ONLYDIR makes the watch fail when `folder` is not a directory, which leaves the object in
    // its sleeping fallback.
    if (::inotify_add_watch(descriptor_, folder.c_str(),
                            IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_ONLYDIR) <
        0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
}

FileChangeWatch::~FileChangeWatch() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool FileChangeWatch::waitForChange(std::chrono::milliseconds timeout) {
    // With a zero timeout the queue is still drained once, so already-queued changes are reported.
    if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
    if (descriptor_ < 0) {
        std::this_thread::sleep_for(timeout);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Drain what is queued; any event for the file is a change.
        alignas(struct inotify_event) char buffer[4096];
        bool changed = false;
        while (true) {
            const ssize_t length = ::read(descriptor_, buffer, sizeof buffer);
            // Because the descriptor is nonblocking, an empty queue makes read fail rather than
            // wait, which ends the drain.
            if (length <= 0) break;
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
                if (event->mask & IN_Q_OVERFLOW) changed = true;  // events were lost: look again
                // Only events about an entry inside the folder carry a name (len > 0). The name is
                // NUL-padded, so it is compared as a C string.
                if (event->len > 0 && fileName_ == event->name) changed = true;
                offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
        if (changed) return true;

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{descriptor_, POLLIN, 0};
        // The added millisecond keeps the truncated remainder from waking just before the
        // deadline. After a wake, an EINTR or a timeout, the loop drains again and rechecks the
        // deadline.
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR) {
            // The watch is unusable: sleep out the rest as a plain poll would.
            std::this_thread::sleep_until(deadline);
            return false;
        }
    }
}

}  // namespace quillaro::platform
