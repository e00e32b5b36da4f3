/*
 * Runs the main thread's event loop on a Boost.Asio io_context that a work guard keeps from
 * running out of work. run, runUntil and drain each record the calling thread, so isMainThread
 * answers true only on the thread that last drove the loop. runUntil turns the loop in 5 ms slices
 * until its predicate holds or the timeout passes.
 */
#include "quillaro/platform/MainRunLoop.hpp"

namespace quillaro::platform {

MainRunLoop::MainRunLoop()
    : guard_(boost::asio::make_work_guard(io_)), mainQueue_("main", io_.get_executor()) {}

void MainRunLoop::run() {
    mainThread_ = std::this_thread::get_id();
    // restart clears the stopped state left by an earlier stop; without it run would return at
    // once.
    io_.restart();
    io_.run();
}

void MainRunLoop::stop() { io_.stop(); }

bool MainRunLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    mainThread_ = std::this_thread::get_id();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // The predicate is checked once more at the deadline, so work finished during the last
        // slice still counts as success.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        // run_for can leave the context stopped, for example after stop was called, and a stopped
        // context would not run again without restart.
        if (io_.stopped()) io_.restart();
        io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

void MainRunLoop::drain() {
    mainThread_ = std::this_thread::get_id();
    if (io_.stopped()) io_.restart();
    // poll runs only handlers that are ready now and returns without waiting for more.
    io_.poll();
}

bool MainRunLoop::isMainThread() const {
    return mainThread_.has_value() && *mainThread_ == std::this_thread::get_id();
}

}  // namespace quillaro::platform
