#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "quillaro/app/WebSocketConnection.hpp"

namespace quillaro::app {

// A descriptor that is closed when the object goes (-1: none). Move-only.
class OwnedDescriptor {
  public:
    OwnedDescriptor() = default;
    explicit OwnedDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~OwnedDescriptor();
    OwnedDescriptor(OwnedDescriptor&& other) noexcept : descriptor_(other.release()) {}
    OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept;
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;

    int get() const { return descriptor_; }
    int release() {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }

  private:
    int descriptor_ = -1;
};

// Chrome's DevTools pipe transport, as the controller meets it: Chrome started with
// "--remote-debugging-pipe" reads commands from its descriptor 3 and writes answers and events to
// its descriptor 4, each message a JSON text ended by a NUL byte. No other program can reach it,
// and Chrome ends soon after the controller's ends of the pipes close.
struct DevToolsPipe {
    // Chrome's descriptor 3 is made from `chromeReads` and its 4 from `chromeWrites`. Both are
    // close-on-exec here, so no other child gets them; the caller closes them once Chrome is
    // launched (dropping them does). -1 in a test double.
    OwnedDescriptor chromeReads;
    OwnedDescriptor chromeWrites;
    // The controller's side, through the same connection interface as a WebSocket. Its
    // `connect` succeeds once Chrome has answered a first command over the pipe, and fails with
    // "Controlled Chrome did not expose DevTools." when Chrome closes its end (it exited) or
    // gives no answer within the time limit. Messages are the texts between the NUL bytes.
    std::shared_ptr<WebSocketConnection> connection;
};

// Makes DevTools pipes. Thread-safe.
class DevToolsPipeFactory {
  public:
    static constexpr const char* kChromeArgument = "--remote-debugging-pipe";
    static constexpr int kChromeReadsDescriptor = 3;
    static constexpr int kChromeWritesDescriptor = 4;

    virtual ~DevToolsPipeFactory() = default;

    // A new pair of pipes whose connection's completions run on `completionExecutor` and whose
    // first answer must come within `answerLimit`; none when the system has no descriptors left
    // (`error` then holds the reason).
    virtual std::optional<DevToolsPipe> makePipe(boost::asio::any_io_executor completionExecutor,
                                                 std::chrono::milliseconds answerLimit,
                                                 std::string& error) = 0;
};

}  // namespace quillaro::app
