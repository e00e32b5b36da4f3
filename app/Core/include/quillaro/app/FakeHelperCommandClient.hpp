#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillaro/app/HelperCommandClient.hpp"

namespace quillaro::app {

// Test double of the command channel: records every command and answers from a handler or a
// queue of scripted results (an empty queue answers with an empty status dictionary).
// Readiness is a settable flag. Thread-safe; the handler runs without the double's lock held.
class FakeHelperCommandClient final : public HelperCommandClient {
  public:
    struct Command {
        std::string command;
        std::optional<LooseValue> session;
        bool force = false;
    };
    using Handler = std::function<HelperCommandResult(const Command&)>;

    void setReady(bool ready) {
        std::lock_guard lock(mutex_);
        ready_ = ready;
    }
    void setHandler(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void enqueue(HelperCommandResult result) {
        std::lock_guard lock(mutex_);
        queued_.push_back(std::move(result));
    }
    static HelperCommandResult success(LooseValue status = LooseValue::object()) {
        HelperCommandResult result;
        result.status = std::move(status);
        return result;
    }
    static HelperCommandResult failure(NativeError error) {
        HelperCommandResult result;
        result.error = std::move(error);
        return result;
    }
    std::vector<Command> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }

    HelperCommandResult submitHelperCommand(std::string_view command, const LooseValue* session,
                                            bool force) override {
        Command entry{std::string(command),
                      session ? std::optional<LooseValue>(*session) : std::nullopt, force};
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(entry);
            if (!handler_) {
                if (queued_.empty()) return success();
                HelperCommandResult result = std::move(queued_.front());
                queued_.pop_front();
                return result;
            }
            handler = handler_;
        }
        // Outside the lock, so that a handler may use this double (its commands, readiness).
        return handler(entry);
    }
    bool helperCommandChannelReady() override {
        std::lock_guard lock(mutex_);
        return ready_;
    }
    bool waitForHelperCommandChannelReadyWithTimeout(double) override {
        return helperCommandChannelReady();
    }

  private:
    mutable std::mutex mutex_;
    bool ready_ = true;
    Handler handler_;
    std::deque<HelperCommandResult> queued_;
    std::vector<Command> commands_;
};

}  // namespace quillaro::app
