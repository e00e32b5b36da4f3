#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillaro/app/WebSocketConnection.hpp"

namespace quillaro::app {

class InMemoryWebSocketConnection;

// Test double of `WebSocketClient`: every connection it makes is an in-memory peer that a test
// drives by hand (what Chrome would send, failures) and inspects (what was sent, how many
// receives are outstanding, how it was closed). Completions are posted to the completion
// executor, as the real client does. Thread-safe.
class InMemoryWebSocketClient : public WebSocketClient {
  public:
    enum class Handshake { acceptAtOnce, manual };

    explicit InMemoryWebSocketClient(Handshake handshake = Handshake::acceptAtOnce)
        : handshake_(handshake) {}

    std::shared_ptr<WebSocketConnection> makeConnection(
        std::string_view url, boost::asio::any_io_executor completionExecutor) override;

    // Every connection made so far, oldest first.
    std::vector<std::shared_ptr<InMemoryWebSocketConnection>> connections() const;
    // The newest connection, or none.
    std::shared_ptr<InMemoryWebSocketConnection> lastConnection() const;

  private:
    const Handshake handshake_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<InMemoryWebSocketConnection>> connections_;
};

// One in-memory connection: the controller's side through `WebSocketConnection`, the test's side
// through the methods below.
class InMemoryWebSocketConnection : public WebSocketConnection {
  public:
    InMemoryWebSocketConnection(std::string url, boost::asio::any_io_executor completionExecutor,
                                bool acceptHandshakeAtOnce);

    void connect(ConnectHandler handler) override;
    void receive(ReceiveHandler handler) override;
    void sendText(std::string text, SendHandler handler) override;
    void close(std::uint16_t code) override;

    // ---- The peer's side ----
    const std::string& url() const { return url_; }
    // Completes a pending handshake with success, or with a failure carrying `description`.
    void acceptHandshake();
    void refuseHandshake(std::string description);
    // Delivers one message to the outstanding receive, or queues it until a receive comes.
    void deliverText(std::string text);
    void deliverBinary(std::string bytes);
    // Completes the outstanding receive (or the next one) with a failure.
    void failReceive(std::string description);
    // Makes every later send fail with `description` (none: sends succeed again).
    void failSends(std::optional<std::string> description);

    bool connectCalled() const;
    bool handshakePending() const;
    std::vector<std::string> sentTexts() const;
    int outstandingReceives() const;
    int mostOutstandingReceives() const;  // the largest number ever outstanding at once
    std::optional<std::uint16_t> closeCode() const;

  private:
    struct Incoming {
        std::optional<WebSocketFailure> failure;
        WebSocketMessage message;
    };
    void deliverLocked(Incoming incoming);  // mutex_ held

    const std::string url_;
    const boost::asio::any_io_executor completionExecutor_;
    const bool acceptHandshakeAtOnce_;

    mutable std::mutex mutex_;
    bool connectCalled_ = false;
    ConnectHandler pendingConnect_;
    std::deque<ReceiveHandler> pendingReceives_;
    int mostOutstandingReceives_ = 0;
    std::deque<Incoming> queued_;
    std::vector<std::string> sent_;
    std::optional<std::string> sendFailure_;
    std::optional<std::uint16_t> closeCode_;
};

}  // namespace quillaro::app
