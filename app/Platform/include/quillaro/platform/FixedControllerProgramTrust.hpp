#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "quillaro/platform/ControllerProgramTrust.hpp"

namespace quillaro::platform {

// Test double of the controller trust: answers the program it was given (none: not trusted)
// and counts the questions. Thread-safe.
class FixedControllerProgramTrust final : public ControllerProgramTrust {
  public:
    explicit FixedControllerProgramTrust(std::optional<std::filesystem::path> program = {})
        : program_(std::move(program)) {}

    void setProgram(std::optional<std::filesystem::path> program) {
        std::lock_guard lock(mutex_);
        program_ = std::move(program);
    }
    std::optional<std::filesystem::path> trustedControllerProgram() const override {
        ++questions_;
        std::lock_guard lock(mutex_);
        return program_;
    }
    int questions() const { return questions_.load(); }

  private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> program_;
    mutable std::atomic<int> questions_{0};
};

}  // namespace quillaro::platform
