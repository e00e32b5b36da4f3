/*
 * Each makePipe call opens two pipes, one for each direction. Chrome's ends go back as owned
 * descriptors, and the other two are wrapped in a DevToolsPipeConnection. That connection works on
 * the factory's own io_context, which runs on the factory's thread and hands its completions to
 * the caller's executor. The work guard keeps run from returning while nothing is pending.
 */
#include "quillaro/app/PosixDevToolsPipeFactory.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quillaro/app/DevToolsPipeConnection.hpp"

namespace quillaro::app {

PosixDevToolsPipeFactory::PosixDevToolsPipeFactory()
    : work_(boost::asio::make_work_guard(context_)), thread_([this] {
          // Writes to a pipe whose reader has gone fail with EPIPE here instead of ending the
          // program.
          sigset_t pipe;
          sigemptyset(&pipe);
          sigaddset(&pipe, SIGPIPE);
          ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
          context_.run();
      }) {}

PosixDevToolsPipeFactory::~PosixDevToolsPipeFactory() {
    // Dropping the guard, then stopping, ends run even with handlers still pending, so join
    // returns.
    work_.reset();
    context_.stop();
    thread_.join();
}

std::optional<DevToolsPipe> PosixDevToolsPipeFactory::makePipe(
    boost::asio::any_io_executor completionExecutor, std::chrono::milliseconds answerLimit,
    std::string& error) {
    int toChrome[2] = {-1, -1};
    int fromChrome[2] = {-1, -1};
    // Every end is created close-on-exec, so a started process inherits none of them unless it is
    // set up to.
    if (::pipe2(toChrome, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    if (::pipe2(fromChrome, O_CLOEXEC) != 0) {
        // errno is read before the first pair is closed, since close may change it; closing them
        // leaves nothing open on failure.
        error = std::strerror(errno);
        ::close(toChrome[0]);
        ::close(toChrome[1]);
        return std::nullopt;
    }
    DevToolsPipe pipe;
    pipe.chromeReads = OwnedDescriptor(toChrome[0]);
    pipe.chromeWrites = OwnedDescriptor(fromChrome[1]);
    pipe.connection = std::make_shared<DevToolsPipeConnection>(
        context_.get_executor(), std::move(completionExecutor), OwnedDescriptor(fromChrome[0]),
        OwnedDescriptor(toChrome[1]), answerLimit);
    return pipe;
}

}  // namespace quillaro::app
