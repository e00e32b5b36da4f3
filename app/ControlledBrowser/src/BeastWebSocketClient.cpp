/*
 * Implements the WebSocket client on Boost.Beast over plain TCP, for "ws" URLs only. The client
 * either runs its own io_context on a thread of its own or uses an executor it is given. Each
 * connection gets a strand on that executor, and every public call posts onto it, so the
 * connection's state is touched only there. A connection resolves, connects and handshakes, then
 * reads one message per receive and writes queued text messages one at a time. Every result is
 * posted to the caller's completion executor and never run inline.
 */
#include "quillaro/app/BeastWebSocketClient.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "quillaro/app/AsciiText.hpp"
#include "quillaro/app/UrlComponents.hpp"

namespace quillaro::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// One connection. All of its state lives on `strand_` (on the client's I/O thread); the public
// methods only post there. Pending operations keep it alive through shared pointers.
class BeastWebSocketConnection : public WebSocketConnection,
                                 public std::enable_shared_from_this<BeastWebSocketConnection> {
  public:
    // The resolver and the stream are bound to the strand, so their completions run there too;
    // nothing starts until connect.
    BeastWebSocketConnection(const asio::any_io_executor& io, std::string url,
                             asio::any_io_executor completionExecutor,
                             std::chrono::steady_clock::duration handshakeTimeout,
                             std::size_t maxMessageSize)
        : strand_(asio::make_strand(io)),
          resolver_(strand_),
          stream_(strand_),
          url_(std::move(url)),
          completionExecutor_(std::move(completionExecutor)),
          handshakeTimeout_(handshakeTimeout),
          maxMessageSize_(maxMessageSize) {}

    // Each public method captures a shared pointer to the connection, so it lives at least until
    // the posted work has run, even if the caller drops it.
    void connect(ConnectHandler handler) override {
        asio::post(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
            self->startConnect(std::move(handler));
        });
    }

    void receive(ReceiveHandler handler) override {
        asio::post(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
            self->startReceive(std::move(handler));
        });
    }

    void sendText(std::string text, SendHandler handler) override {
        asio::post(strand_, [self = shared_from_this(), text = std::move(text),
                             handler = std::move(handler)]() mutable {
            self->queueWrite(std::move(text), std::move(handler));
        });
    }

    void close(std::uint16_t code) override {
        asio::post(strand_, [self = shared_from_this(), code] { self->startClose(code); });
    }

  private:
    // Posts the handler with copies of its arguments to the completion executor, so a handler
    // never runs inside the call that started it or on the I/O thread.
    template <typename Handler, typename... Arguments>
    void complete(Handler handler, Arguments... arguments) {
        asio::post(completionExecutor_,
                   [handler = std::move(handler), arguments...] { handler(arguments...); });
    }

    // A Beast error becomes a failure carrying the error's message; no error gives no failure.
    static std::optional<WebSocketFailure> failureFor(const beast::error_code& error) {
        if (!error) return std::nullopt;
        return WebSocketFailure{error.message()};
    }

    // A close that came first fails the connect at once, without any I/O.
    void startConnect(ConnectHandler handler) {
        if (closed_) {
            complete(std::move(handler),
                     std::optional<WebSocketFailure>(WebSocketFailure{"Connection was closed."}));
            return;
        }
        const std::optional<UrlComponents> components = parseUrlComponents(url_);
        // Only a ws URL with a non-empty host is accepted; wss and every other scheme fail here.
        if (!components || lowercaseASCII(components->scheme) != "ws" || !components->host ||
            components->host->empty()) {
            complete(std::move(handler), std::optional<WebSocketFailure>(WebSocketFailure{
                                             "Unsupported WebSocket URL: " + url_}));
            return;
        }
        host_ = *components->host;
        port_ = components->port && !components->port->empty() ? *components->port : "80";
        target_ = components->pathAndQuery.empty() ? "/" : components->pathAndQuery;
        // Kept in a member rather than captured, so finishConnect can report it exactly once,
        // whichever step fails.
        connectHandler_ = std::move(handler);

        // The deadline starts now, so time spent resolving counts against it, and it bounds the
        // TCP connect; the handshake gets its own limit in startHandshake.
        beast::get_lowest_layer(stream_).expires_after(handshakeTimeout_);
        resolver_.async_resolve(
            host_, port_,
            [self = shared_from_this()](beast::error_code error,
                                        tcp::resolver::results_type results) {
                if (error) return self->finishConnect(error);
                beast::get_lowest_layer(self->stream_)
                    .async_connect(results, [self](beast::error_code error, const tcp::endpoint&) {
                        if (error) return self->finishConnect(error);
                        self->startHandshake();
                    });
            });
    }

    void startHandshake() {
        // A close that arrived during resolve or connect ends the connect as aborted instead of
        // starting the handshake.
        if (closed_) return finishConnect(asio::error::operation_aborted);
        // The websocket stream keeps its own time-outs from here on; the raw timer is cleared.
        beast::get_lowest_layer(stream_).expires_never();
        // DevTools traffic is many small request-and-answer messages: never hold one back.
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().set_option(tcp::no_delay(true), ignored);
        websocket::stream_base::timeout timeouts =
            websocket::stream_base::timeout::suggested(beast::role_type::client);
        timeouts.handshake_timeout = handshakeTimeout_;
        stream_.set_option(timeouts);
        // The size limit is applied per message by `readPart`, which skips an oversize message
        // instead of failing the stream as Beast's own limit would.
        stream_.read_message_max(0);
        // An IPv6 host (it holds a ':') goes in brackets: host ::1 and port 9222 give
        // "[::1]:9222".
        const std::string hostHeader =
            (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + port_;
        stream_.async_handshake(
            hostHeader, target_,
            [self = shared_from_this()](beast::error_code error) { self->finishConnect(error); });
    }

    // Every connect path ends here. A close during the handshake turns success into an abort; on
    // success, writes queued before the connection opened are started.
    void finishConnect(beast::error_code error) {
        if (!error && closed_) error = asio::error::operation_aborted;
        if (!error) open_ = true;
        if (connectHandler_) complete(std::move(connectHandler_), failureFor(error));
        connectHandler_ = nullptr;
        if (open_) startWrite();
    }

    // Each receive starts from an empty buffer and a cleared oversize flag, so nothing of an
    // earlier message carries over.
    void startReceive(ReceiveHandler handler) {
        if (!open_ || closed_) {
            complete(std::move(handler),
                     std::optional<WebSocketFailure>(WebSocketFailure{"Connection is not open."}),
                     WebSocketMessage{});
            return;
        }
        receiveHandler_ = std::move(handler);
        readBuffer_.consume(readBuffer_.size());
        skippingOversize_ = false;
        readPart();
    }

    // Reads the current message piece by piece; once it has grown past the limit its bytes are
    // dropped as they arrive until the message ends.
    void readPart() {
        // At most 1 MiB is read per step, so an oversize message is dropped piece by piece and the
        // buffer stays near the limit plus one part.
        constexpr std::size_t kPart = 1 << 20;
        stream_.async_read_some(
            readBuffer_, kPart, [self = shared_from_this()](beast::error_code error, std::size_t) {
                // A read error, a close or time-out among them, fails the pending receive with an
                // empty message.
                if (error) {
                    self->readBuffer_.consume(self->readBuffer_.size());
                    self->complete(std::move(self->receiveHandler_), failureFor(error),
                                   WebSocketMessage{});
                    return;
                }
                // Once past the limit the flag stays set and every later piece is discarded: with
                // a 4 MiB limit, a 10 MiB message is reported with `oversize` set and empty data.
                if (self->skippingOversize_ || self->readBuffer_.size() > self->maxMessageSize_) {
                    self->skippingOversize_ = true;
                    self->readBuffer_.consume(self->readBuffer_.size());
                }
                // Pieces of one message keep coming through async_read_some until Beast marks the
                // message done.
                if (!self->stream_.is_message_done()) return self->readPart();
                WebSocketMessage message;
                message.kind = self->stream_.got_text() ? WebSocketMessage::Kind::text
                                                        : WebSocketMessage::Kind::binary;
                message.oversize = self->skippingOversize_;
                if (!message.oversize)
                    message.data = beast::buffers_to_string(self->readBuffer_.data());
                self->readBuffer_.consume(self->readBuffer_.size());
                self->complete(std::move(self->receiveHandler_), std::optional<WebSocketFailure>(),
                               std::move(message));
            });
    }

    // Writes queued before the connection opens wait in the queue; finishConnect starts them.
    void queueWrite(std::string text, SendHandler handler) {
        if (closed_) {
            complete(std::move(handler),
                     std::optional<WebSocketFailure>(WebSocketFailure{"Connection was closed."}));
            return;
        }
        writes_.push_back({std::move(text), std::move(handler)});
        startWrite();
    }

    void startWrite() {
        // At most one async_write is in flight on the stream, so the queue is sent one message at
        // a time, in call order.
        if (!open_ || closed_ || writing_ || writes_.empty()) return;
        writing_ = true;
        stream_.text(true);
        stream_.async_write(asio::buffer(writes_.front().text),
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                                self->writing_ = false;
                                // The front entry is the message just written; it is removed only
                                // now because its text had to stay alive during the write.
                                PendingWrite done = std::move(self->writes_.front());
                                self->writes_.pop_front();
                                self->complete(std::move(done.handler), failureFor(error));
                                // The next message starts only after the previous one's handler
                                // has been posted, which keeps the completions in order.
                                self->startWrite();
                            });
    }

    // closed_ makes repeated calls do nothing. Every queued write except the one in flight fails
    // now; the one in flight completes with whatever result the close gives it.
    void startClose(std::uint16_t code) {
        if (closed_) return;
        closed_ = true;
        for (PendingWrite& pending : writes_) {
            if (&pending == &writes_.front() && writing_) continue;  // completes on its own
            complete(std::move(pending.handler),
                     std::optional<WebSocketFailure>(WebSocketFailure{"Connection was closed."}));
        }
        if (writing_) {
            writes_.erase(writes_.begin() + 1, writes_.end());
        } else {
            writes_.clear();
        }
        // Before the handshake has finished, cancelling the resolver and closing the socket makes
        // the pending connect step fail, and finishConnect reports it.
        if (!open_) {
            // Abandon a connect in progress: its handler reports the cancellation.
            resolver_.cancel();
            beast::error_code ignored;
            beast::get_lowest_layer(stream_).socket().close(ignored);
            return;
        }
        // With the connection open, a close frame with `code` and no reason is sent; the socket is
        // then closed whatever the result, which also ends any pending read.
        stream_.async_close(websocket::close_reason(code),
                            [self = shared_from_this()](beast::error_code) {
                                beast::error_code ignored;
                                beast::get_lowest_layer(self->stream_).socket().close(ignored);
                            });
    }

    // A queued message and the handler that reports its write.
    struct PendingWrite {
        std::string text;
        SendHandler handler;
    };

    asio::strand<asio::any_io_executor> strand_;
    tcp::resolver resolver_;
    websocket::stream<beast::tcp_stream> stream_;
    const std::string url_;
    const asio::any_io_executor completionExecutor_;
    const std::chrono::steady_clock::duration handshakeTimeout_;

    std::string host_;
    std::string port_;
    std::string target_;
    const std::size_t maxMessageSize_;
    ConnectHandler connectHandler_;
    ReceiveHandler receiveHandler_;
    beast::flat_buffer readBuffer_;
    // Set once the current message exceeds maxMessageSize_; cleared at each receive.
    bool skippingOversize_ = false;
    std::deque<PendingWrite> writes_;
    // True while an async_write is in flight; the front of writes_ is then that message.
    bool writing_ = false;
    // open_ becomes true only after a successful handshake and closed_ once close runs; neither is
    // ever reset.
    bool open_ = false;
    bool closed_ = false;
};

}  // namespace

// Runs its own io_context on a thread of its own; the work guard keeps run() from returning while
// no operation is pending.
BeastWebSocketClient::BeastWebSocketClient(std::chrono::steady_clock::duration handshakeTimeout,
                                           std::size_t maxMessageSize)
    : handshakeTimeout_(handshakeTimeout),
      maxMessageSize_(maxMessageSize),
      ownContext_(std::make_unique<asio::io_context>()),
      work_(asio::make_work_guard(*ownContext_)),
      ioExecutor_(ownContext_->get_executor()),
      thread_([context = ownContext_.get()] { context->run(); }) {}

// Uses an executor that something else runs; no thread is started, so the destructor has nothing
// to stop.
BeastWebSocketClient::BeastWebSocketClient(boost::asio::any_io_executor ioExecutor,
                                           std::chrono::steady_clock::duration handshakeTimeout,
                                           std::size_t maxMessageSize)
    : handshakeTimeout_(handshakeTimeout),
      maxMessageSize_(maxMessageSize),
      ioExecutor_(std::move(ioExecutor)) {}

// Dropping the work guard and stopping the context makes run() return, then the thread is joined;
// handlers still queued there may never run.
BeastWebSocketClient::~BeastWebSocketClient() {
    if (!ownContext_) return;
    work_.reset();
    ownContext_->stop();
    thread_.join();
}

// Only creates the connection object; no network work begins until connect.
std::shared_ptr<WebSocketConnection> BeastWebSocketClient::makeConnection(
    std::string_view url, boost::asio::any_io_executor completionExecutor) {
    return std::make_shared<BeastWebSocketConnection>(ioExecutor_, std::string(url),
                                                      std::move(completionExecutor),
                                                      handshakeTimeout_, maxMessageSize_);
}

}  // namespace quillaro::app
