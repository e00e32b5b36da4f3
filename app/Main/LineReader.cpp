/*
 * Reads a descriptor on its own thread and cuts the bytes at each '\n' into lines for onLine. A
 * line that grows past maximumLineBytes is reported once as nullopt and its remaining bytes up to
 * the next newline are dropped. When input ends or a read fails, onEnd runs on that thread. stop
 * wakes the poll through a pipe and joins the thread, which then returns without calling onEnd.
 */
#include "LineReader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quillaro::app {

LineReader::LineReader(int fd, std::size_t maximumLineBytes,
                       std::function<void(std::optional<std::string>)> onLine,
                       std::function<void()> onEnd)
    : fd_(fd),
      maximumLineBytes_(maximumLineBytes),
      onLine_(std::move(onLine)),
      onEnd_(std::move(onEnd)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
}

LineReader::~LineReader() {
    stop();
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void LineReader::start() {
    thread_ = std::thread([this] { run(); });
}

void LineReader::stop() {
    if (!thread_.joinable()) return;
    // Any byte makes the pipe readable; the write is retried only when a signal interrupts it.
    char byte = 1;
    while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
}

void LineReader::run() {
    std::string pending;
    bool skipping = false;
    char buffer[65536];
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The wake pipe is tested first, so a stop wins even when input is readable at the same
        // moment.
        if (fds[1].revents != 0) return;  // stopped: no end-of-input callback
        if (fds[0].revents == 0) continue;
        ssize_t count = ::read(fd_, buffer, sizeof buffer);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero means end of input and a negative count is a read error; both leave the loop and
        // still reach onEnd.
        if (count <= 0) break;
        for (ssize_t index = 0; index < count; ++index) {
            char byte = buffer[index];
            if (byte == '\n') {
                if (skipping) {
                    skipping = false;
                } else {
                    onLine_(std::move(pending));
                }
                pending.clear();
                continue;
            }
            if (skipping) continue;
            // A line of exactly maximumLineBytes is still delivered; with a limit of 4, "abcde\n"
            // is reported once as nullopt and then skipped up to its newline.
            if (pending.size() >= maximumLineBytes_) {
                skipping = true;
                pending.clear();
                onLine_(std::nullopt);
                continue;
            }
            pending += byte;
        }
    }
    // A final line without a trailing newline is still delivered, unless it was already reported
    // as too long.
    if (!pending.empty() && !skipping) onLine_(std::move(pending));
    onEnd_();
}

}  // namespace quillaro::app
