/*
 * Subscribes a nonblocking netlink socket to the kernel's process-event connector and turns its
 * messages into fork, exec, user-change and exit events of whole processes. open() binds the
 * socket to the process group, enlarges its receive buffer and sends the listen request. It then
 * runs reportsOwnChild(), which forks a child that exits at once and drains the socket until an
 * event names that child's pid; if none does, open() returns none with errno ENOTSUP. drain()
 * serves both that check and the owner's later reads, and the destructor sends the ignore request
 * before closing the socket.
 */
#include "QuillaroBlockerCore/ProcessEventConnector.hpp"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace quillaro::helper {
namespace {

// Room for bursts between two drains: an exec storm must not overflow it before the daemon
// reads (setting it past the system's limit needs root, which the connector needs anyway).
constexpr int receiveBufferBytes = 8 * 1024 * 1024;
// How long the check at opening waits to hear of its own child.
constexpr std::chrono::seconds selfTestTimeout{5};

// Sends one netlink message carrying a connector header addressed to the process-event connector,
// with the listen or ignore operation as payload; true only when send() took the whole message.
// The zeroed buffer makes every header field not set here go out as 0.
bool sendMulticastOperation(int socket, proc_cn_mcast_op operation) {
    alignas(nlmsghdr) char buffer[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    // NLMSG_LENGTH counts header and payload without tail padding, and the same length is passed
    // to send(), so the kernel gets exactly nlmsghdr, cn_msg and the operation.
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    header->nlmsg_type = NLMSG_DONE;
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(proc_cn_mcast_op);
    std::memcpy(message->data, &operation, sizeof operation);
    return ::send(socket, buffer, header->nlmsg_len, 0) == static_cast<ssize_t>(header->nlmsg_len);
}

}  // namespace

std::unique_ptr<ProcessEventConnector> ProcessEventConnector::open() {
    const int socket =
        ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (socket < 0) return nullptr;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // Joining the CN_IDX_PROC multicast group is what makes the kernel deliver process events to
    // this socket.
    address.nl_groups = CN_IDX_PROC;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // close() may itself change errno, so the error of the failed step is saved and restored
        // for the caller.
        const int error = errno;
        ::close(socket);
        errno = error;
        return nullptr;
    }
    // SO_RCVBUFFORCE passes the system's cap but needs privilege; when refused, SO_RCVBUF is
    // tried, which the kernel caps, and its failure is ignored because a smaller buffer only makes
    // overflow, reported by drain(), likelier.
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBufferBytes,
                     sizeof receiveBufferBytes) != 0) {
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    }
    if (!sendMulticastOperation(socket, PROC_CN_MCAST_LISTEN)) {
        const int error = errno;
        ::close(socket);
        errno = error;
        return nullptr;
    }
    // From here the connector owns the socket: if the check fails, its destructor sends the ignore
    // request and closes the socket as the pointer goes out of scope.
    auto connector = std::unique_ptr<ProcessEventConnector>(new ProcessEventConnector(socket));
    if (!connector->reportsOwnChild()) {
        errno = ENOTSUP;
        return nullptr;
    }
    return connector;
}

bool ProcessEventConnector::reportsOwnChild() {
    const pid_t child = ::fork();
    // _exit skips atexit handlers and does not flush the stdio buffers copied from the parent.
    if (child == 0) ::_exit(0);
    if (child < 0) return false;
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + selfTestTimeout;
    std::vector<Event> events;
    // Each round waits at most 50 ms for data, then drains, so the check ends as soon as the child
    // is heard of or after about 5 seconds; events of other processes read here are discarded.
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        pollfd descriptor{socket_, POLLIN, 0};
        ::poll(&descriptor, 1, 50);
        events.clear();
        drain(events);
        // The kernel reports pids of the first pid namespace; in another namespace the pid fork()
        // returned differs, so nothing matches and the check fails.
        seen = std::any_of(events.begin(), events.end(),
                           [child](const Event& event) { return event.pid == child; });
    }
    int status = 0;
    // Reaps the child whether or not it was heard of, so no zombie is left; retries only when a
    // signal interrupts the wait.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return seen;
}

ProcessEventConnector::~ProcessEventConnector() {
    // The kernel counts listeners and stops building events once none is left.
    sendMulticastOperation(socket_, PROC_CN_MCAST_IGNORE);
    ::close(socket_);
}

// Reads datagrams until recv() has nothing more and parses every netlink message in each. ENOBUFS
// means the kernel dropped messages because the receive buffer overflowed: `complete` becomes
// false, yet reading goes on so the backlog is still emptied.
bool ProcessEventConnector::drain(std::vector<Event>& events) {
    bool complete = true;
    alignas(nlmsghdr) char buffer[64 * 1024];
    for (;;) {
        const ssize_t received = ::recv(socket_, buffer, sizeof buffer, 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {
                complete = false;
                continue;
            }
            return complete;  // EAGAIN: nothing more waits
        }
        if (received == 0) return complete;
        // NLMSG_NEXT shrinks `length` as it advances, and NLMSG_OK stops at the first header that
        // does not fit in what remains.
        auto length = static_cast<unsigned int>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_NOOP) continue;
            // Messages too short for a whole proc_event are skipped, so the memcpy below stays
            // within the message.
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
            const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
            if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) continue;
            proc_event event;
            // Copied rather than cast, since the payload need not be aligned for proc_event.
            std::memcpy(&event, message->data, sizeof event);
            switch (event.what) {
                case proc_event::PROC_EVENT_FORK:
                    // Thread creation is also reported as a fork; only a new process has pid equal
                    // to its thread-group id. A thread 1234 started in process 1200 (child_pid
                    // 1234, child_tgid 1200) is dropped.
                    if (event.event_data.fork.child_pid == event.event_data.fork.child_tgid) {
                        events.push_back({Event::Kind::fork, event.event_data.fork.child_tgid,
                                          event.event_data.fork.parent_tgid});
                    }
                    break;
                case proc_event::PROC_EVENT_EXEC:
                    // Exec and user-change events are recorded under the thread-group id, so one
                    // made by any thread counts for its process.
                    events.push_back({Event::Kind::exec, event.event_data.exec.process_tgid, 0});
                    break;
                case proc_event::PROC_EVENT_UID:
                    events.push_back(
                        {Event::Kind::userChanged, event.event_data.id.process_tgid, 0});
                    break;
                case proc_event::PROC_EVENT_EXIT:
                    // Only the main thread's exit (pid equal to tgid) is kept as the exit of the
                    // process.
                    if (event.event_data.exit.process_pid == event.event_data.exit.process_tgid) {
                        events.push_back(
                            {Event::Kind::exit, event.event_data.exit.process_tgid, 0});
                    }
                    break;
                default:
                    break;
            }
        }
    }
}

}  // namespace quillaro::helper
