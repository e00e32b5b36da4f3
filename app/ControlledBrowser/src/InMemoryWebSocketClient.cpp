/*
 * Each connection the client makes is recorded so that calling code can reach it and drive it by
 * hand. A connection keeps, under one mutex, a waiting connect handler, a queue of receive
 * handlers, a queue of messages no receive has asked for yet, the sent texts and a close code.
 * acceptHandshake, refuseHandshake, deliverText, deliverBinary, failReceive, failSends and close
 * settle these. Every handler is posted to the completion executor, never called inline.
 */
#include "quillaro/app/InMemoryWebSocketClient.hpp"

#include <boost/asio/post.hpp>

namespace quillaro::app {

std::shared_ptr<WebSocketConnection> InMemoryWebSocketClient::makeConnection(
    std::string_view url, boost::asio::any_io_executor completionExecutor) {
    // Every connection of one client shares its handshake setting: with acceptAtOnce, connect
    // succeeds by itself; otherwise it waits for acceptHandshake or refuseHandshake.
    auto connection = std::make_shared<InMemoryWebSocketConnection>(
        std::string(url), std::move(completionExecutor), handshake_ == Handshake::acceptAtOnce);
    std::lock_guard lock(mutex_);
    connections_.push_back(connection);
    return connection;
}

std::vector<std::shared_ptr<InMemoryWebSocketConnection>> InMemoryWebSocketClient::connections()
    const {
    std::lock_guard lock(mutex_);
    // A copy, so the caller can look through it without holding the lock.
    return connections_;
}

std::shared_ptr<InMemoryWebSocketConnection> InMemoryWebSocketClient::lastConnection() const {
    std::lock_guard lock(mutex_);
    return connections_.empty() ? nullptr : connections_.back();
}

InMemoryWebSocketConnection::InMemoryWebSocketConnection(
    std::string url, boost::asio::any_io_executor completionExecutor, bool acceptHandshakeAtOnce)
    : url_(std::move(url)),
      completionExecutor_(std::move(completionExecutor)),
      acceptHandshakeAtOnce_(acceptHandshakeAtOnce) {}

void InMemoryWebSocketConnection::connect(ConnectHandler handler) {
    std::lock_guard lock(mutex_);
    connectCalled_ = true;
    // A connection that is already closed fails its connect instead of waiting.
    if (closeCode_) {
        boost::asio::post(completionExecutor_, [handler = std::move(handler)] {
            handler(WebSocketFailure{"Operation canceled"});
        });
    } else if (acceptHandshakeAtOnce_) {
        boost::asio::post(completionExecutor_,
                          [handler = std::move(handler)] { handler(std::nullopt); });
    } else {
        pendingConnect_ = std::move(handler);
    }
}

void InMemoryWebSocketConnection::acceptHandshake() {
    std::lock_guard lock(mutex_);
    // Does nothing when no connect is waiting, so it has no effect after a handshake accepted at
    // once, after a close, or on a second call.
    if (!pendingConnect_) return;
    boost::asio::post(completionExecutor_,
                      [handler = std::move(pendingConnect_)] { handler(std::nullopt); });
    // A moved-from std::function has an unspecified value, so it is emptied explicitly for
    // handshakePending to report false.
    pendingConnect_ = nullptr;
}

void InMemoryWebSocketConnection::refuseHandshake(std::string description) {
    std::lock_guard lock(mutex_);
    if (!pendingConnect_) return;
    boost::asio::post(completionExecutor_,
                      [handler = std::move(pendingConnect_), description = std::move(description)] {
                          handler(WebSocketFailure{description});
                      });
    pendingConnect_ = nullptr;
}

void InMemoryWebSocketConnection::receive(ReceiveHandler handler) {
    std::lock_guard lock(mutex_);
    pendingReceives_.push_back(std::move(handler));
    // The high-water mark counts the new handler before any queued message is matched to it: two
    // receive calls on an empty queue give 2, and one met at once by a queued message gives 1.
    mostOutstandingReceives_ =
        std::max(mostOutstandingReceives_, static_cast<int>(pendingReceives_.size()));
    if (!queued_.empty()) {
        Incoming incoming = std::move(queued_.front());
        queued_.pop_front();
        deliverLocked(std::move(incoming));
    }
}

void InMemoryWebSocketConnection::deliverLocked(Incoming incoming) {
    // Messages that no receive has asked for wait in order; otherwise the oldest receive gets this
    // one. Handlers are posted, so they run after the mutex is released and outside the caller's
    // stack.
    if (pendingReceives_.empty()) {
        queued_.push_back(std::move(incoming));
        return;
    }
    ReceiveHandler handler = std::move(pendingReceives_.front());
    pendingReceives_.pop_front();
    boost::asio::post(completionExecutor_,
                      [handler = std::move(handler), incoming = std::move(incoming)] {
                          handler(incoming.failure, incoming.message);
                      });
}

void InMemoryWebSocketConnection::deliverText(std::string text) {
    std::lock_guard lock(mutex_);
    deliverLocked({std::nullopt, {WebSocketMessage::Kind::text, std::move(text)}});
}

void InMemoryWebSocketConnection::deliverBinary(std::string bytes) {
    std::lock_guard lock(mutex_);
    deliverLocked({std::nullopt, {WebSocketMessage::Kind::binary, std::move(bytes)}});
}

void InMemoryWebSocketConnection::failReceive(std::string description) {
    std::lock_guard lock(mutex_);
    // A failure goes through the same queue as messages, so it reaches the receive whose turn it
    // is.
    deliverLocked({WebSocketFailure{std::move(description)}, {}});
}

void InMemoryWebSocketConnection::sendText(std::string text, SendHandler handler) {
    std::lock_guard lock(mutex_);
    std::optional<WebSocketFailure> failure;
    // A close takes precedence over failSends; the text is recorded only when the send succeeds,
    // and the handler is posted either way.
    if (closeCode_) {
        failure = WebSocketFailure{"Operation canceled"};
    } else if (sendFailure_) {
        failure = WebSocketFailure{*sendFailure_};
    } else {
        sent_.push_back(std::move(text));
    }
    boost::asio::post(completionExecutor_,
                      [handler = std::move(handler), failure] { handler(failure); });
}

void InMemoryWebSocketConnection::failSends(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    // nullopt makes later sends succeed again.
    sendFailure_ = std::move(description);
}

void InMemoryWebSocketConnection::close(std::uint16_t code) {
    std::lock_guard lock(mutex_);
    // Only the first close counts; its code is the one closeCode reports.
    if (closeCode_) return;
    closeCode_ = code;
    // Like a real socket, operations still pending complete with a failure after a close.
    if (pendingConnect_) {
        boost::asio::post(completionExecutor_, [handler = std::move(pendingConnect_)] {
            handler(WebSocketFailure{"Operation canceled"});
        });
        pendingConnect_ = nullptr;
    }
    // Messages not yet received are dropped, and then each waiting receive fails; the loop ends
    // because deliverLocked takes one handler per call while any are waiting.
    queued_.clear();
    while (!pendingReceives_.empty()) {
        deliverLocked({WebSocketFailure{"Operation canceled"}, {}});
    }
}

bool InMemoryWebSocketConnection::connectCalled() const {
    std::lock_guard lock(mutex_);
    return connectCalled_;
}

bool InMemoryWebSocketConnection::handshakePending() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(pendingConnect_);
}

std::vector<std::string> InMemoryWebSocketConnection::sentTexts() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

int InMemoryWebSocketConnection::outstandingReceives() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(pendingReceives_.size());
}

int InMemoryWebSocketConnection::mostOutstandingReceives() const {
    std::lock_guard lock(mutex_);
    return mostOutstandingReceives_;
}

std::optional<std::uint16_t> InMemoryWebSocketConnection::closeCode() const {
    std::lock_guard lock(mutex_);
    return closeCode_;
}

}  // namespace quillaro::app
