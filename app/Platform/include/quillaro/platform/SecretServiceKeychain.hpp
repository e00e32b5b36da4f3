#pragma once

#include <string>

#include "quillaro/platform/Keychain.hpp"

namespace quillaro::platform {

// The keychain as the freedesktop Secret Service (gnome-keyring, KeePassXC, ...) over D-Bus,
// through libsecret. An item is a secret in the default collection (the login keyring) whose
// attributes are exactly "service" and "account"; looking up, replacing and deleting match those
// two attributes and nothing else. Secrets travel over an encrypted Secret Service session.
//
// Each operation opens its own connection to the bus, so a keyring daemon that restarts, or a bus
// that comes later, is found by the next call; a bus or service that cannot be reached gives
// `unavailable`. A locked collection is not unlocked here (no prompt can be shown): the store
// fails. Safe on every thread; calls block for the bus round trips.
class SecretServiceKeychain final : public Keychain {
  public:
    // The session bus of this process's environment (DBUS_SESSION_BUS_ADDRESS).
    SecretServiceKeychain();
    // The bus at `busAddress` (a D-Bus address such as "unix:path=/run/user/0/bus"); for tests
    // and for a bus other than the session's.
    explicit SecretServiceKeychain(std::string busAddress);

    KeychainStatus copyItemData(const KeychainItemQuery& query, std::string& data) override;
    KeychainStatus storeItem(const KeychainItemQuery& query, std::string_view data) override;
    KeychainStatus deleteItem(const KeychainItemQuery& query) override;

    // The label given to stored items: "<service> (<account>)".
    static std::string itemLabel(const KeychainItemQuery& query);

  private:
    std::string busAddress_;
};

}  // namespace quillaro::platform
