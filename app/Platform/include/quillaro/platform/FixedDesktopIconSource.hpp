#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quillaro/platform/DesktopIconSource.hpp"

namespace quillaro::platform {

// Test double: answers the bytes given for an icon name (changeable with `set`), the same bytes
// whatever size is asked, and the empty string for any other name. Records the calls.
// Thread-safe.
class FixedDesktopIconSource final : public DesktopIconSource {
  public:
    struct Call {
        std::string icon;
        int pixels = 0;
        bool operator==(const Call&) const = default;
    };

    FixedDesktopIconSource() = default;
    explicit FixedDesktopIconSource(std::map<std::string, std::string> icons)
        : icons_(std::move(icons)) {}

    std::string pngIconNamed(const std::string& icon, int pixels) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({icon, pixels});
        auto found = icons_.find(icon);
        return found != icons_.end() ? found->second : std::string();
    }
    void set(const std::string& icon, std::string png) {
        std::lock_guard lock(mutex_);
        icons_[icon] = std::move(png);
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> icons_;
    std::vector<Call> calls_;
};

}  // namespace quillaro::platform
