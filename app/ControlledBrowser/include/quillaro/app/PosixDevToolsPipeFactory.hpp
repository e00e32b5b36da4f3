#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "quillaro/app/DevToolsPipeFactory.hpp"

namespace quillaro::app {

// `DevToolsPipeFactory` over two POSIX pipes (made close-on-exec) per Chrome. The connections do
// their descriptor work on one thread that the factory owns, with SIGPIPE blocked there.
//
// Lifetime: the factory must outlive the connections it made and everything that holds them; its
// destructor stops the thread, and operations still pending then are dropped.
class PosixDevToolsPipeFactory : public DevToolsPipeFactory {
  public:
    PosixDevToolsPipeFactory();
    ~PosixDevToolsPipeFactory() override;
    PosixDevToolsPipeFactory(const PosixDevToolsPipeFactory&) = delete;
    PosixDevToolsPipeFactory& operator=(const PosixDevToolsPipeFactory&) = delete;

    std::optional<DevToolsPipe> makePipe(boost::asio::any_io_executor completionExecutor,
                                         std::chrono::milliseconds answerLimit,
                                         std::string& error) override;

  private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace quillaro::app
