/*
 * Always returns a pipe holding only a connection that the in-memory client makes to kURL.
 */
#include "quillaro/app/InMemoryDevToolsPipeFactory.hpp"

namespace quillaro::app {

std::optional<DevToolsPipe> InMemoryDevToolsPipeFactory::makePipe(
    boost::asio::any_io_executor completionExecutor, std::chrono::milliseconds, std::string&) {
    DevToolsPipe pipe;
    pipe.connection = client_->makeConnection(kURL, std::move(completionExecutor));
    return pipe;
}

}  // namespace quillaro::app
