/*
 * Stores, reads and deletes secrets through the freedesktop Secret Service on the session D-Bus
 * using libsecret. Each operation opens its own connection, matches items by the two attributes
 * "service" and "account", and releases everything before returning. Failures become a
 * KeychainStatus: unavailable when the bus or service cannot be reached, failed for other errors,
 * and itemNotFound when nothing matches. Small deleter types let unique_ptr free the GLib error,
 * hash table and secret value on every return path.
 */
#include "quillaro/platform/SecretServiceKeychain.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <utility>

namespace quillaro::platform {
namespace {

// Items are stored and matched without a schema: libsecret would add the schema's name as a
// third attribute, and an item here has exactly the attributes "service" and "account".

struct ErrorFree {
    // Lets unique_ptr free a GError when it goes out of scope.
    void operator()(GError* error) const { g_error_free(error); }
};
using OwnedError = std::unique_ptr<GError, ErrorFree>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// An error that means nobody answers: no bus, or no Secret Service on it.
bool meansUnavailable(const GError* error) {
    if (error == nullptr) return false;
    // Every GIO-domain error, such as a missing bus socket, counts as the service being
    // unreachable.
    if (error->domain == G_IO_ERROR) return true;
    if (error->domain == G_DBUS_ERROR) {
        // Only these D-Bus codes mean no one answers. Other D-Bus errors, such as denied access,
        // count as a failure.
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_FILE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_ADDRESS_IN_USE:
            case G_DBUS_ERROR_BAD_ADDRESS:
                return true;
            default:
                return false;
        }
    }
    return false;
}

KeychainStatus statusOf(const GError* error) {
    // A null error also maps to failed, which covers a call that returns false without setting an
    // error.
    return meansUnavailable(error) ? KeychainStatus::unavailable : KeychainStatus::failed;
}

// The session bus and a Secret Service proxy on it; both are released with this object.
class SecretServiceConnection {
  public:
    // Connects; `status` is success, or why there is no service.
    explicit SecretServiceConnection(KeychainStatus& status) {
        // Set to unavailable first, so every early return below reports that unless a later step
        // changes it.
        status = KeychainStatus::unavailable;
        GError* raw = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
        OwnedError busError(raw);
        // Any failure to reach the session bus reports unavailable, whatever the error was.
        if (bus_ == nullptr) return;
        // A bus that goes away must not take the application with it.
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
        if (g_dbus_connection_is_closed(bus_)) return;
        raw = nullptr;
        // SECRET_SERVICE_NONE opens the proxy without loading collections or opening a session.
        service_ = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE,
                                            nullptr, &raw);
        OwnedError serviceError(raw);
        if (service_ == nullptr) {
            status = statusOf(serviceError.get());
            return;
        }
        // A proxy for a name that nobody owns (or can start) is made without complaint.
        gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service_));
        const bool owned = owner != nullptr;
        g_free(owner);
        // Success only when some process owns the service name on the bus.
        status = owned ? KeychainStatus::success : KeychainStatus::unavailable;
    }
    ~SecretServiceConnection() {
        if (service_ != nullptr) g_object_unref(service_);
        if (bus_ != nullptr) g_object_unref(bus_);
    }
    SecretServiceConnection(const SecretServiceConnection&) = delete;
    SecretServiceConnection& operator=(const SecretServiceConnection&) = delete;

    SecretService* service() const { return service_; }

  private:
    GDBusConnection* bus_ = nullptr;
    SecretService* service_ = nullptr;
};

std::unique_ptr<GHashTable, HashTableUnref> attributesOf(const KeychainItemQuery& query) {
    // The table owns its keys and values, which are g_strdup copies freed with g_free, so the
    // query strings need not outlive it.
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(table, g_strdup("service"), g_strdup(query.service.c_str()));
    g_hash_table_insert(table, g_strdup("account"), g_strdup(query.account.c_str()));
    return std::unique_ptr<GHashTable, HashTableUnref>(table);
}

}  // namespace

std::string SecretServiceKeychain::itemLabel(const KeychainItemQuery& query) {
    // Example: service "mail" and account "me" give "mail (me)".
    return query.service + " (" + query.account + ")";
}

KeychainStatus SecretServiceKeychain::copyItemData(const KeychainItemQuery& query,
                                                   std::string& data) {
    KeychainStatus status;
    SecretServiceConnection connection(status);
    // Without a reachable service, the connection status is returned before any lookup.
    if (status != KeychainStatus::success) return status;
    auto attributes = attributesOf(query);
    GError* raw = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_service_lookup_sync(connection.service(), nullptr, attributes.get(), nullptr, &raw));
    OwnedError error(raw);
    // A lookup error is checked before the empty result, so a failure is never reported as
    // itemNotFound.
    if (error) return statusOf(error.get());
    // A null value with no error means no item matched.
    if (!value) return KeychainStatus::itemNotFound;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // Copies exactly length bytes, so embedded NUL bytes survive. A null pointer gives an empty
    // string.
    data.assign(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    return KeychainStatus::success;
}

KeychainStatus SecretServiceKeychain::storeItem(const KeychainItemQuery& query,
                                                std::string_view data) {
    KeychainStatus status;
    SecretServiceConnection connection(status);
    if (status != KeychainStatus::success) return status;
    auto attributes = attributesOf(query);
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
    const std::string label = itemLabel(query);
    GError* raw = nullptr;
    const gboolean stored = secret_service_store_sync(connection.service(), nullptr,
                                                      attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), value.get(), nullptr, &raw);
    OwnedError error(raw);
    // A false result without an error maps to failed through statusOf.
    if (!stored || error) return statusOf(error.get());
    return KeychainStatus::success;
}

KeychainStatus SecretServiceKeychain::deleteItem(const KeychainItemQuery& query) {
    KeychainStatus status;
    SecretServiceConnection connection(status);
    if (status != KeychainStatus::success) return status;
    auto attributes = attributesOf(query);
    GError* raw = nullptr;
    const gboolean deleted =
        secret_service_clear_sync(connection.service(), nullptr, attributes.get(), nullptr, &raw);
    OwnedError error(raw);
    if (error) return statusOf(error.get());
    // False without an error means nothing matched, which is reported as itemNotFound.
    return deleted ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

}  // namespace quillaro::platform
