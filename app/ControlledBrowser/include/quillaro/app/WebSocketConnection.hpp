#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillaro::app {

// A failed WebSocket operation. `description` is the client's human-readable reason; it may be
// empty when the client has none (the caller then uses a text of its own).
struct WebSocketFailure {
    std::string description;
};

// One message received on a connection: a text frame or a binary frame. A message larger than
// the client's limit is skipped whole and reported with `oversize` set and no data; the
// connection stays open.
struct WebSocketMessage {
    enum class Kind { text, binary };
    Kind kind = Kind::text;
    std::string data;
    bool oversize = false;
};

// One client WebSocket connection, as the controlled browser needs it: connect, receive one
// message, send one text message, close. Every completion handler runs on the completion
// executor given when the connection was made (the controller's serial queue), never inside the
// call that started the operation. The methods may be called from any thread, but the controller
// calls them only on its queue. Who made the connection may drop it at any time; operations
// still pending then complete with a failure or not at all.
class WebSocketConnection {
  public:
    using ConnectHandler = std::function<void(std::optional<WebSocketFailure>)>;
    using ReceiveHandler =
        std::function<void(std::optional<WebSocketFailure>, WebSocketMessage message)>;
    using SendHandler = std::function<void(std::optional<WebSocketFailure>)>;

    virtual ~WebSocketConnection() = default;

    // Opens the connection: resolves, connects and performs the WebSocket handshake. The handler
    // reports success only once the handshake has succeeded. Call once.
    virtual void connect(ConnectHandler handler) = 0;

    // Asks for the next message. The caller keeps at most one receive outstanding.
    virtual void receive(ReceiveHandler handler) = 0;

    // Queues one text message; messages go out in the order of the calls.
    virtual void sendText(std::string text, SendHandler handler) = 0;

    // Closes the connection with `code` and no reason, or abandons a connect still in progress.
    // Operations still pending complete with a failure. Safe to call more than once.
    virtual void close(std::uint16_t code) = 0;
};

// Makes connections; the stand-in for a platform URL session. Thread-safe.
class WebSocketClient {
  public:
    virtual ~WebSocketClient() = default;

    // A new, not yet connected connection to `url` (a "ws" URL) whose completions run on
    // `completionExecutor`.
    virtual std::shared_ptr<WebSocketConnection> makeConnection(
        std::string_view url, boost::asio::any_io_executor completionExecutor) = 0;
};

}  // namespace quillaro::app
