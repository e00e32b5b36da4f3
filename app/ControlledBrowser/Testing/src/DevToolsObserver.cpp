/*
 * A blocking DevTools-protocol client for tests. Its own io_context thread drives one WebSocket
 * connection, and a self-rearming receive handler sorts each incoming JSON message into a map of
 * responses keyed by id or an ordered list of events, then wakes waiters through a condition
 * variable. call sends a command with a fresh id and blocks until its response arrives, the
 * connection fails, or the timeout passes. send only fires a command off, and waitForEvent scans
 * events from an index the caller took earlier. The target and runtime helpers wrap call;
 * targetURL and evaluateString turn any error into an empty string.
 */
#include "quillaro/app/testing/DevToolsObserver.hpp"

#include <future>
#include <stdexcept>

namespace quillaro::app::browsertest {

// The work guard keeps io_.run() from returning while no operation is pending, so the thread lives
// until the destructor resets it.
DevToolsObserver::DevToolsObserver(const std::string& webSocketURL)
    : work_(boost::asio::make_work_guard(io_)),
      thread_([this] { io_.run(); }),
      client_(std::make_unique<BeastWebSocketClient>()) {
    connection_ = client_->makeConnection(webSocketURL, io_.get_executor());
    std::promise<std::optional<WebSocketFailure>> opened;
    // The connect result crosses back to the constructing thread through the promise; a failure or
    // a 30-second wait becomes an exception.
    connection_->connect([&opened](std::optional<WebSocketFailure> failure) {
        opened.set_value(std::move(failure));
    });
    auto outcome = opened.get_future();
    if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        throw std::runtime_error("observer connection timed out");
    }
    if (auto failure = outcome.get()) {
        throw std::runtime_error("observer connection failed: " + failure->description);
    }
    // The receive chain starts only after a successful connect; each handler re-arms it.
    receiveNext();
}

DevToolsObserver::~DevToolsObserver() {
    // Stop handling completions first, so none of them runs while the connection goes away.
    work_.reset();
    io_.stop();
    thread_.join();
    // 1000 is the WebSocket normal-closure code.
    connection_->close(1000);
    connection_.reset();
    client_.reset();  // stops the client's I/O thread
}

void DevToolsObserver::receiveNext() {
    // A failure ends the chain: failed_ is set, waiters are woken, and no further receive is
    // started.
    connection_->receive([this](std::optional<WebSocketFailure> failure, WebSocketMessage message) {
        const auto receivedAt = Clock::now();
        std::unique_lock lock(mutex_);
        if (failure) {
            failed_ = true;
            failure_ = failure->description;
            changed_.notify_all();
            return;
        }
        // With exceptions disabled, malformed text parses to a value that is not an object, so it
        // is dropped, though waiters are still notified.
        nlohmann::json parsed = nlohmann::json::parse(message.data, nullptr, false);
        if (parsed.is_object()) {
            // Only an integer id with no method counts as a command response; everything else,
            // such as a message carrying a method, is kept as an event with its arrival time.
            if (parsed.contains("id") && parsed["id"].is_number_integer() &&
                !parsed.contains("method")) {
                const std::int64_t id = parsed["id"].get<std::int64_t>();
                responses_[id] = std::move(parsed);
            } else {
                events_.push_back({std::move(parsed), receivedAt});
            }
        }
        changed_.notify_all();
        // Unlocked before re-arming, so the next receive is not started with the mutex held.
        lock.unlock();
        receiveNext();
    });
}

// Does not wait for an answer and returns the time taken just before sending; the reply is still
// stored in responses_ under its id, and nothing here removes it.
DevToolsObserver::Clock::time_point DevToolsObserver::send(const std::string& method,
                                                           nlohmann::json params,
                                                           const std::string& sessionID) {
    std::int64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // Ids come from the counter that call also uses, under the mutex, so every command gets a
        // distinct id starting at 1.
        id = ++nextID_;
    }
    nlohmann::json command = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!sessionID.empty()) command["sessionId"] = sessionID;
    const auto sentAt = Clock::now();
    connection_->sendText(command.dump(), [](std::optional<WebSocketFailure>) {});
    return sentAt;
}

nlohmann::json DevToolsObserver::call(const std::string& method, nlohmann::json params,
                                      const std::string& sessionID,
                                      std::chrono::milliseconds timeout) {
    std::int64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = ++nextID_;
    }
    nlohmann::json command = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!sessionID.empty()) command["sessionId"] = sessionID;
    connection_->sendText(command.dump(), [](std::optional<WebSocketFailure>) {});

    std::unique_lock lock(mutex_);
    // A response that arrived before this wait is already in responses_, so the predicate sees it
    // at once and nothing is missed.
    const bool answered =
        changed_.wait_for(lock, timeout, [&] { return failed_ || responses_.contains(id); });
    if (!answered) throw std::runtime_error(method + " timed out");
    // Woken with no response for this id means failed_ was set.
    if (!responses_.contains(id)) throw std::runtime_error("connection lost: " + failure_);
    nlohmann::json response = std::move(responses_[id]);
    responses_.erase(id);
    if (response.contains("error")) {
        throw std::runtime_error(method + " failed: " + response["error"].dump());
    }
    // Yields an empty object when the response has no result.
    return response.value("result", nlohmann::json::object());
}

std::string DevToolsObserver::createTarget(const std::string& url) {
    return call("Target.createTarget", {{"url", url}}).value("targetId", "");
}

std::string DevToolsObserver::attach(const std::string& targetID) {
    // With flatten set, the session's commands travel over this same connection and carry its
    // sessionId, which send and call add.
    return call("Target.attachToTarget", {{"targetId", targetID}, {"flatten", true}})
        .value("sessionId", "");
}

std::string DevToolsObserver::targetURL(const std::string& targetID) {
    try {
        const nlohmann::json info = call("Target.getTargetInfo", {{"targetId", targetID}});
        return info.value("targetInfo", nlohmann::json::object()).value("url", "");
    } catch (const std::runtime_error&) {
        return "";
    }
}

std::string DevToolsObserver::evaluateString(const std::string& sessionID,
                                             const std::string& expression) {
    try {
        const nlohmann::json result = call(
            "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, sessionID);
        const nlohmann::json value =
            result.value("result", nlohmann::json::object()).value("value", nlohmann::json());
        // Any non-string value, or a missing one, yields an empty string.
        return value.is_string() ? value.get<std::string>() : "";
    } catch (const std::runtime_error&) {
        return "";
    }
}

// Returns the first matching event at index from or later, or nullopt on timeout or connection
// failure; next persists across wakeups, so each event is tested once. Taking from as eventCount()
// before an action makes earlier events invisible.
std::optional<DevToolsObserver::Event> DevToolsObserver::waitForEvent(
    std::size_t from, const std::function<bool(const nlohmann::json&)>& matches,
    std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::size_t next = from;
    std::optional<Event> found;
    // The predicate also runs before any wait, so an event that is already stored is found at
    // once.
    changed_.wait_for(lock, timeout, [&] {
        for (; next < events_.size(); ++next) {
            if (matches(events_[next].message)) {
                found = events_[next];
                return true;
            }
        }
        return failed_;
    });
    return found;
}

std::size_t DevToolsObserver::eventCount() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

}  // namespace quillaro::app::browsertest
