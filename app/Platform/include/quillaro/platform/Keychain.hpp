#pragma once

#include <string>
#include <string_view>

namespace quillaro::platform {

// Where one generic-password item lives: its service and its account, and nothing else (no
// accessibility class, no access group, no synchronisation flag). The item's value is bytes.
struct KeychainItemQuery {
    std::string service;
    std::string account;
};

// How a keychain operation ended.
enum class KeychainStatus {
    success,
    // No item matches the query.
    itemNotFound,
    // No keychain can be reached (no session bus, no Secret Service on it).
    unavailable,
    // The keychain answered with an error (locked and cannot be unlocked, refused, broken reply).
    failed,
};

// The user's keychain of generic passwords: the login keychain on macOS, the freedesktop Secret
// Service here. Calls block until the keychain has answered; callers run them on the native
// module's method queue. Implementations are safe on every thread. An item's value never leaves
// through anything but `copyItemData`: no implementation logs, reports or writes it elsewhere, and
// none falls back to a plain file when the keychain cannot be reached.
class Keychain {
  public:
    virtual ~Keychain() = default;

    // The value of the one item matching `query` into `data` (left unchanged unless the status is
    // success).
    virtual KeychainStatus copyItemData(const KeychainItemQuery& query, std::string& data) = 0;

    // Stores `data` as the value of the item matching `query`: a present item is replaced in one
    // step, so when storing fails the earlier value stays as it was.
    virtual KeychainStatus storeItem(const KeychainItemQuery& query, std::string_view data) = 0;

    // Deletes every item matching `query`; itemNotFound when there was none.
    virtual KeychainStatus deleteItem(const KeychainItemQuery& query) = 0;
};

}  // namespace quillaro::platform
