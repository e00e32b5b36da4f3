#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "quillaro/support/ToolRunner.hpp"

namespace quillaro::support {

// Test double: records every call and answers from a scripted handler or queue.
// Thread-safe; calls are answered in the order they arrive.
class RecordingToolRunner final : public ToolRunner {
  public:
    struct Call {
        std::string executable;
        std::vector<std::string> arguments;
        ToolOptions options;
    };
    using Handler = std::function<ToolResult(const Call&)>;

    // Answers every call with `handler` (when set) instead of the queued results.
    void setHandler(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    // Queues one answer; with an empty queue and no handler a call gets exit status 0 and no
    // output.
    void enqueue(ToolResult result) {
        std::lock_guard lock(mutex_);
        queued_.push_back(std::move(result));
    }
    static ToolResult success(std::string output = {}, int status = 0) {
        ToolResult result;
        result.launched = true;
        result.exitStatus = status;
        result.output = std::move(output);
        return result;
    }

    ToolResult run(const std::string& executable, const std::vector<std::string>& arguments,
                   const ToolOptions& options = {}) override {
        std::lock_guard lock(mutex_);
        calls_.push_back(Call{executable, arguments, options});
        if (handler_) return handler_(calls_.back());
        if (queued_.empty()) return success();
        ToolResult result = std::move(queued_.front());
        queued_.pop_front();
        return result;
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    mutable std::mutex mutex_;
    Handler handler_;
    std::deque<ToolResult> queued_;
    std::vector<Call> calls_;
};

}  // namespace quillaro::support
