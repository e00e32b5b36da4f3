/*
 * Speaks Chrome's DevTools protocol over a pair of pipe descriptors, where each message is text
 * ended by a NUL byte. It offers a WebSocket-like interface: connect, receive, sendText and close.
 * The public methods only post work to a strand, which touches all state, and every user handler
 * is posted to completionExecutor_. connect writes a Browser.getVersion probe with id 0 and
 * reports success when the reply arrives before the answer limit. Reads are split at NUL bytes
 * into messages. Each message is queued until a receive handler is waiting, and writes go out
 * strictly one at a time.
 */
#include "quillaro/app/DevToolsPipeConnection.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

namespace quillaro::app {
namespace {

// The probe uses id 0, and its reply is recognised by isProbeAnswer.
constexpr const char* kAnswerProbe = R"({"id":0,"method":"Browser.getVersion","params":{}})";

// An event carries "method", so only a reply can match. A reply holding an error rather than a
// result also counts, since only the id and the absence of "method" are checked.
bool isProbeAnswer(const std::string& text) {
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    const auto id = parsed.find("id");
    return !parsed.contains("method") && id != parsed.end() && id->is_number_integer() &&
           id->get<std::int64_t>() == 0;
}

// A write to a pipe whose reader has gone raises SIGPIPE on this thread, where it is blocked:
// take it back, so that it never stays pending.
void discardPendingSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec none{0, 0};
    // The zero timeout makes this a poll. It returns -1 once no SIGPIPE is pending, which ends the
    // loop.
    while (::sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
    }
}

}  // namespace

OwnedDescriptor::~OwnedDescriptor() {
    // A negative descriptor means none is owned.
    if (descriptor_ >= 0) ::close(descriptor_);
}

OwnedDescriptor& OwnedDescriptor::operator=(OwnedDescriptor&& other) noexcept {
    // Without this check, a self-move would close the descriptor it keeps.
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = other.release();
    }
    return *this;
}

// The stream descriptors take ownership of the released descriptors. Reads, writes and the timer
// all complete on the same strand.
DevToolsPipeConnection::DevToolsPipeConnection(boost::asio::any_io_executor ioExecutor,
                                               boost::asio::any_io_executor completionExecutor,
                                               OwnedDescriptor fromChrome, OwnedDescriptor toChrome,
                                               std::chrono::milliseconds answerLimit,
                                               std::size_t maxMessageSize)
    : strand_(boost::asio::make_strand(ioExecutor)),
      completionExecutor_(std::move(completionExecutor)),
      input_(strand_, fromChrome.release()),
      output_(strand_, toChrome.release()),
      answerTimer_(strand_),
      answerLimit_(answerLimit),
      maxMessageSize_(maxMessageSize) {}

DevToolsPipeConnection::~DevToolsPipeConnection() = default;

void DevToolsPipeConnection::connect(ConnectHandler handler) {
    // shared_from_this keeps the object alive until the posted work runs, so it must be owned by a
    // shared_ptr.
    boost::asio::post(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
        self->startConnect(std::move(handler));
    });
}

// Each call is answered by exactly one message or failure. Queued messages are handed out before
// the end of the stream is reported. An EOF ending is reported with empty text.
void DevToolsPipeConnection::receive(ReceiveHandler handler) {
    boost::asio::post(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
        self->receives_.push_back(std::move(handler));
        if (!self->received_.empty()) {
            Incoming next = std::move(self->received_.front());
            self->received_.pop_front();
            self->deliver(std::move(next));
        } else if (self->state_ == State::closed || self->endedWith_) {
            self->deliver(Incoming{WebSocketFailure{self->endedWith_.value_or("")}, {}});
        }
    });
}

void DevToolsPipeConnection::sendText(std::string text, SendHandler handler) {
    boost::asio::post(strand_, [self = shared_from_this(), text = std::move(text),
                                handler = std::move(handler)]() mutable {
        // After a failed write, every later send fails at once with that write's error text.
        if (self->state_ == State::closed || self->writeFailure_) {
            const std::string reason = self->writeFailure_.value_or("The connection is closed.");
            boost::asio::post(self->completionExecutor_, [handler = std::move(handler), reason] {
                if (handler) handler(WebSocketFailure{reason});
            });
            return;
        }
        // The NUL byte frames the message on the pipe.
        text.push_back('\0');
        self->outgoing_.push_back(Outgoing{std::move(text), std::move(handler)});
        self->writeNext();
    });
}

// The close code is ignored.
void DevToolsPipeConnection::close(std::uint16_t) {
    boost::asio::post(strand_, [self = shared_from_this()] { self->closeNow(); });
}

// ---- On the strand ----

void DevToolsPipeConnection::startConnect(ConnectHandler handler) {
    // connect succeeds only once. Any later call fails.
    if (state_ != State::fresh) {
        boost::asio::post(completionExecutor_, [handler = std::move(handler)] {
            if (handler) handler(WebSocketFailure{"The connection was already opened."});
        });
        return;
    }
    state_ = State::awaitingAnswer;
    connectHandler_ = std::move(handler);
    // The probe has no send handler. Its reply is awaited by handleMessage instead.
    outgoing_.push_front(Outgoing{std::string(kAnswerProbe) + '\0', nullptr});
    writeNext();
    answerTimer_.expires_after(answerLimit_);
    answerTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        // A cancelled timer reports an error and returns here. So does one that fires after the
        // answer already came.
        if (error || self->state_ != State::awaitingAnswer) return;
        self->finishConnect(WebSocketFailure{kNoAnswerText});
        self->closeNow();
    });
    // Reading starts at once so the probe's reply can be seen.
    readMore();
}

void DevToolsPipeConnection::readMore() {
    if (state_ == State::closed || endedWith_) return;
    input_.async_read_some(
        boost::asio::buffer(chunk_),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t size) {
            self->handleRead(error, size);
        });
}

void DevToolsPipeConnection::handleRead(const boost::system::error_code& error, std::size_t size) {
    if (state_ == State::closed) return;
    // Bytes are handled before any error, so messages in the final chunk come before the end is
    // reported.
    std::string_view data(chunk_.data(), size);
    while (!data.empty()) {
        // Each NUL ends one message, and bytes after the last NUL stay in partial_. For example,
        // the chunk "ab\0c" delivers "ab" and leaves "c".
        const std::size_t end = data.find('\0');
        const std::string_view piece = data.substr(0, end);
        if (!skipping_) {
            // Once a message would exceed maxMessageSize_, its text is dropped and the rest is
            // skipped up to the next NUL. With a limit of 10, holding 8 and adding 5 gives 13,
            // which trips it. The message is then delivered flagged oversize with no data.
            if (partial_.size() + piece.size() > maxMessageSize_) {
                skipping_ = true;
                partial_.clear();
            } else {
                partial_.append(piece);
            }
        }
        if (end == std::string_view::npos) break;
        data.remove_prefix(end + 1);
        const bool oversize = skipping_;
        skipping_ = false;
        handleMessage(std::exchange(partial_, std::string()), oversize);
        if (state_ == State::closed) return;
    }
    if (error) {
        // EOF is reported with an empty description, and other errors with their message.
        peerEnded(error == boost::asio::error::eof ? "" : error.message());
        return;
    }
    readMore();
}

void DevToolsPipeConnection::handleMessage(std::string text, bool oversize) {
    // Messages other than the probe reply pass through as ordinary messages, even while waiting
    // for the answer.
    if (state_ == State::awaitingAnswer && !oversize && isProbeAnswer(text)) {
        state_ = State::open;
        answerTimer_.cancel();
        finishConnect(std::nullopt);
        return;
    }
    WebSocketMessage message;
    message.kind = WebSocketMessage::Kind::text;
    message.oversize = oversize;
    if (!oversize) message.data = std::move(text);
    if (!receives_.empty()) {
        deliver(Incoming{std::nullopt, std::move(message)});
    } else {
        received_.push_back(Incoming{std::nullopt, std::move(message)});
    }
}

// The descriptors stay open after the peer ends. Later receive calls learn of the end from
// endedWith_.
void DevToolsPipeConnection::peerEnded(const std::string& description) {
    endedWith_ = description;
    // An end before the probe reply counts as no answer.
    if (state_ == State::awaitingAnswer) {
        answerTimer_.cancel();
        finishConnect(WebSocketFailure{kNoAnswerText});
        closeNow();
        return;
    }
    // With messages still queued, the end is reported only after they have been taken.
    if (received_.empty() && !receives_.empty()) {
        deliver(Incoming{WebSocketFailure{description}, {}});
    }
}

void DevToolsPipeConnection::finishConnect(std::optional<WebSocketFailure> failure) {
    // Emptying connectHandler_ ensures the handler runs at most once. The timer, the probe reply,
    // the peer's end and closeNow may all reach this method.
    ConnectHandler handler = std::move(connectHandler_);
    connectHandler_ = nullptr;
    if (!handler) return;
    boost::asio::post(completionExecutor_, [handler = std::move(handler),
                                            failure = std::move(failure)] { handler(failure); });
}

void DevToolsPipeConnection::deliver(Incoming incoming) {
    // The oldest waiting handler gets the message, and it runs on completionExecutor_, not on the
    // strand.
    if (receives_.empty()) return;
    ReceiveHandler handler = std::move(receives_.front());
    receives_.pop_front();
    boost::asio::post(completionExecutor_,
                      [handler = std::move(handler), incoming = std::move(incoming)]() mutable {
                          if (handler) handler(incoming.failure, std::move(incoming.message));
                      });
}

void DevToolsPipeConnection::writeNext() {
    // The front element's bytes are the write buffer, so it stays queued until its write
    // completes.
    if (writing_ || outgoing_.empty() || state_ == State::closed) return;
    writing_ = true;
    boost::asio::async_write(
        output_, boost::asio::buffer(outgoing_.front().bytes),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
            self->writing_ = false;
            if (self->outgoing_.empty()) return;  // closed meanwhile
            Outgoing sent = std::move(self->outgoing_.front());
            self->outgoing_.pop_front();
            std::optional<WebSocketFailure> failure;
            if (error) {
                // The broken pipe also raised SIGPIPE, which is consumed here.
                if (error == boost::asio::error::broken_pipe) discardPendingSigpipe();
                self->writeFailure_ = error.message();
                failure = WebSocketFailure{error.message()};
            }
            if (sent.handler) {
                boost::asio::post(self->completionExecutor_, [handler = std::move(sent.handler),
                                                              failure] { handler(failure); });
            }
            if (error) {
                // Everything still queued fails the same way.
                while (!self->outgoing_.empty()) {
                    Outgoing dropped = std::move(self->outgoing_.front());
                    self->outgoing_.pop_front();
                    if (dropped.handler) {
                        boost::asio::post(
                            self->completionExecutor_,
                            [handler = std::move(dropped.handler), failure] { handler(failure); });
                    }
                }
                // After a write error nothing more is written, and later sends fail through
                // writeFailure_.
                return;
            }
            self->writeNext();
        });
}

void DevToolsPipeConnection::closeNow() {
    // Calling this again does nothing.
    if (state_ == State::closed) return;
    const bool wasAwaiting = state_ == State::awaitingAnswer;
    // Setting the state first makes reads completing from the closed descriptors, and the
    // cancelled timer, return without acting.
    state_ = State::closed;
    answerTimer_.cancel();
    boost::system::error_code ignored;
    input_.close(ignored);
    output_.close(ignored);
    if (wasAwaiting) finishConnect(WebSocketFailure{"The connection was closed."});
    // Every waiting receive gets a failure. Messages still queued in received_ are discarded
    // below.
    while (!receives_.empty())
        deliver(Incoming{WebSocketFailure{"The connection was closed."}, {}});
    const WebSocketFailure closed{"The connection was closed."};
    for (Outgoing& dropped : outgoing_) {
        if (dropped.handler) {
            boost::asio::post(completionExecutor_,
                              [handler = std::move(dropped.handler), closed] { handler(closed); });
        }
    }
    outgoing_.clear();
    received_.clear();
}

}  // namespace quillaro::app
