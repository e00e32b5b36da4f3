#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "quillaro/app/DevToolsPipeFactory.hpp"
#include "quillaro/app/WebSocketConnection.hpp"

namespace quillaro::app {

// The controller's end of Chrome's DevTools pipes (see `DevToolsPipe`): it writes commands, each
// ended by a NUL byte, to the pipe Chrome reads, and splits what Chrome writes at NUL bytes into
// messages (text messages; one larger than `maxMessageSize` is skipped whole and reported as
// oversize). `connect` sends "Browser.getVersion" with id 0 (the controller's own ids start at
// 1) and succeeds on its answer, which is not passed on; messages sent before that go out after
// it. A peer that closes its end, or does not answer within `answerLimit`, fails the connect with
// "Controlled Chrome did not expose DevTools."; a close after that fails the outstanding and every
// later receive (messages already read are delivered first).
//
// The descriptor work runs on `ioExecutor` (a thread that has SIGPIPE blocked, so a write to a
// Chrome that has gone fails instead of ending the program); every completion is posted to
// `completionExecutor`. The object keeps itself alive while an operation is under way; `close`
// (or the peer's end) ends them all. Thread-safe.
class DevToolsPipeConnection : public WebSocketConnection,
                               public std::enable_shared_from_this<DevToolsPipeConnection> {
  public:
    static constexpr std::size_t kDefaultMaxMessageSize = std::size_t{1} << 30;
    static constexpr const char* kNoAnswerText = "Controlled Chrome did not expose DevTools.";

    // Takes over `fromChrome` (read) and `toChrome` (write), the controller's ends.
    DevToolsPipeConnection(boost::asio::any_io_executor ioExecutor,
                           boost::asio::any_io_executor completionExecutor,
                           OwnedDescriptor fromChrome, OwnedDescriptor toChrome,
                           std::chrono::milliseconds answerLimit,
                           std::size_t maxMessageSize = kDefaultMaxMessageSize);
    ~DevToolsPipeConnection() override;

    void connect(ConnectHandler handler) override;
    void receive(ReceiveHandler handler) override;
    void sendText(std::string text, SendHandler handler) override;
    void close(std::uint16_t code) override;

  private:
    enum class State { fresh, awaitingAnswer, open, closed };
    struct Outgoing {
        std::string bytes;  // with its NUL
        SendHandler handler;
    };
    struct Incoming {
        std::optional<WebSocketFailure> failure;
        WebSocketMessage message;
    };

    // All on `strand_`.
    void startConnect(ConnectHandler handler);
    void readMore();
    void handleRead(const boost::system::error_code& error, std::size_t size);
    void handleMessage(std::string text, bool oversize);
    void peerEnded(const std::string& description);
    void finishConnect(std::optional<WebSocketFailure> failure);
    void deliver(Incoming incoming);
    void writeNext();
    void closeNow();

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    const boost::asio::any_io_executor completionExecutor_;
    boost::asio::posix::stream_descriptor input_;
    boost::asio::posix::stream_descriptor output_;
    boost::asio::steady_timer answerTimer_;
    const std::chrono::milliseconds answerLimit_;
    const std::size_t maxMessageSize_;

    State state_ = State::fresh;
    ConnectHandler connectHandler_;
    std::deque<ReceiveHandler> receives_;
    std::deque<Incoming> received_;
    std::optional<std::string> endedWith_;  // the peer's end: the failure description
    std::deque<Outgoing> outgoing_;
    bool writing_ = false;
    std::optional<std::string> writeFailure_;
    std::array<char, 64 * 1024> chunk_{};
    std::string partial_;
    bool skipping_ = false;  // inside a message larger than the limit
};

}  // namespace quillaro::app
