#pragma once

// Test double of ProcessSignaller: records every signal instead of sending it, and answers
// whether a process has ended from what the test told it (by default: never, so only the
// listing tells). Not thread-safe; tests call it from one thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "QuillaroBlockerCore/ProcessSignaller.hpp"

namespace quillaro::helper {

class RecordingProcessSignaller final : public ProcessSignaller {
  public:
    struct Signal {
        std::int32_t pid = 0;
        int signalNumber = 0;
        friend bool operator==(const Signal&, const Signal&) = default;
    };
    // Given a row and the signals sent so far, whether that process has ended (none: cannot
    // tell).
    using EndRule =
        std::function<std::optional<bool>(const RunningProcess&, const std::vector<Signal>&)>;

    explicit RecordingProcessSignaller(EndRule endRule = {}) : endRule_(std::move(endRule)) {}

    void signal(const RunningProcess& process, int signalNumber) override {
        signals_.push_back({process.pid, signalNumber});
    }
    std::optional<bool> hasEnded(const RunningProcess& process) override {
        return endRule_ ? endRule_(process, signals_) : std::optional<bool>(false);
    }

    const std::vector<Signal>& signals() const { return signals_; }

  private:
    EndRule endRule_;
    std::vector<Signal> signals_;
};

}  // namespace quillaro::helper
