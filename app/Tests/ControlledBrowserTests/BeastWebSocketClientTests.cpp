/*
 * Checks BeastWebSocketClient against EchoServer, a one-client WebSocket server on its own thread
 * that answers each message twice and reports the close code it received. The fixture runs an
 * io_context on a separate thread, kept alive by a work guard, and hands connections a strand on
 * which every completion is expected to run. exchangeMessages holds the full sequence of connect,
 * ordered sends, paired receipts, close and a late send, and is run once with the client's own
 * thread and once with socket work on the fixture's context. Further tests cover oversize
 * messages, declined, refused and unsupported connects, a connect cut short by close, and the
 * controller's phase after a declined handshake.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "quillaro/app/BeastWebSocketClient.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"
#include "quillaro/app/testing/LocalHttpServer.hpp"

namespace quillaro::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A WebSocket server for one client on 127.0.0.1: it answers every text message "echo:<text>"
// and then the same bytes as a binary message, and records the close code it receives.
class EchoServer {
  public:
    // Port 0 lets the system choose a free port; port_ reads it from acceptor_, so acceptor_ must
    // be declared before port_.
    EchoServer()
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          port_(acceptor_.local_endpoint().port()) {
        // The thread starts in the constructor body, after every member is initialized.
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoServer() {
        // A blocking accept is not woken by closing the acceptor from here: when no client came
        // (a test that failed early), one connection that hangs up at once ends it.
        if (!accepted_) {
            asio::io_context scratch;
            tcp::socket poke(scratch);
            beast::error_code ignored;
            // The connect's outcome is ignored; its only job is to complete the blocking accept so
            // serve() can return and join() does not hang.
            poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
        }
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::future<std::uint16_t> closeCode() { return closeCode_.get_future(); }

  private:
    void serve() {
        beast::error_code error;
        tcp::socket socket(io_);
        // accepted_ is set even when accept fails, so the destructor never pokes a server that is
        // already past accept; closing the acceptor refuses any second client.
        acceptor_.accept(socket, error);
        accepted_ = true;
        beast::error_code ignored;
        acceptor_.close(ignored);
        if (error) return;
        websocket::stream<tcp::socket> stream(std::move(socket));
        stream.accept(error);
        // Each message read produces two writes, the echo as text and then the raw bytes as
        // binary; the loop ends when a read or the last write fails.
        while (!error) {
            beast::flat_buffer buffer;
            stream.read(buffer, error);
            if (error) break;
            const std::string text = beast::buffers_to_string(buffer.data());
            stream.text(true);
            stream.write(asio::buffer("echo:" + text), error);
            stream.binary(true);
            stream.write(asio::buffer(text), error);
        }
        // websocket::error::closed means the client sent a close frame, whose code is recorded;
        // any other ending records 0.
        closeCode_.set_value(error == websocket::error::closed ? stream.reason().code : 0);
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;  // used by the serving thread only, after construction
    const std::uint16_t port_;
    std::atomic<bool> accepted_{false};
    std::promise<std::uint16_t> closeCode_;
    std::thread thread_;
};

// Completions arrive on a strand of this context, run by a thread of its own.
class BeastWebSocketClientTest : public ::testing::Test {
  protected:
    // Resetting the work guard lets io.run() return once queued work is done; without it join()
    // would wait forever. This body runs before any member is destroyed, so client is destroyed
    // only after the thread has stopped.
    ~BeastWebSocketClientTest() override {
        work.reset();
        thread.join();
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
    BeastWebSocketClient client{5s};
};

// Waits at most 30 seconds and turns a timeout into a failure, so a stuck connect fails the test
// instead of hanging it; nullopt means connected.
std::optional<WebSocketFailure> connectAndWait(WebSocketConnection& connection) {
    std::promise<std::optional<WebSocketFailure>> done;
    connection.connect([&](std::optional<WebSocketFailure> failure) { done.set_value(failure); });
    auto future = done.get_future();
    if (future.wait_for(30s) != std::future_status::ready) {
        return WebSocketFailure{"test timed out"};
    }
    return future.get();
}

// Runs the whole exchange with `client`: ordered sends, text and binary receipts on the
// completion strand, close code 1000, failures after the close.
void exchangeMessages(WebSocketClient& client,
                      const asio::strand<asio::io_context::executor_type>& strand) {
    EchoServer server;
    auto connection = client.makeConnection(
        "ws://127.0.0.1:" + std::to_string(server.port()) + "/devtools/browser/x", strand);
    ASSERT_FALSE(connectAndWait(*connection));

    std::promise<void> sent;
    std::atomic<int> sendsDone{0};
    // Both sends are issued without waiting; sendsDone releases the wait only after both callbacks
    // ran.
    for (const char* text : {"one", "two"}) {
        connection->sendText(text, [&](std::optional<WebSocketFailure> failure) {
            EXPECT_FALSE(failure);
            EXPECT_TRUE(strand.running_in_this_thread());
            if (++sendsDone == 2) sent.set_value();
        });
    }
    ASSERT_EQ(sent.get_future().wait_for(30s), std::future_status::ready);

    std::vector<WebSocketMessage> received;
    // One receive at a time: each message sent yields its text echo followed by its binary copy,
    // so four receipts are expected in that order.
    for (int i = 0; i < 4; ++i) {
        std::promise<WebSocketMessage> message;
        connection->receive([&](std::optional<WebSocketFailure> failure, WebSocketMessage m) {
            EXPECT_FALSE(failure);
            EXPECT_TRUE(strand.running_in_this_thread());
            message.set_value(std::move(m));
        });
        auto future = message.get_future();
        ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
        received.push_back(future.get());
    }
    EXPECT_EQ(received[0].data, "echo:one");
    EXPECT_EQ(received[0].kind, WebSocketMessage::Kind::text);
    EXPECT_EQ(received[1].data, "one");
    EXPECT_EQ(received[1].kind, WebSocketMessage::Kind::binary);
    EXPECT_EQ(received[2].data, "echo:two");
    EXPECT_EQ(received[3].data, "two");

    // A receive still outstanding at the close completes with a failure.
    std::promise<bool> pendingFailed;
    // This receive is issued before the close and has nothing to read, so it can only end through
    // the close.
    connection->receive([&](std::optional<WebSocketFailure> failure, WebSocketMessage) {
        pendingFailed.set_value(failure.has_value());
    });
    auto closeCode = server.closeCode();
    connection->close(1000);
    ASSERT_EQ(closeCode.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(closeCode.get(), 1000);
    auto failed = pendingFailed.get_future();
    ASSERT_EQ(failed.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(failed.get());

    std::promise<bool> lateSend;
    // Sending after the close must report a failure rather than being dropped silently.
    connection->sendText("late", [&](std::optional<WebSocketFailure> failure) {
        lateSend.set_value(failure.has_value());
    });
    EXPECT_TRUE(lateSend.get_future().get());
}

TEST_F(BeastWebSocketClientTest, ExchangesMessagesOnItsOwnThread) {
    exchangeMessages(client, strand);
}

TEST_F(BeastWebSocketClientTest, ExchangesMessagesOnAGivenExecutor) {
    // Socket work on the same io_context as the completion strand: completions still go
    // through the strand, never inline.
    BeastWebSocketClient shared(io.get_executor(), 5s);
    exchangeMessages(shared, strand);
}

TEST_F(BeastWebSocketClientTest, AnOversizeMessageIsSkippedAndTheConnectionStaysOpen) {
    // With a limit of 8, "echo:abc" fits exactly and "abc" is under it, while 3 << 20 = 3145728
    // characters is far over it in both echoes.
    BeastWebSocketClient limited(5s, 8);
    EchoServer server;
    auto connection = limited.makeConnection(
        "ws://127.0.0.1:" + std::to_string(server.port()) + "/devtools/browser/x", strand);
    ASSERT_FALSE(connectAndWait(*connection));
    // The long text comes back as two messages over the limit (one of them in several pieces
    // on the wire), the short one as two that fit exactly or under it.
    connection->sendText(std::string(3 << 20, 'x'), [](std::optional<WebSocketFailure>) {});
    connection->sendText("abc", [](std::optional<WebSocketFailure>) {});
    std::vector<WebSocketMessage> received;
    for (int i = 0; i < 4; ++i) {
        std::promise<std::pair<bool, WebSocketMessage>> message;
        connection->receive([&](std::optional<WebSocketFailure> failure, WebSocketMessage m) {
            message.set_value({failure.has_value(), std::move(m)});
        });
        auto future = message.get_future();
        ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
        auto [failed, m] = future.get();
        ASSERT_FALSE(failed);
        received.push_back(std::move(m));
    }
    // An oversize message arrives with no data but keeps its kind and the connection keeps
    // delivering after it.
    EXPECT_TRUE(received[0].oversize);
    EXPECT_TRUE(received[0].data.empty());
    EXPECT_EQ(received[0].kind, WebSocketMessage::Kind::text);
    EXPECT_TRUE(received[1].oversize);
    EXPECT_EQ(received[1].kind, WebSocketMessage::Kind::binary);
    EXPECT_FALSE(received[2].oversize);
    EXPECT_EQ(received[2].data, "echo:abc");
    EXPECT_FALSE(received[3].oversize);
    EXPECT_EQ(received[3].data, "abc");
    auto closeCode = server.closeCode();
    connection->close(1000);
    ASSERT_EQ(closeCode.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(closeCode.get(), 1000);
}

TEST_F(BeastWebSocketClientTest, DeclinedOrRefusedConnectionsFail) {
    browsertest::LocalHttpServer http;  // answers the upgrade request with a plain 200 page
    auto declined = client.makeConnection(
        "ws://127.0.0.1:" + std::to_string(http.port()) + "/devtools/browser/x", strand);
    const auto declinedFailure = connectAndWait(*declined);
    ASSERT_TRUE(declinedFailure);
    EXPECT_FALSE(declinedFailure->description.empty());

    // A port is bound and released at the end of this block, so nothing listens on it and the
    // connect should be refused.
    std::uint16_t closedPort = 0;
    {
        asio::io_context scratch;
        tcp::acceptor acceptor(scratch, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closedPort = acceptor.local_endpoint().port();
    }
    auto refused =
        client.makeConnection("ws://127.0.0.1:" + std::to_string(closedPort) + "/x", strand);
    const auto refusedFailure = connectAndWait(*refused);
    ASSERT_TRUE(refusedFailure);
    EXPECT_FALSE(refusedFailure->description.empty());

    // A wss URL is expected to fail; no message is checked.
    auto unsupported = client.makeConnection("wss://127.0.0.1:1/x", strand);
    EXPECT_TRUE(connectAndWait(*unsupported));
}

TEST_F(BeastWebSocketClientTest, AConnectAbandonedByCloseFails) {
    // A listener that never answers: the connect is still in its handshake at the close.
    asio::io_context scratch;
    // Nothing ever calls accept, so the system completes the TCP connect from the listen backlog
    // but no handshake answer arrives.
    tcp::acceptor silent(scratch, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto connection = client.makeConnection(
        "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/x", strand);
    std::promise<std::optional<WebSocketFailure>> done;
    connection->connect([&](std::optional<WebSocketFailure> failure) { done.set_value(failure); });
    connection->close(1000);
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

TEST_F(BeastWebSocketClientTest, ControllerNeverReportsADeclinedHandshakeAsActive) {
    browsertest::LocalHttpServer http;
    auto shared = std::make_shared<BeastWebSocketClient>(5s);
    // The controller shares ownership of the client, so the test can release the controller before
    // its last reference to the client.
    auto controller = QuillaroControlledChromeController::create(io.get_executor(), shared);
    std::promise<std::pair<std::string, std::string>> outcome;
    std::vector<std::string> phases;
    // Every controller call is made on its queue's strand.
    asio::post(controller->queue().strand(), [&] {
        controller->setSession({{"websites", {{{"domain", "example.com"}}}}});
        controller->connectToWebSocketURL(
            "ws://127.0.0.1:" + std::to_string(http.port()) + "/devtools/browser/x", true);
        // The phase is read right after the connect call ("starting") and again once the
        // connection settles ("error").
        phases.push_back(controller->phase());
        controller->notifyWhenConnectionSettled([&] {
            phases.push_back(controller->phase());
            outcome.set_value({controller->phase(), controller->message()});
        });
    });
    auto future = outcome.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    const auto [phase, message] = future.get();
    EXPECT_EQ(phase, "error");
    EXPECT_FALSE(message.empty());
    // The message must differ from the one shown while rules are enforced.
    EXPECT_NE(message, "Controlled Chrome is enforcing website rules.");
    EXPECT_EQ(phases, (std::vector<std::string>{"starting", "error"}));

    std::promise<bool> hasTask;
    asio::post(controller->queue().strand(),
               [&] { hasTask.set_value(controller->webSocketTask() != nullptr); });
    EXPECT_FALSE(hasTask.get_future().get());
    // Controller first, then its client: the client must outlive its connections.
    std::promise<void> released;
    // An empty task on the strand is awaited so everything queued before it has run before the
    // controller is released.
    asio::post(controller->queue().strand(), [&] { released.set_value(); });
    released.get_future().wait();
    controller.reset();
}

}  // namespace
}  // namespace quillaro::app
