#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "quillaro/platform/AdministratorPrompt.hpp"

namespace quillaro::platform {

// Test double of the administrator prompt: records every command and answers with `answer`
// (by default exit status 0 and no output), running nothing. Thread-safe.
class RecordingAdministratorPrompt final : public AdministratorPrompt {
  public:
    using Answer = std::function<AdministratorCommandResult(const std::string& shellCommand)>;

    void setAnswer(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

    AdministratorCommandResult runAsAdministrator(const std::string& shellCommand) override {
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(shellCommand);
            answer = answer_;
        }
        return answer ? answer(shellCommand) : AdministratorCommandResult{0, ""};
    }

    std::vector<std::string> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }

  private:
    mutable std::mutex mutex_;
    Answer answer_;
    std::vector<std::string> commands_;
};

}  // namespace quillaro::platform
