#pragma once

#include <string>

#include "quillaro/platform/Keychain.hpp"

namespace quillaro::platform {

// The keychain as the freedesktop Secret Service (gnome-keyring, KeePassXC, ...) over D-Bus,
// through libsecret. An item is a secret in the default collection (the login keyring) whose
// attributes are exactly "service" and "account"; looking up, replacing and deleting match those
// two attributes and nothing else. Secrets travel over an encrypted Secret Service session.
//
// The service is found on the session bus of this process's environment
// (DBUS_SESSION_BUS_ADDRESS, read whenever no connection to it is open). Each operation opens its
// own service proxy, so a keyring daemon that restarts, or a bus that comes later, is found by
// the next call; a bus or service that cannot be reached gives `unavailable`. The bus going away
// never ends the application (GLib's default for the session bus would). A locked collection is
// not unlocked here (no prompt can be shown): the operation fails. Safe on every thread; calls
// block for the bus round trips.
class SecretServiceKeychain final : public Keychain {
  public:
    KeychainStatus copyItemData(const KeychainItemQuery& query, std::string& data) override;
    KeychainStatus storeItem(const KeychainItemQuery& query, std::string_view data) override;
    KeychainStatus deleteItem(const KeychainItemQuery& query) override;

    // The label given to stored items: "<service> (<account>)".
    static std::string itemLabel(const KeychainItemQuery& query);
};

}  // namespace quillaro::platform
