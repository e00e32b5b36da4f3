#pragma once

// The kernel's process-event connector (Linux netlink): the kernel reports every fork, exec,
// user-id change and exit of a process to the listening socket. It needs root (the net-admin
// capability) in the first network namespace, and its pids are those of the first pid
// namespace. open() therefore checks that it hears of a child it starts, under the pid that
// child has here; otherwise (in a container, without root) it gives none and callers fall back
// to reading /proc.
//
// Events of threads other than a process's main thread are dropped here. The socket does not
// block: drain() reads what is there and returns. Not thread-safe: its owner serialises calls.

#include <cstdint>
#include <memory>
#include <vector>

namespace quillaro::helper {

class ProcessEventConnector {
  public:
    struct Event {
        enum class Kind { fork, exec, userChanged, exit };
        Kind kind;
        std::int32_t pid;        // the process the event is about (for a fork: the new child)
        std::int32_t parentPid;  // for a fork: the parent; otherwise 0
    };

    // Listens, or gives none (with errno set) when the connector cannot be used here.
    static std::unique_ptr<ProcessEventConnector> open();
    ~ProcessEventConnector();

    ProcessEventConnector(const ProcessEventConnector&) = delete;
    ProcessEventConnector& operator=(const ProcessEventConnector&) = delete;

    // The socket, readable when events wait (for poll).
    int descriptor() const { return socket_; }

    // Appends every waiting event to `events`. False when the kernel dropped events because
    // the socket's buffer was full (the caller must then trust nothing it learnt from events).
    bool drain(std::vector<Event>& events);

  private:
    explicit ProcessEventConnector(int socket) : socket_(socket) {}
    // Starts a child that ends at once and waits to hear of it; true when it was heard of.
    bool reportsOwnChild();
    int socket_;
};

}  // namespace quillaro::helper
