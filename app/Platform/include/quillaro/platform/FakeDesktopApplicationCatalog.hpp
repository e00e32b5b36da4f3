#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quillaro/platform/DesktopApplicationCatalog.hpp"

namespace quillaro::platform {

// Test double: answers the applications it was given (changeable with `set`, which also changes
// the change stamp) and counts the reads. Thread-safe.
class FakeDesktopApplicationCatalog final : public DesktopApplicationCatalog {
  public:
    FakeDesktopApplicationCatalog() = default;
    explicit FakeDesktopApplicationCatalog(std::vector<DesktopApplication> applications)
        : applications_(std::move(applications)) {}

    std::vector<DesktopApplication> installedApplications() override {
        std::lock_guard lock(mutex_);
        ++reads_;
        return applications_;
    }
    std::string changeStamp() override {
        std::lock_guard lock(mutex_);
        return "version " + std::to_string(version_);
    }
    void set(std::vector<DesktopApplication> applications) {
        std::lock_guard lock(mutex_);
        applications_ = std::move(applications);
        ++version_;
    }
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<DesktopApplication> applications_;
    int version_ = 0;
    int reads_ = 0;
};

}  // namespace quillaro::platform
