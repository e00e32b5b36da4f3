/*
 * Runs tasks one at a time on a Boost.Asio strand built over a given executor, so tasks posted to
 * one queue never overlap. Tasks posted with async and asyncAfter are wrapped in runGuarded, which
 * logs exceptions instead of letting them escape. sync blocks its caller until the task has run.
 */
#include "quillaro/platform/SerialQueue.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <future>
#include <iostream>
#include <memory>

namespace quillaro::platform {

// Everything is caught, so a throwing task never unwinds into the executor. The label names the
// queue in the log line.
void runGuarded(const std::string& label, const Task& task) {
    try {
        task();
    } catch (const std::exception& error) {
        std::cerr << "Uncaught exception on queue " << label << ": " << error.what() << '\n';
    } catch (...) {
        std::cerr << "Uncaught exception on queue " << label << '\n';
    }
}

SerialQueue::SerialQueue(std::string label, Executor executor)
    : label_(std::move(label)), strand_(boost::asio::make_strand(std::move(executor))) {}

void SerialQueue::async(Task task) {
    boost::asio::post(strand_,
                      [label = label_, task = std::move(task)] { runGuarded(label, task); });
}

void SerialQueue::asyncAfter(Duration delay, Task task) {
    // The handler holds a shared_ptr to the timer, which keeps the timer alive until the wait
    // ends. A cancelled or failed wait skips the task.
    auto timer = std::make_shared<boost::asio::steady_timer>(strand_, delay);
    timer->async_wait(
        [timer, label = label_, task = std::move(task)](const boost::system::error_code& error) {
            if (!error) runGuarded(label, task);
        });
}

void SerialQueue::sync(const Task& task) {
    // When already on the strand, the task runs inline. Posting and then waiting on itself would
    // never finish.
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // The by-reference capture relies on finished.get() below keeping task and done alive until
    // the lambda has run. A thrown exception reaches the caller through the promise.
    boost::asio::post(strand_, [&] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

bool SerialQueue::isCurrent() const { return strand_.running_in_this_thread(); }

}  // namespace quillaro::platform
