/*
 * Exercises SecretServiceKeychain against a private D-Bus that the suite starts once, with a
 * keyring on it, and each test stores, reads and deletes items under account names no other test
 * uses. The helper itemsWith checks the results through a D-Bus connection of its own: it asks the
 * Secret Service's SearchItems for matching items, then reads each item's Attributes property. A
 * separate test without the fixture points DBUS_SESSION_BUS_ADDRESS at unusable addresses and
 * expects every keychain operation to report unavailable and to leave its output untouched.
 */
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <map>
#include <memory>
#include <string>

#include "PrivateSecretService.hpp"
#include "quillaro/platform/SecretServiceKeychain.hpp"

namespace quillaro::platform {
namespace {

using app::accounttest::PrivateSecretService;

// One keyring for the whole suite (starting it takes a moment); each test uses accounts of its
// own.
class SecretServiceKeychainTest : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, so the raw static pointer outlives every test
    // and is released only in TearDownTestSuite.
    static void SetUpTestSuite() {
        service_ = new PrivateSecretService();
        service_->useAsSessionBus();
        service_->startKeyring();
    }
    static void TearDownTestSuite() {
        // Resetting the pointer to nullptr leaves nothing dangling if the suite is set up again in
        // the same process.
        delete service_;
        service_ = nullptr;
    }

    // Every item of the default collection holding `attribute` = `value`, read apart from the
    // keychain under test: the attributes of each.
    static std::vector<std::map<std::string, std::string>> itemsWith(const std::string& attribute,
                                                                     const std::string& value) {
        // GLib expects the GError target to be null before each call; it stays null after a
        // successful connect, so the SearchItems call below can reuse it, and on a failed connect
        // it is freed before returning.
        GError* error = nullptr;
        // Connects straight to the private bus's address, not through the session-bus variable, so
        // the check does not share the keychain's connection; the message-bus flag makes the
        // connection register on the bus so it can call the service.
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            service_->address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value; a
        // failure is recorded and an empty list comes back.
        EXPECT_NE(connection, nullptr);
        if (connection == nullptr) {
            g_error_free(error);
            return {};
        }
        GVariantBuilder query;
        // One {attribute: value} pair of type a{ss}; SearchItems matches items whose attributes
        // include every pair given.
        g_variant_builder_init(&query, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&query, "{ss}", attribute.c_str(), value.c_str());
        // The reply holds two arrays of object paths, unlocked items and then locked ones, with a
        // 10000 ms timeout; only the unlocked paths are read below.
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &query),
            G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        std::vector<std::map<std::string, std::string>> items;
        if (reply != nullptr) {
            GVariantIter* unlocked = nullptr;
            GVariantIter* locked = nullptr;
            // Each "ao" extracted this way is a new iterator that must be freed with
            // g_variant_iter_free, which happens once the loop ends.
            g_variant_get(reply, "(aoao)", &unlocked, &locked);
            const gchar* path = nullptr;
            // "&o" borrows the path from the reply without copying it, so the path is valid only
            // while reply is still referenced.
            while (g_variant_iter_next(unlocked, "&o", &path)) {
                // Properties.Get wraps its value in a variant, hence the "(v)" reply type; errors
                // are not collected, so an item whose attributes cannot be read still counts as an
                // empty map.
                GVariant* attributes = g_dbus_connection_call_sync(
                    connection, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties",
                    "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
                std::map<std::string, std::string> item;
                if (attributes != nullptr) {
                    GVariant* boxed = nullptr;
                    g_variant_get(attributes, "(v)", &boxed);
                    GVariantIter pairs;
                    g_variant_iter_init(&pairs, boxed);
                    const gchar* key = nullptr;
                    const gchar* text = nullptr;
                    while (g_variant_iter_next(&pairs, "{&s&s}", &key, &text)) item[key] = text;
                    g_variant_unref(boxed);
                    g_variant_unref(attributes);
                }
                items.push_back(item);
            }
            g_variant_iter_free(unlocked);
            g_variant_iter_free(locked);
            g_variant_unref(reply);
        } else {
            // A null reply means the call set error, so its message can be read here.
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        return items;
    }

    // Shared by every test; keychain_, in contrast, is a fresh member for each test because gtest
    // creates one fixture object per test.
    static PrivateSecretService* service_;
    SecretServiceKeychain keychain_;
};

// Out-of-class definition that the static member needs; SetUpTestSuite fills it in.
PrivateSecretService* SecretServiceKeychainTest::service_ = nullptr;

TEST_F(SecretServiceKeychainTest, StoresReplacesReadsAndDeletesOneItemPerAccount) {
    // The account name appears in no other test, so searching by account below finds only this
    // test's items.
    const KeychainItemQuery query{"at.vorn.quillaro.auth", "store-replace"};
    std::string data = "unchanged";
    // A missing item must leave the output string as it was.
    EXPECT_EQ(keychain_.copyItemData(query, data), KeychainStatus::itemNotFound);
    EXPECT_EQ(data, "unchanged");

    ASSERT_EQ(keychain_.storeItem(query, "first value"), KeychainStatus::success);
    ASSERT_EQ(keychain_.copyItemData(query, data), KeychainStatus::success);
    EXPECT_EQ(data, "first value");

    // A second store replaces the item: still one item, with the new value.
    ASSERT_EQ(keychain_.storeItem(query, "  second value \n"), KeychainStatus::success);
    ASSERT_EQ(keychain_.copyItemData(query, data), KeychainStatus::success);
    EXPECT_EQ(data, "  second value \n");
    // Exactly one match shows that the second store replaced the first item rather than adding a
    // second one.
    auto items = itemsWith("account", "store-replace");
    ASSERT_EQ(items.size(), 1u);
    // The item carries the service and the account and nothing else of ours (gnome-keyring
    // may show the generic item type it records for every schema-less item as "xdg:schema").
    if (items[0]["xdg:schema"] == "org.freedesktop.Secret.Generic" ||
        items[0]["xdg:schema"].empty()) {
        items[0].erase("xdg:schema");
    }
    // Comparing whole maps fails on any extra attribute, not only on wrong values.
    EXPECT_EQ(items[0], (std::map<std::string, std::string>{{"service", "at.vorn.quillaro.auth"},
                                                            {"account", "store-replace"}}));

    // Another keychain object reads what this one stored (the keyring holds it).
    SecretServiceKeychain other;
    ASSERT_EQ(other.copyItemData(query, data), KeychainStatus::success);
    EXPECT_EQ(data, "  second value \n");

    EXPECT_EQ(keychain_.deleteItem(query), KeychainStatus::success);
    EXPECT_EQ(keychain_.copyItemData(query, data), KeychainStatus::itemNotFound);
    // A second delete of the same item reports itemNotFound rather than success.
    EXPECT_EQ(keychain_.deleteItem(query), KeychainStatus::itemNotFound);
    EXPECT_TRUE(itemsWith("account", "store-replace").empty());
}

TEST_F(SecretServiceKeychainTest, AccountsAndServicesAreSeparateItems) {
    // The three queries differ in a single field each, so any mix-up between account and service
    // would show as a wrong value or a missing item.
    const KeychainItemQuery a{"at.vorn.quillaro.auth", "separate-a"};
    const KeychainItemQuery b{"at.vorn.quillaro.auth", "separate-b"};
    const KeychainItemQuery otherService{"at.vorn.other", "separate-a"};
    ASSERT_EQ(keychain_.storeItem(a, "A"), KeychainStatus::success);
    ASSERT_EQ(keychain_.storeItem(b, "B"), KeychainStatus::success);
    ASSERT_EQ(keychain_.storeItem(otherService, "other"), KeychainStatus::success);
    std::string data;
    ASSERT_EQ(keychain_.copyItemData(a, data), KeychainStatus::success);
    EXPECT_EQ(data, "A");
    // Deleting a must leave b and the other service's item in place, as the reads after it check.
    EXPECT_EQ(keychain_.deleteItem(a), KeychainStatus::success);
    ASSERT_EQ(keychain_.copyItemData(b, data), KeychainStatus::success);
    EXPECT_EQ(data, "B");
    ASSERT_EQ(keychain_.copyItemData(otherService, data), KeychainStatus::success);
    EXPECT_EQ(data, "other");
    EXPECT_EQ(keychain_.deleteItem(b), KeychainStatus::success);
    EXPECT_EQ(keychain_.deleteItem(otherService), KeychainStatus::success);
}

TEST_F(SecretServiceKeychainTest, KeepsLargeAndNonTextValuesByteForByte) {
    const KeychainItemQuery query{"at.vorn.quillaro.auth", "bytes"};
    // 64 KiB of 'x', with a NUL byte at index 10 and 0xFF at index 11: if the value were handled
    // as a C string it would be cut to 10 bytes, and comparing std::strings catches that.
    std::string value(64 * 1024, 'x');
    value[10] = '\0';
    value[11] = '\xFF';
    ASSERT_EQ(keychain_.storeItem(query, value), KeychainStatus::success);
    std::string data;
    ASSERT_EQ(keychain_.copyItemData(query, data), KeychainStatus::success);
    EXPECT_EQ(data, value);
    EXPECT_EQ(keychain_.deleteItem(query), KeychainStatus::success);
}

// Uses no fixture: each case sets DBUS_SESSION_BUS_ADDRESS itself, so the suite's keyring is never
// reached.
TEST(SecretServiceUnavailableTest, NoBusOrNoServiceMeansUnavailable) {
    testing::TemporaryDirectory folder;
    PrivateSecretService busWithoutKeyring;  // a bus on which nobody offers secrets
    // The cases are a socket path inside an empty folder where nothing listens, a string with an
    // unknown transport, and a working bus on which no Secret Service is registered.
    const std::pair<const char*, std::string> cases[] = {
        {"no bus at the address", "unix:path=" + (folder / "no-bus").string()},
        {"not an address", "no-such-transport:"},
        {"a bus without a Secret Service", busWithoutKeyring.address()},
    };
    const KeychainItemQuery query{"at.vorn.quillaro.auth", "refreshToken"};
    for (const auto& [name, address] : cases) {
        SCOPED_TRACE(name);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // A fresh keychain is built for each case after the variable is set.
        SecretServiceKeychain keychain;
        std::string data = "unchanged";
        EXPECT_EQ(keychain.copyItemData(query, data), KeychainStatus::unavailable);
        EXPECT_EQ(data, "unchanged");
        EXPECT_EQ(keychain.storeItem(query, "secret"), KeychainStatus::unavailable);
        EXPECT_EQ(keychain.deleteItem(query), KeychainStatus::unavailable);
    }
    // Nothing was written anywhere in their place.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
}  // namespace quillaro::platform
