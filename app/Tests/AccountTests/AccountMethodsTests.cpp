/*
 * Exercises the twelve account methods that QuillaroNative exports, calling them by name through
 * callMethod and checking each Settlement. Most tests build a module over doubles through
 * ModuleFixture, with an in-memory keychain that can be told to fail its next operation. The last
 * two tests run against a private Secret Service keyring and against a session bus that does not
 * exist. Each test checks whether a call resolved or rejected, its code and message, and what the
 * keychain holds afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ModuleCalls.hpp"
#include "PrivateSecretService.hpp"
#include "quillaro/app/AccountPayloads.hpp"
#include "quillaro/app/FakeHelperCommandClient.hpp"
#include "quillaro/app/NativeModuleDoubles.hpp"
#include "quillaro/app/QuillaroNative.hpp"
#include "quillaro/app/StoredSessionMonitor.hpp"
#include "quillaro/platform/FakeLaunchDaemonQuery.hpp"
#include "quillaro/platform/InMemoryKeychain.hpp"
#include "quillaro/platform/MainRunLoop.hpp"
#include "quillaro/platform/RecordingAdministratorPrompt.hpp"
#include "quillaro/platform/SecretServiceKeychain.hpp"
#include "quillaro/support/RecordingToolRunner.hpp"

namespace quillaro::app {
namespace {

using accounttest::callMethod;
using accounttest::Settlement;
using Json = nlohmann::json;

// The module over doubles, with the keychain, identity and generator a test names.
struct ModuleFixture : NativeModuleDoubles {
    // A fixed identity lets the resolved machineId be compared exactly.
    platform::FixedMachineIdentity identity{"7E1A69B0-9ED4-4501-AA09-DF3949FC693F"};
    // Draws and failures queued on it drive createOAuthParameters. With nothing queued it still
    // produces values, as the first call in OAuthParameters shows.
    platform::ScriptedSecureRandom random;

    // Each call builds a fresh module that shares the fixture's identity and random source, so a
    // later module sees the same machine. A null keychain means the module has none, and a null
    // machine selects the fixture's identity.
    std::unique_ptr<QuillaroNative> module(platform::Keychain* keychain,
                                           Json informationList = Json::object(),
                                           platform::MachineIdentity* machine = nullptr) {
        // Starts from the doubles' services and replaces only the keychain, identity and random
        // source.
        QuillaroNativeServices services = NativeModuleDoubles::services(std::move(informationList));
        services.keychain = keychain;
        services.machineIdentity = machine != nullptr ? machine : &identity;
        services.secureRandom = &random;
        return std::make_unique<QuillaroNative>(services);
    }
};

// Checks that the call settled and did not resolve, printing the resolved value if it unexpectedly
// did, then compares the code and message.
void expectRejected(const Settlement& outcome, const std::string& code,
                    const std::string& message) {
    EXPECT_TRUE(outcome.settled);
    EXPECT_FALSE(outcome.resolved) << outcome.value.dump();
    EXPECT_EQ(outcome.code, code);
    EXPECT_EQ(outcome.message, message);
}

// The state has surrounding spaces so a save can be seen to trim it. The lowercase "github"
// provider is accepted, while "GitHub" is refused later.
Json validLogin() {
    return Json{{"provider", "github"},
                {"state", " state "},
                {"codeVerifier", "verifier"},
                {"redirectUri", "quillaro://auth"},
                {"machine", {{"machineId", "ID"}, {"platform", "MACOS"}}}};
}

Json validLink() {
    return Json{{"linkingToken", "link"},
                {"provider", "APPLE"},
                {"existingProviders", {"GOOGLE"}},
                {"createdAt", "2026-01-02T03:04:05.678Z"}};
}

// Collects names from getMachineIdentity through signInWithApple, so methods exported before or
// after that run do not affect the result.
TEST(AccountMethodsTest, ExportsTheTwelveMethodsInDeclarationOrder) {
    ModuleFixture fixture;
    auto native = fixture.module(nullptr);
    std::vector<std::string> names;
    for (const auto& method : native->methods()) {
        const auto name = method.record.exportedName();
        // A non-empty names list means collection has begun; if getMachineIdentity is never found,
        // names stays empty and the check fails.
        if (name == "getMachineIdentity" || names.size() > 0) names.push_back(name);
        if (name == "signInWithApple") break;
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "getMachineIdentity", "loadAuthCredentials", "saveAuthCredentials",
                  "clearAuthCredentials", "loadPendingOAuthLogin", "savePendingOAuthLogin",
                  "clearPendingOAuthLogin", "loadPendingAccountLink", "savePendingAccountLink",
                  "clearPendingAccountLink", "createOAuthParameters", "signInWithApple"}));
}

TEST(AccountMethodsTest, MachineIdentity) {
    ModuleFixture fixture;
    // appVersion joins the short version and the build as "1.0 (7)".
    auto native = fixture.module(
        nullptr, Json{{"CFBundleShortVersionString", "1.0"}, {"CFBundleVersion", "7"}});
    auto outcome = callMethod(*native, "getMachineIdentity");
    ASSERT_TRUE(outcome.resolved);
    EXPECT_EQ(outcome.value, (Json{{"machineId", "7E1A69B0-9ED4-4501-AA09-DF3949FC693F"},
                                   {"platform", "MACOS"},
                                   {"appVersion", "1.0 (7)"}}));

    // An identity holding no value makes the call reject instead of resolving with an empty
    // machineId.
    platform::FixedMachineIdentity none(std::nullopt);
    auto without = fixture.module(nullptr, Json::object(), &none);
    expectRejected(callMethod(*without, "getMachineIdentity"), "machine_identity_unavailable",
                   "macOS machine identity is unavailable.");
}

TEST(AccountMethodsTest, RefreshTokenIsStoredAsGivenAndLoadedWithAFreshDate) {
    ModuleFixture fixture;
    platform::InMemoryKeychain keychain;
    auto native = fixture.module(&keychain);
    const auto query = authKeychainQuery();

    EXPECT_EQ(callMethod(*native, "loadAuthCredentials").value, nullptr);
    // A token of only spaces is accepted and kept untrimmed, unlike the empty string, which the
    // next test refuses.
    auto saved =
        callMethod(*native, "saveAuthCredentials", Json::array({{{"refreshToken", "  "}}}));
    ASSERT_TRUE(saved.resolved);
    EXPECT_EQ(saved.value["refreshToken"], "  ") << "white space is a token too";
    EXPECT_TRUE(parseISO8601Date(saved.value["updatedAt"].get<std::string>()));
    // The keychain holds the bare token rather than a JSON document.
    EXPECT_EQ(keychain.item(query), "  ");
    EXPECT_EQ(query.service, "at.vorn.quillaro.auth");
    EXPECT_EQ(query.account, "refreshToken");

    // Each load dates its payload anew: once the clock has passed a second, the same token
    // comes with a later date.
    auto first = callMethod(*native, "loadAuthCredentials");
    EXPECT_EQ(first.value["refreshToken"], "  ");
    Settlement later;
    // The deadline caps the polling at ten seconds, so a clock that never advances fails the
    // comparison below instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        later = callMethod(*native, "loadAuthCredentials");
    } while (later.value["updatedAt"] == first.value["updatedAt"] &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(later.value["refreshToken"], "  ");
    // Compares the date strings as text, which only orders correctly while both use the same ISO
    // 8601 layout.
    EXPECT_GT(later.value["updatedAt"].get<std::string>(),
              first.value["updatedAt"].get<std::string>());

    // An empty or undecodable stored value reads as no credentials.
    keychain.setItem(query, "");
    EXPECT_EQ(callMethod(*native, "loadAuthCredentials").value, nullptr);
    keychain.setItem(query, "\xFF\xFE");
    EXPECT_EQ(callMethod(*native, "loadAuthCredentials").value, nullptr);

    // Auth clearing resolves null, whereas the pending-state clears resolve true.
    EXPECT_EQ(callMethod(*native, "clearAuthCredentials").value, nullptr);
    EXPECT_FALSE(keychain.item(query));
    auto again = callMethod(*native, "clearAuthCredentials");
    EXPECT_TRUE(again.resolved) << "clearing nothing is no error";
    EXPECT_EQ(again.value, nullptr);
}

TEST(AccountMethodsTest, InvalidArgumentsAreRefusedBeforeTheKeychain) {
    ModuleFixture fixture;
    platform::InMemoryKeychain keychain;
    auto native = fixture.module(&keychain);
    // Each list is refused: no argument, a null, a non-string token, an empty token, and a bare
    // string instead of a dictionary.
    for (const Json& arguments :
         {Json::array(), Json::array({nullptr}), Json::array({{{"refreshToken", 5}}}),
          Json::array({{{"refreshToken", ""}}}), Json::array({"token"})}) {
        expectRejected(callMethod(*native, "saveAuthCredentials", arguments),
                       "auth_credentials_invalid", "Refresh token is required.");
    }
    Json login = validLogin();
    // Provider matching is case-sensitive here: "GitHub" is refused while "github" passes.
    login["provider"] = "GitHub";
    for (const Json& arguments : {Json::array(), Json::array({login})}) {
        auto outcome = callMethod(*native, "savePendingOAuthLogin", arguments);
        expectRejected(outcome, "pending_oauth_login_invalid",
                       "Pending OAuth login state is invalid.");
        EXPECT_FALSE(outcome.error);
    }
    Json link = validLink();
    link["existingProviders"] = {"APPLE", "apple"};
    for (const Json& arguments : {Json::array(), Json::array({link})}) {
        expectRejected(callMethod(*native, "savePendingAccountLink", arguments),
                       "pending_account_link_invalid", "Pending account link state is invalid.");
    }
    // Shows that validation runs before any keychain read or write, since no operation was
    // recorded.
    EXPECT_TRUE(keychain.operations().empty());
}

TEST(AccountMethodsTest, PendingStateRoundTripsValidatedAndInvalidStoredStateLoadsNull) {
    ModuleFixture fixture;
    platform::InMemoryKeychain keychain;
    auto native = fixture.module(&keychain);

    auto login = callMethod(*native, "savePendingOAuthLogin", Json::array({validLogin()}));
    ASSERT_TRUE(login.resolved);
    // Saving fills in intent "signIn" and trims the state, and the keychain then holds exactly the
    // resolved JSON.
    EXPECT_EQ(login.value["intent"], "signIn");
    EXPECT_EQ(login.value["state"], "state");
    EXPECT_EQ(Json::parse(*keychain.item(authKeychainQueryForAccount("pendingOAuthLogin"))),
              login.value);
    EXPECT_EQ(callMethod(*native, "loadPendingOAuthLogin").value, login.value);

    auto link = callMethod(*native, "savePendingAccountLink", Json::array({validLink()}));
    ASSERT_TRUE(link.resolved);
    // The fractional seconds of createdAt are kept as given.
    EXPECT_EQ(link.value["createdAt"], "2026-01-02T03:04:05.678Z");
    EXPECT_EQ(callMethod(*native, "loadPendingAccountLink").value, link.value);

    // Stored state that no longer validates (or is no dictionary, or no JSON) loads as null and
    // stays where it is.
    const auto linkQuery = authKeychainQueryForAccount("pendingAccountLink");
    for (
        const std::string stored :
        {R"({"linkingToken":"x","provider":"apple","existingProviders":[],"createdAt":"2026-01-02T03:04:05Z"})",
         "[1,2]", "\"text\"", "{not json", ""}) {
        keychain.setItem(linkQuery, stored);
        auto loaded = callMethod(*native, "loadPendingAccountLink");
        EXPECT_TRUE(loaded.resolved) << stored;
        EXPECT_EQ(loaded.value, nullptr) << stored;
        // A load that rejects stored state leaves it in place rather than deleting it.
        EXPECT_EQ(keychain.item(linkQuery), stored);
    }

    for (const char* method : {"clearPendingOAuthLogin", "clearPendingAccountLink"}) {
        // Clearing twice resolves true both times, so clearing an absent item is no error.
        EXPECT_EQ(callMethod(*native, method).value, true) << method;
        EXPECT_EQ(callMethod(*native, method).value, true) << method << " again";
    }
    EXPECT_EQ(callMethod(*native, "loadPendingOAuthLogin").value, nullptr);
    EXPECT_EQ(callMethod(*native, "loadPendingAccountLink").value, nullptr);
}

TEST(AccountMethodsTest, KeychainFailuresRejectWithEachMethodsCodeAndAFailedSaveKeepsTheOldValue) {
    struct Case {
        const char* load;
        const char* save;
        const char* clear;
        Json argument;
        const char* account;
        std::string loadCode, loadMessage, saveCode, saveMessage, clearCode, clearMessage;
    };
    const Case cases[] = {
        {"loadAuthCredentials", "saveAuthCredentials", "clearAuthCredentials",
         Json{{"refreshToken", "new"}}, "refreshToken", "auth_credentials_load_failed",
         "Auth credentials could not be loaded.", "auth_credentials_save_failed",
         "Auth credentials could not be saved.", "auth_credentials_clear_failed",
         "Auth credentials could not be cleared."},
        {"loadPendingOAuthLogin", "savePendingOAuthLogin", "clearPendingOAuthLogin", validLogin(),
         "pendingOAuthLogin", "pending_oauth_login_load_failed",
         "Pending OAuth login state could not be loaded.", "pending_oauth_login_save_failed",
         "Pending OAuth login state could not be saved.", "pending_oauth_login_clear_failed",
         "Pending OAuth login state could not be cleared."},
        {"loadPendingAccountLink", "savePendingAccountLink", "clearPendingAccountLink", validLink(),
         "pendingAccountLink", "pending_account_link_load_failed",
         "Pending account link state could not be loaded.", "pending_account_link_save_failed",
         "Pending account link state could not be saved.", "pending_account_link_clear_failed",
         "Pending account link state could not be cleared."},
    };
    // Every method trio runs once per failure status, each time on a fresh fixture and keychain,
    // so one case's armed failure cannot leak into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.save);
        for (auto status :
             {platform::KeychainStatus::failed, platform::KeychainStatus::unavailable}) {
            ModuleFixture fixture;
            platform::InMemoryKeychain keychain;
            auto native = fixture.module(&keychain);
            const auto query = authKeychainQueryForAccount(c.account);
            // Seeding "old" lets a failed save or clear be shown to leave the stored value
            // untouched.
            keychain.setItem(query, "old");

            // Each failNext call arms the failure for one operation only, so the save and clear
            // that follow need their own.
            keychain.failNextCopy(status);
            auto load = callMethod(*native, c.load);
            expectRejected(load, c.loadCode, c.loadMessage);
            EXPECT_FALSE(load.error);

            keychain.failNextStore(status);
            auto save = callMethod(*native, c.save, Json::array({c.argument}));
            expectRejected(save, c.saveCode, c.saveMessage);
            EXPECT_FALSE(save.error);
            EXPECT_EQ(keychain.item(query), "old");

            keychain.failNextDelete(status);
            expectRejected(callMethod(*native, c.clear), c.clearCode, c.clearMessage);
            EXPECT_EQ(keychain.item(query), "old");
        }
        // Without any keychain the same codes come back, and nothing is kept elsewhere.
        ModuleFixture fixture;
        auto native = fixture.module(nullptr);
        expectRejected(callMethod(*native, c.load), c.loadCode, c.loadMessage);
        expectRejected(callMethod(*native, c.save, Json::array({c.argument})), c.saveCode,
                       c.saveMessage);
        expectRejected(callMethod(*native, c.clear), c.clearCode, c.clearMessage);
    }
}

TEST(AccountMethodsTest, OAuthParameters) {
    ModuleFixture fixture;
    auto native = fixture.module(nullptr);
    auto outcome = callMethod(*native, "createOAuthParameters");
    ASSERT_TRUE(outcome.resolved);
    // Exactly the four keys below, and no others.
    EXPECT_EQ(outcome.value.size(), 4u);
    for (const char* key : {"codeVerifier", "codeChallenge", "state", "nonce"}) {
        EXPECT_EQ(outcome.value[key].get<std::string>().size(), 43u) << key;
    }
    // A short draw followed by a failure makes the whole call reject with one code instead of
    // resolving with partial parameters.
    fixture.random.addDraw("a");
    fixture.random.addFailure();
    expectRejected(callMethod(*native, "createOAuthParameters"), "oauth_parameters_failed",
                   "OAuth parameters could not be generated.");
}

// The twelve methods' keychain part against a real Secret Service: what one module stores, a
// module made later (as after a restart) loads.
TEST(AccountMethodsSecretServiceTest, SaveLoadAndClearThroughTheRealKeyring) {
    // Runs a private keyring on its own session bus so the test does not touch the user's real
    // keyring.
    accounttest::PrivateSecretService service;
    service.useAsSessionBus();
    service.startKeyring();
    platform::SecretServiceKeychain keychain;
    ModuleFixture fixture;
    {
        auto native = fixture.module(&keychain);
        EXPECT_EQ(callMethod(*native, "loadAuthCredentials").value, nullptr);
        ASSERT_TRUE(
            callMethod(*native, "saveAuthCredentials", Json::array({{{"refreshToken", "token-1"}}}))
                .resolved);
        // The second save replaces the first, which the later load of "token-2" confirms.
        ASSERT_TRUE(
            callMethod(*native, "saveAuthCredentials", Json::array({{{"refreshToken", "token-2"}}}))
                .resolved);
        ASSERT_TRUE(
            callMethod(*native, "savePendingOAuthLogin", Json::array({validLogin()})).resolved);
        ASSERT_TRUE(
            callMethod(*native, "savePendingAccountLink", Json::array({validLink()})).resolved);
    }
    auto native = fixture.module(&keychain);
    EXPECT_EQ(callMethod(*native, "loadAuthCredentials").value["refreshToken"], "token-2");
    EXPECT_EQ(callMethod(*native, "loadPendingOAuthLogin").value["provider"], "github");
    EXPECT_EQ(callMethod(*native, "loadPendingAccountLink").value["createdAt"],
              "2026-01-02T03:04:05.678Z");
    EXPECT_EQ(callMethod(*native, "clearAuthCredentials").value, nullptr);
    EXPECT_EQ(callMethod(*native, "clearPendingOAuthLogin").value, true);
    EXPECT_EQ(callMethod(*native, "clearPendingAccountLink").value, true);
    // Clearing an already cleared link still resolves true against the real keyring.
    EXPECT_EQ(callMethod(*native, "clearPendingAccountLink").value, true);
    EXPECT_EQ(callMethod(*native, "loadAuthCredentials").value, nullptr);
    EXPECT_EQ(callMethod(*native, "loadPendingOAuthLogin").value, nullptr);
    EXPECT_EQ(callMethod(*native, "loadPendingAccountLink").value, nullptr);
}

TEST(AccountMethodsSecretServiceTest, WithoutASessionBusEveryKeychainMethodRejects) {
    testing::TemporaryDirectory folder;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
    platform::SecretServiceKeychain keychain;
    ModuleFixture fixture;
    auto native = fixture.module(&keychain);
    const std::pair<const char*, const char*> calls[] = {
        {"loadAuthCredentials", "auth_credentials_load_failed"},
        {"saveAuthCredentials", "auth_credentials_save_failed"},
        {"clearAuthCredentials", "auth_credentials_clear_failed"},
        {"loadPendingOAuthLogin", "pending_oauth_login_load_failed"},
        {"savePendingOAuthLogin", "pending_oauth_login_save_failed"},
        {"clearPendingOAuthLogin", "pending_oauth_login_clear_failed"},
        {"loadPendingAccountLink", "pending_account_link_load_failed"},
        {"savePendingAccountLink", "pending_account_link_save_failed"},
        {"clearPendingAccountLink", "pending_account_link_clear_failed"},
    };
    for (const auto& [method, code] : calls) {
        Json argument = std::string(method) == "saveAuthCredentials"
                            ? Json{{"refreshToken", "secret"}}
                        : std::string(method) == "savePendingOAuthLogin"  ? validLogin()
                        : std::string(method) == "savePendingAccountLink" ? validLink()
                                                                          : Json(nullptr);
        // Load and clear methods get a null argument; only the save methods need a real payload to
        // get past validation to the keychain.
        auto outcome = callMethod(*native, method, Json::array({argument}));
        EXPECT_FALSE(outcome.resolved) << method;
        EXPECT_EQ(outcome.code, code) << method;
    }
    // The empty folder shows the failed connections created no socket or file there.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
}  // namespace quillaro::app
