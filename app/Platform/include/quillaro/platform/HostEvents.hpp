#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quillaro::platform {

// Where the models of the platform layer (window, application, status item, user notifications,
// updater) report what a user would see: "windowShown", "windowHidden", "beep", "statusItem",
// "notification", "applicationTerminated", ... with a JSON dictionary of details. The program
// writes them as JSON lines; tests record them. Implementations are thread-safe.
class HostEventSink {
  public:
    virtual ~HostEventSink() = default;
    virtual void report(std::string_view kind, const nlohmann::json& detail) = 0;
};

// Drops every event.
class NullHostEventSink final : public HostEventSink {
  public:
    void report(std::string_view, const nlohmann::json&) override {}
};

// Test double: keeps every event in order.
class RecordingHostEventSink final : public HostEventSink {
  public:
    struct Event {
        std::string kind;
        nlohmann::json detail;
    };
    void report(std::string_view kind, const nlohmann::json& detail) override {
        std::lock_guard lock(mutex_);
        events_.push_back(Event{std::string(kind), detail});
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count(std::string_view kind) const {
        std::lock_guard lock(mutex_);
        std::size_t total = 0;
        for (const auto& event : events_) total += event.kind == kind ? 1 : 0;
        return total;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace quillaro::platform
