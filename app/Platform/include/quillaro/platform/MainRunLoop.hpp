#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "quillaro/platform/SerialQueue.hpp"

namespace quillaro::platform {

// The main run loop: one Boost.Asio io_context run on the main thread, with the main queue on it.
// The application delegate, the models of the application, window, menu and status item, and the
// monitor live here. `run` blocks until `stop`; tests drive the loop step by step with
// `runUntil`/`drain` instead, on the test's own thread, which then counts as the main thread.
class MainRunLoop {
  public:
    MainRunLoop();
    MainRunLoop(const MainRunLoop&) = delete;
    MainRunLoop& operator=(const MainRunLoop&) = delete;

    // The main queue (label "main").
    SerialQueue& mainQueue() { return mainQueue_; }
    Executor executor() { return io_.get_executor(); }

    // Runs the loop on the calling thread until `stop`. That thread is the main thread meanwhile.
    void run();
    // Makes `run` return (callable from any thread); queued work is dropped.
    void stop();
    bool stopped() const { return io_.stopped(); }

    // Runs ready handlers and those that become ready until `done` holds or `timeout` passed
    // (for tests). Returns whether `done` holds.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Runs every handler that is ready now (for tests).
    void drain();

    // True on the thread that runs (or last ran) the loop.
    bool isMainThread() const;

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    SerialQueue mainQueue_;
    std::optional<std::thread::id> mainThread_;
};

}  // namespace quillaro::platform
