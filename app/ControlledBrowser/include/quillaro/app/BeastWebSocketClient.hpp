#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>

#include "quillaro/app/WebSocketConnection.hpp"

namespace quillaro::app {

// `WebSocketClient` over Boost.Beast, for plain "ws" URLs. Connections do their socket work on
// an I/O executor: by default one thread that the client owns, or an executor the caller gives
// (for example the io_context that also runs the controller's queue, which spares a thread hop
// per message). Either way every completion is then posted to the connection's completion
// executor, never run inside the call that started the operation. A connection reports success
// of `connect` only after the WebSocket handshake has succeeded; resolving, connecting and the
// handshake time out after `handshakeTimeout`.
//
// A received message may be up to `maxMessageSize` bytes (1 GiB by default: Chrome's paused
// request of a large form post carries the whole body). A larger message is read to its end and
// dropped, and the receive reports it as an oversize message; the connection stays open.
//
// Lifetime: the client, and the I/O executor's context when one is given, must outlive the
// connections made and everything that holds them. The destructor of a client with its own thread
// stops that thread; operations still pending then are dropped without completing.
class BeastWebSocketClient : public WebSocketClient {
  public:
    static constexpr std::size_t kDefaultMaxMessageSize = std::size_t{1} << 30;

    explicit BeastWebSocketClient(
        std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10),
        std::size_t maxMessageSize = kDefaultMaxMessageSize);
    BeastWebSocketClient(boost::asio::any_io_executor ioExecutor,
                         std::chrono::steady_clock::duration handshakeTimeout,
                         std::size_t maxMessageSize = kDefaultMaxMessageSize);
    ~BeastWebSocketClient() override;
    BeastWebSocketClient(const BeastWebSocketClient&) = delete;
    BeastWebSocketClient& operator=(const BeastWebSocketClient&) = delete;

    std::shared_ptr<WebSocketConnection> makeConnection(
        std::string_view url, boost::asio::any_io_executor completionExecutor) override;

  private:
    const std::chrono::steady_clock::duration handshakeTimeout_;
    const std::size_t maxMessageSize_;
    std::unique_ptr<boost::asio::io_context> ownContext_;  // none with a given executor
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    boost::asio::any_io_executor ioExecutor_;
    std::thread thread_;
};

}  // namespace quillaro::app
