#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillaro/platform/Keychain.hpp"

namespace quillaro::platform {

// Test double of the keychain: items in a map. Each operation can be made to end with a given
// status instead (`failNext...`); a failed store leaves the item as it was, as the real keychain
// does. Records the operations it was asked for ("copy", "store", "delete" with the account).
// Thread-safe.
class InMemoryKeychain final : public Keychain {
  public:
    KeychainStatus copyItemData(const KeychainItemQuery& query, std::string& data) override {
        std::lock_guard lock(mutex_);
        operations_.push_back("copy " + query.account);
        if (auto status = take(copyFailure_)) return *status;
        auto found = items_.find(key(query));
        if (found == items_.end()) return KeychainStatus::itemNotFound;
        data = found->second;
        return KeychainStatus::success;
    }
    KeychainStatus storeItem(const KeychainItemQuery& query, std::string_view data) override {
        std::lock_guard lock(mutex_);
        operations_.push_back("store " + query.account);
        if (auto status = take(storeFailure_)) return *status;
        items_[key(query)] = std::string(data);
        return KeychainStatus::success;
    }
    KeychainStatus deleteItem(const KeychainItemQuery& query) override {
        std::lock_guard lock(mutex_);
        operations_.push_back("delete " + query.account);
        if (auto status = take(deleteFailure_)) return *status;
        return items_.erase(key(query)) > 0 ? KeychainStatus::success
                                            : KeychainStatus::itemNotFound;
    }

    // The next operation of the kind ends with `status` (and changes nothing).
    void failNextCopy(KeychainStatus status) { set(copyFailure_, status); }
    void failNextStore(KeychainStatus status) { set(storeFailure_, status); }
    void failNextDelete(KeychainStatus status) { set(deleteFailure_, status); }

    // Direct access for tests (planting a corrupt item, looking at what was stored).
    void setItem(const KeychainItemQuery& query, std::string data) {
        std::lock_guard lock(mutex_);
        items_[key(query)] = std::move(data);
    }
    std::optional<std::string> item(const KeychainItemQuery& query) const {
        std::lock_guard lock(mutex_);
        auto found = items_.find(key(query));
        if (found == items_.end()) return std::nullopt;
        return found->second;
    }
    std::vector<std::string> operations() const {
        std::lock_guard lock(mutex_);
        return operations_;
    }

  private:
    static std::pair<std::string, std::string> key(const KeychainItemQuery& query) {
        return {query.service, query.account};
    }
    void set(std::optional<KeychainStatus>& slot, KeychainStatus status) {
        std::lock_guard lock(mutex_);
        slot = status;
    }
    static std::optional<KeychainStatus> take(std::optional<KeychainStatus>& slot) {
        return std::exchange(slot, std::nullopt);
    }

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    std::optional<KeychainStatus> copyFailure_;
    std::optional<KeychainStatus> storeFailure_;
    std::optional<KeychainStatus> deleteFailure_;
    std::vector<std::string> operations_;
};

}  // namespace quillaro::platform
