#include "quillaro/platform/SecretServiceKeychain.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <utility>

namespace quillaro::platform {
namespace {

// The item kind: a generic password with the two attributes "service" and "account". Matching
// ignores the schema name, so lookups, replacements and deletions match exactly those two.
const SecretSchema kGenericPasswordSchema = {"at.vorn.quillaro.GenericPassword",
                                             SECRET_SCHEMA_DONT_MATCH_NAME,
                                             {
                                                 {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                                 {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                                 {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             },
                                             0,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr};

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using OwnedError = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// An error that means nobody answers: no bus, or no Secret Service on it.
bool meansUnavailable(const GError* error) {
    if (error == nullptr) return false;
    if (error->domain == G_IO_ERROR) return true;
    if (error->domain == G_DBUS_ERROR) {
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
    return meansUnavailable(error) ? KeychainStatus::unavailable : KeychainStatus::failed;
}

// One private connection to the bus with a Secret Service proxy on it; both go when it does.
class SecretServiceConnection {
  public:
    // Connects; `status` is success, or why there is no service.
    SecretServiceConnection(const std::string& busAddress, KeychainStatus& status) {
        status = KeychainStatus::unavailable;
        GError* raw = nullptr;
        std::string address = busAddress;
        if (address.empty()) {
            gchar* sessionAddress =
                g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
            OwnedError error(raw);
            if (sessionAddress == nullptr) return;
            address = sessionAddress;
            g_free(sessionAddress);
        }
        raw = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw);
        OwnedError connectError(raw);
        if (connection_ == nullptr) return;
        raw = nullptr;
        gpointer made =
            g_initable_new(SECRET_TYPE_SERVICE, nullptr, &raw, "g-flags", G_DBUS_PROXY_FLAGS_NONE,
                           "g-name", "org.freedesktop.secrets", "g-connection", connection_,
                           "g-object-path", "/org/freedesktop/secrets", "g-interface-name",
                           "org.freedesktop.Secret.Service", "flags", SECRET_SERVICE_NONE, nullptr);
        OwnedError proxyError(raw);
        if (made == nullptr) {
            status = statusOf(proxyError.get());
            return;
        }
        service_ = SECRET_SERVICE(made);
        // A proxy for a name that nobody owns is made without complaint; say so here.
        gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service_));
        const bool owned = owner != nullptr;
        g_free(owner);
        status = owned ? KeychainStatus::success : KeychainStatus::unavailable;
    }
    ~SecretServiceConnection() {
        if (service_ != nullptr) g_object_unref(service_);
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }
    SecretServiceConnection(const SecretServiceConnection&) = delete;
    SecretServiceConnection& operator=(const SecretServiceConnection&) = delete;

    SecretService* service() const { return service_; }

  private:
    GDBusConnection* connection_ = nullptr;
    SecretService* service_ = nullptr;
};

std::unique_ptr<GHashTable, HashTableUnref> attributesOf(const KeychainItemQuery& query) {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(table, g_strdup("service"), g_strdup(query.service.c_str()));
    g_hash_table_insert(table, g_strdup("account"), g_strdup(query.account.c_str()));
    return std::unique_ptr<GHashTable, HashTableUnref>(table);
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain() = default;

SecretServiceKeychain::SecretServiceKeychain(std::string busAddress)
    : busAddress_(std::move(busAddress)) {}

std::string SecretServiceKeychain::itemLabel(const KeychainItemQuery& query) {
    return query.service + " (" + query.account + ")";
}

KeychainStatus SecretServiceKeychain::copyItemData(const KeychainItemQuery& query,
                                                   std::string& data) {
    KeychainStatus status;
    SecretServiceConnection connection(busAddress_, status);
    if (status != KeychainStatus::success) return status;
    auto attributes = attributesOf(query);
    GError* raw = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(secret_service_lookup_sync(
        connection.service(), &kGenericPasswordSchema, attributes.get(), nullptr, &raw));
    OwnedError error(raw);
    if (error) return statusOf(error.get());
    if (!value) return KeychainStatus::itemNotFound;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    data.assign(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    return KeychainStatus::success;
}

KeychainStatus SecretServiceKeychain::storeItem(const KeychainItemQuery& query,
                                                std::string_view data) {
    KeychainStatus status;
    SecretServiceConnection connection(busAddress_, status);
    if (status != KeychainStatus::success) return status;
    auto attributes = attributesOf(query);
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
    const std::string label = itemLabel(query);
    GError* raw = nullptr;
    const gboolean stored = secret_service_store_sync(connection.service(), &kGenericPasswordSchema,
                                                      attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), value.get(), nullptr, &raw);
    OwnedError error(raw);
    if (!stored || error) return statusOf(error.get());
    return KeychainStatus::success;
}

KeychainStatus SecretServiceKeychain::deleteItem(const KeychainItemQuery& query) {
    KeychainStatus status;
    SecretServiceConnection connection(busAddress_, status);
    if (status != KeychainStatus::success) return status;
    auto attributes = attributesOf(query);
    GError* raw = nullptr;
    const gboolean deleted = secret_service_clear_sync(
        connection.service(), &kGenericPasswordSchema, attributes.get(), nullptr, &raw);
    OwnedError error(raw);
    if (error) return statusOf(error.get());
    return deleted ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

}  // namespace quillaro::platform
