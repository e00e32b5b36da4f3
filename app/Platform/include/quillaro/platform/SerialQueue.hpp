#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace quillaro::platform {

using Executor = boost::asio::any_io_executor;
using Task = std::function<void()>;
using Duration = std::chrono::steady_clock::duration;

// A serial queue: tasks run one at a time, in the order they were added, on whatever thread the
// underlying executor lends (the main run loop's thread, or a thread of the global pool). It is a
// Boost.Asio strand. Each component that the application describes as owning a queue owns one of
// these (the native module's method queue, the controlled browser's queue); the main queue is the
// serial queue of the main run loop.
//
// Thread-safe. Tasks must not throw (an escaping exception ends the task silently after logging
// to standard error; it never takes the queue down).
class SerialQueue {
  public:
    SerialQueue(std::string label, Executor executor);
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // Adds a task; returns at once.
    void async(Task task);
    // Adds a task after `delay` (a steady timer); returns at once.
    void asyncAfter(Duration delay, Task task);
    // Runs `task` on the queue and waits for it; when called on the queue itself, runs it inline.
    // Never call it for a queue from a task of a queue that the first one waits for.
    void sync(const Task& task);
    // True while the calling thread runs a task of this queue.
    bool isCurrent() const;

    // The strand, for Asio objects (timers, sockets) whose handlers must run on this queue.
    boost::asio::strand<Executor>& strand() { return strand_; }

  private:
    std::string label_;
    boost::asio::strand<Executor> strand_;
};

// Runs `body` on `queue` as SerialQueue::sync does and returns what it returns.
template <typename Body>
auto syncResult(SerialQueue& queue, Body body) -> decltype(body()) {
    using Result = decltype(body());
    if constexpr (std::is_void_v<Result>) {
        queue.sync(body);
    } else {
        std::optional<Result> result;
        queue.sync([&] { result.emplace(body()); });
        return std::move(*result);
    }
}

// Runs `task` and reports an escaping exception on standard error under `label`.
void runGuarded(const std::string& label, const Task& task);

}  // namespace quillaro::platform
