#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quillaro/platform/DesktopIconSource.hpp"

namespace quillaro::platform {

// Test double: the PNG bytes given for an icon name (none for other names); records every request
// as "name@pixels". Thread-safe.
class FakeDesktopIconSource final : public DesktopIconSource {
  public:
    FakeDesktopIconSource() = default;
    explicit FakeDesktopIconSource(std::map<std::string, std::string> pngByName)
        : pngByName_(std::move(pngByName)) {}

    std::string pngIconNamed(const std::string& icon, int pixels) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(icon + "@" + std::to_string(pixels));
        auto found = pngByName_.find(icon);
        return found == pngByName_.end() ? std::string() : found->second;
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> pngByName_;
    std::vector<std::string> requests_;
};

}  // namespace quillaro::platform
