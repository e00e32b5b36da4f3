/*
 * Delivers named notifications to observers registered by name, each identified by a token. A
 * mutex guards the observer list, but post copies the matching handlers out first and calls them
 * after unlocking, so a handler may add or remove observers without deadlocking. Handlers run on
 * the thread that posts, in the order they were added.
 */
#include "quillaro/platform/NotificationCenter.hpp"

#include <algorithm>
#include <memory>

namespace quillaro::platform {

ObserverToken NotificationCenter::addObserver(std::string name, NotificationHandler handler) {
    std::lock_guard lock(mutex_);
    // Tokens come from a counter and are not reused while the counter grows.
    ObserverToken token = nextToken_++;
    entries_.push_back(
        Entry{token, std::move(name), std::make_shared<NotificationHandler>(std::move(handler))});
    return token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
    std::lock_guard lock(mutex_);
    // Removing an unknown or already removed token does nothing.
    std::erase_if(entries_, [token](const Entry& entry) { return entry.token == token; });
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<NotificationHandler>> handlers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry.name == notification.name) handlers.push_back(entry.handler);
        }
    }
    for (const auto& handler : handlers) (*handler)(notification);
}

void NotificationCenter::post(std::string name, const void* object) {
    // The convenience form sends an empty JSON object as the user info.
    post(Notification{std::move(name), object, nlohmann::json::object()});
}

}  // namespace quillaro::platform
