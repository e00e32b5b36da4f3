#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillaro/app/BeastWebSocketClient.hpp"

namespace quillaro::app::browsertest {

// A DevTools connection of the test's own to a browser endpoint, independent of the controller:
// it opens tabs, navigates them, reads their URLs and evaluates script in them, and records
// every event it receives with the time it arrived. Blocking calls; thread-safe.
class DevToolsObserver {
  public:
    using Clock = std::chrono::steady_clock;
    struct Event {
        nlohmann::json message;
        Clock::time_point receivedAt;
    };

    // Connects to `webSocketURL`; throws std::runtime_error when that fails.
    explicit DevToolsObserver(const std::string& webSocketURL);
    ~DevToolsObserver();
    DevToolsObserver(const DevToolsObserver&) = delete;
    DevToolsObserver& operator=(const DevToolsObserver&) = delete;

    // Sends a command and waits for its response; returns its `result`. Throws on an error
    // response, a lost connection or after `timeout`.
    nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                        const std::string& sessionID = "",
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Sends a command without waiting for its response; returns the time it was handed over.
    Clock::time_point send(const std::string& method, nlohmann::json params,
                           const std::string& sessionID);

    // A new tab showing `url`; returns its target id.
    std::string createTarget(const std::string& url);
    // Attaches to a target in flattened mode; returns the DevTools session id.
    std::string attach(const std::string& targetID);
    // The URL that a target shows now ("" when it is gone).
    std::string targetURL(const std::string& targetID);
    // Evaluates `expression` in the session's page and returns its string value ("" otherwise).
    std::string evaluateString(const std::string& sessionID, const std::string& expression);

    // Waits until an event received at or after index `from` satisfies `matches`; returns it.
    std::optional<Event> waitForEvent(std::size_t from,
                                      const std::function<bool(const nlohmann::json&)>& matches,
                                      std::chrono::milliseconds timeout);
    // How many events have been received so far.
    std::size_t eventCount() const;

  private:
    void receiveNext();

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
    std::unique_ptr<BeastWebSocketClient> client_;
    std::shared_ptr<WebSocketConnection> connection_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool failed_ = false;
    std::string failure_;
    std::int64_t nextID_ = 0;
    std::map<std::int64_t, nlohmann::json> responses_;
    std::vector<Event> events_;
};

}  // namespace quillaro::app::browsertest
