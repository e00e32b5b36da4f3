#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quillaro::platform {

// An in-process notification: a name, the object that posted it (an identity only, may be null)
// and a dictionary of details.
struct Notification {
    std::string name;
    const void* object = nullptr;
    nlohmann::json userInfo = nlohmann::json::object();
};

using NotificationHandler = std::function<void(const Notification&)>;
using ObserverToken = std::uint64_t;

// The default notification centre: post and observe by name (no object filter). `post` calls the
// observers of that name synchronously on the posting thread, in the order they were added;
// observers that must run elsewhere hand their work to their own queue. Thread-safe; an observer
// may add or remove observers, and post, from its handler.
class NotificationCenter {
  public:
    ObserverToken addObserver(std::string name, NotificationHandler handler);
    void removeObserver(ObserverToken token);
    void post(const Notification& notification);
    void post(std::string name, const void* object = nullptr);

  private:
    struct Entry {
        ObserverToken token;
        std::string name;
        std::shared_ptr<NotificationHandler> handler;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
    ObserverToken nextToken_ = 1;
};

}  // namespace quillaro::platform
