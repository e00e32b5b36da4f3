#pragma once

#include <memory>

#include "quillaro/app/DevToolsPipeFactory.hpp"
#include "quillaro/app/InMemoryWebSocketClient.hpp"

namespace quillaro::app {

// Test double of `DevToolsPipeFactory`: each pipe's connection is a new in-memory connection of
// the given client (URL "pipe:"), which the test drives as it would a WebSocket peer (its
// handshake stands for Chrome's first answer); there are no descriptors (-1). Thread-safe.
class InMemoryDevToolsPipeFactory : public DevToolsPipeFactory {
  public:
    static constexpr const char* kURL = "pipe:";

    explicit InMemoryDevToolsPipeFactory(std::shared_ptr<InMemoryWebSocketClient> client)
        : client_(std::move(client)) {}

    std::optional<DevToolsPipe> makePipe(boost::asio::any_io_executor completionExecutor,
                                         std::chrono::milliseconds answerLimit,
                                         std::string& error) override;

  private:
    std::shared_ptr<InMemoryWebSocketClient> client_;
};

}  // namespace quillaro::app
