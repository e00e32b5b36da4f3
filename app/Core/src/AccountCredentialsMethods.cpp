/*
 * Implements the native module's account methods: the refresh-token credentials, the pending OAuth
 * login and the pending account link kept in the keychain, plus the machine identity, OAuth
 * parameter generation and Sign in with Apple. Each exported function is added through a static
 * QuillaroNativeMethodRegistrar with its order number and selector text, and settles its promise
 * once. The three stored values share the load, save and clear helpers, which differ only in
 * keychain account, validator and message table. A module without a keychain or secure random
 * source falls back to NoKeychain or an OpenSSL source, and makeAppleSignInCoordinator builds the
 * coordinator that signInWithApple reaches through a weak pointer.
 */
#include "quillaro/app/AccountCredentialsMethods.hpp"

#include <string>
#include <utility>

#include "quillaro/app/AccountPayloads.hpp"
#include "quillaro/app/OAuthParameters.hpp"
#include "quillaro/app/QuillaroNative.hpp"
#include "quillaro/platform/UnavailableAppleIDAuthorization.hpp"
#include "quillaro/support/Utf8.hpp"

namespace quillaro::app {
namespace {

// The messages of one keychain-backed value, by operation.
struct StoredValueMessages {
    // Each code/message pair is the reject reason for one failing step; in the shown code the
    // encode pair is read only by savePendingState.
    const char* loadCode;
    const char* loadMessage;
    const char* invalidCode;
    const char* invalidMessage;
    const char* encodeCode;
    const char* encodeMessage;
    const char* saveCode;
    const char* saveMessage;
    const char* clearCode;
    const char* clearMessage;
};

// The encode pair is empty because saveAuthCredentials stores the token text directly and never
// encodes JSON, so it never rejects with an encode code.
constexpr StoredValueMessages kCredentials{"auth_credentials_load_failed",
                                           "Auth credentials could not be loaded.",
                                           "auth_credentials_invalid",
                                           "Refresh token is required.",
                                           "",
                                           "",
                                           "auth_credentials_save_failed",
                                           "Auth credentials could not be saved.",
                                           "auth_credentials_clear_failed",
                                           "Auth credentials could not be cleared."};

constexpr StoredValueMessages kPendingOAuthLogin{
    "pending_oauth_login_load_failed",   "Pending OAuth login state could not be loaded.",
    "pending_oauth_login_invalid",       "Pending OAuth login state is invalid.",
    "pending_oauth_login_encode_failed", "Pending OAuth login state could not be encoded.",
    "pending_oauth_login_save_failed",   "Pending OAuth login state could not be saved.",
    "pending_oauth_login_clear_failed",  "Pending OAuth login state could not be cleared."};

constexpr StoredValueMessages kPendingAccountLink{
    "pending_account_link_load_failed",   "Pending account link state could not be loaded.",
    "pending_account_link_invalid",       "Pending account link state is invalid.",
    "pending_account_link_encode_failed", "Pending account link state could not be encoded.",
    "pending_account_link_save_failed",   "Pending account link state could not be saved.",
    "pending_account_link_clear_failed",  "Pending account link state could not be cleared."};

// The keychain of a machine that has none: nothing can be read, stored or deleted.
class NoKeychain final : public platform::Keychain {
  public:
    // Leaves `data` untouched and reports unavailable, so every loader rejects with its load code
    // instead of resolving null as for a missing item.
    platform::KeychainStatus copyItemData(const platform::KeychainItemQuery&,
                                          std::string&) override {
        return platform::KeychainStatus::unavailable;
    }
    platform::KeychainStatus storeItem(const platform::KeychainItemQuery&,
                                       std::string_view) override {
        return platform::KeychainStatus::unavailable;
    }
    // Unavailable rather than itemNotFound, so clearStoredValue rejects instead of counting the
    // value as cleared.
    platform::KeychainStatus deleteItem(const platform::KeychainItemQuery&) override {
        return platform::KeychainStatus::unavailable;
    }
};

// One process-wide NoKeychain stands in for a missing keychain, so callers never dereference null
// and every operation fails cleanly with its reject code.
platform::Keychain& keychainOf(QuillaroNative& native) {
    static NoKeychain none;
    return native.keychain() != nullptr ? *native.keychain() : none;
}

// Used by createOAuthParameters and makeAppleSignInCoordinator; the static OpenSSL source is built
// on first use and shared afterwards.
platform::SecureRandom& secureRandomOf(platform::SecureRandom* given) {
    static platform::OpenSslSecureRandom openssl;
    return given != nullptr ? *given : openssl;
}

using Validator = std::optional<LooseValue> (*)(const LooseValue&);

// Reads the item of `account`: null when there is none, the stored payload through `validate`
// (null when it no longer validates; the item stays), or the load rejection.
void loadPendingState(QuillaroNative& native, const char* account, Validator validate,
                      const StoredValueMessages& messages, const platform::Promise& promise) {
    std::string data;
    // Only success goes on to parsing; itemNotFound resolves null, and every other status rejects
    // with the load code.
    switch (keychainOf(native).copyItemData(authKeychainQueryForAccount(account), data)) {
        case platform::KeychainStatus::success:
            break;
        case platform::KeychainStatus::itemNotFound:
            promise.resolve(nullptr);
            return;
        default:
            promise.reject(messages.loadCode, messages.loadMessage);
            return;
    }
    // Parsing with exceptions off turns malformed stored text into a non-dictionary, which the
    // next check resolves as null, the same as a missing item.
    LooseValue stored = LooseValue::parse(data, nullptr, /*allow_exceptions=*/false);
    if (!isDictionary(stored)) {
        promise.resolve(nullptr);
        return;
    }
    // A stored payload that no longer passes the current validator resolves null but is not
    // deleted; the next save overwrites it.
    auto payload = validate(stored);
    promise.resolve(payload ? std::move(*payload) : LooseValue(nullptr));
}

// Validates `argument` (absent counts as an empty dictionary), stores its compact JSON under
// `account` and resolves the validated payload.
void savePendingState(QuillaroNative& native, const LooseValue& argument, const char* account,
                      Validator validate, const StoredValueMessages& messages,
                      const platform::Promise& promise) {
    // A missing argument becomes {}, so the validator alone decides; when it refuses {}, the call
    // rejects with the invalid code.
    auto payload = validate(argument.is_null() ? LooseValue::object() : argument);
    if (!payload) {
        promise.reject(messages.invalidCode, messages.invalidMessage);
        return;
    }
    std::string data;
    try {
        // Compact JSON; dump throws on string contents it cannot write as UTF-8, which is caught
        // and reported with the encode code and the library's message.
        data = payload->dump();
    } catch (const nlohmann::json::exception& error) {
        promise.reject(messages.encodeCode, messages.encodeMessage,
                       nativeError(messages.encodeCode, error.what()));
        return;
    }
    // An empty dump is refused as well, since a later load could not parse it back into a
    // dictionary.
    if (data.empty()) {
        promise.reject(messages.encodeCode, messages.encodeMessage,
                       nativeError(messages.encodeCode, std::nullopt));
        return;
    }
    // The promise resolves only after the keychain store succeeds; any other status leaves
    // whatever was stored before in place.
    if (keychainOf(native).storeItem(authKeychainQueryForAccount(account), data) !=
        platform::KeychainStatus::success) {
        promise.reject(messages.saveCode, messages.saveMessage);
        return;
    }
    promise.resolve(std::move(*payload));
}

// Deletes the item of `account`; a missing one counts as cleared.
void clearStoredValue(QuillaroNative& native, const char* account, LooseValue cleared,
                      const StoredValueMessages& messages, const platform::Promise& promise) {
    // Deleting is idempotent: itemNotFound counts as success, so clearing twice resolves twice
    // with `cleared` (null for credentials, true for the pending states).
    const auto status = keychainOf(native).deleteItem(authKeychainQueryForAccount(account));
    if (status == platform::KeychainStatus::success ||
        status == platform::KeychainStatus::itemNotFound) {
        promise.resolve(std::move(cleared));
    } else {
        promise.reject(messages.clearCode, messages.clearMessage);
    }
}

void getMachineIdentity(QuillaroNative& native, const LooseValue&, platform::Promise promise) {
    std::optional<std::string> identity;
    // Both a module without a machine identity source and an empty platform UUID reject with
    // machine_identity_unavailable.
    if (native.machineIdentity() != nullptr) identity = native.machineIdentity()->platformUUID();
    if (!identity || identity->empty()) {
        promise.reject("machine_identity_unavailable", "macOS machine identity is unavailable.");
        return;
    }
    promise.resolve(machineIdentityPayload(*identity, native.informationList()));
}

void loadAuthCredentials(QuillaroNative& native, const LooseValue&, platform::Promise promise) {
    std::string data;
    // Same status handling as loadPendingState, but the item is the raw token text rather than
    // JSON.
    switch (keychainOf(native).copyItemData(authKeychainQuery(), data)) {
        case platform::KeychainStatus::success:
            break;
        case platform::KeychainStatus::itemNotFound:
            promise.resolve(nullptr);
            return;
        default:
            promise.reject(kCredentials.loadCode, kCredentials.loadMessage);
            return;
    }
    // Stored bytes that decode to empty text resolve null, as though no token were saved.
    const std::string token = support::decodeUtf8OrEmpty(data);
    if (token.empty()) {
        promise.resolve(nullptr);
        return;
    }
    // The payload is rebuilt on every load from the token and the current date, so nothing but the
    // token text itself is stored.
    promise.resolve(authCredentialsPayloadFromRefreshToken(token, currentDate()));
}

void saveAuthCredentials(QuillaroNative& native, const LooseValue& credentials,
                         platform::Promise promise) {
    // The token is stored as given: not trimmed, not cut.
    const std::string token = stringOrDefault(valueForKey(credentials, "refreshToken"), "");
    if (token.empty()) {
        promise.reject(kCredentials.invalidCode, kCredentials.invalidMessage);
        return;
    }
    if (keychainOf(native).storeItem(authKeychainQuery(), token) !=
        platform::KeychainStatus::success) {
        promise.reject(kCredentials.saveCode, kCredentials.saveMessage);
        return;
    }
    promise.resolve(authCredentialsPayloadFromRefreshToken(token, currentDate()));
}

void clearAuthCredentials(QuillaroNative& native, const LooseValue&, platform::Promise promise) {
    // Credentials clear to null; the pending states below clear to true.
    clearStoredValue(native, kRefreshTokenAccount, nullptr, kCredentials, promise);
}

void loadPendingOAuthLogin(QuillaroNative& native, const LooseValue&, platform::Promise promise) {
    loadPendingState(native, kPendingOAuthLoginAccount, &pendingOAuthLoginPayloadFromDictionary,
                     kPendingOAuthLogin, promise);
}

void savePendingOAuthLogin(QuillaroNative& native, const LooseValue& login,
                           platform::Promise promise) {
    savePendingState(native, login, kPendingOAuthLoginAccount,
                     &pendingOAuthLoginPayloadFromDictionary, kPendingOAuthLogin, promise);
}

void clearPendingOAuthLogin(QuillaroNative& native, const LooseValue&, platform::Promise promise) {
    clearStoredValue(native, kPendingOAuthLoginAccount, true, kPendingOAuthLogin, promise);
}

void loadPendingAccountLink(QuillaroNative& native, const LooseValue&, platform::Promise promise) {
    loadPendingState(native, kPendingAccountLinkAccount, &pendingAccountLinkPayloadFromDictionary,
                     kPendingAccountLink, promise);
}

void savePendingAccountLink(QuillaroNative& native, const LooseValue& link,
                            platform::Promise promise) {
    savePendingState(native, link, kPendingAccountLinkAccount,
                     &pendingAccountLinkPayloadFromDictionary, kPendingAccountLink, promise);
}

void clearPendingAccountLink(QuillaroNative& native, const LooseValue&, platform::Promise promise) {
    clearStoredValue(native, kPendingAccountLinkAccount, true, kPendingAccountLink, promise);
}

void createOAuthParameters(QuillaroNative& native, const LooseValue&, platform::Promise promise) {
    // oauthParametersPayload gives nothing when generation fails, which rejects with
    // oauth_parameters_failed.
    auto payload = oauthParametersPayload(secureRandomOf(native.secureRandom()));
    if (!payload) {
        promise.reject("oauth_parameters_failed", "OAuth parameters could not be generated.");
        return;
    }
    promise.resolve(std::move(*payload));
}

void signInWithApple(QuillaroNative& native, const LooseValue&, platform::Promise promise) {
    // The method queue only queues the work; the coordinator settles the promise later on the main
    // queue, and the weak pointer keeps the queued block from extending the coordinator's life.
    native.mainQueue().async(
        [weak = std::weak_ptr<AppleSignInCoordinator>(native.appleSignIn()), promise] {
            // A module gone meanwhile leaves the promise to be abandoned (and so rejected).
            if (auto coordinator = weak.lock()) coordinator->startAppleSignIn(promise);
        });
}

// Selector text for React Native: for example, withDictionary("saveAuthCredentials",
// "credentials") gives "saveAuthCredentials:(NSDictionary *)credentials
// resolve:(RCTPromiseResolveBlock)resolve reject:(RCTPromiseRejectBlock)reject".
constexpr const char* kPromiseTail =
    "resolve:(RCTPromiseResolveBlock)resolve reject:(RCTPromiseRejectBlock)reject";
// Joined straight to the name: withoutArgument("getMachineIdentity") gives
// "getMachineIdentity:(RCTPromiseResolveBlock)resolve reject:(RCTPromiseRejectBlock)reject".
constexpr const char* kPromiseOnly =
    ":(RCTPromiseResolveBlock)resolve reject:(RCTPromiseRejectBlock)reject";

platform::ExportRecord withoutArgument(const std::string& name) {
    return {"", name + kPromiseOnly};
}

platform::ExportRecord withDictionary(const std::string& name, const std::string& argument) {
    return {"", name + ":(NSDictionary *)" + argument + " " + kPromiseTail};
}

// Each registrar runs during static initialisation; the leading numbers 6 to 17 place these
// methods in the module's declaration order and must not clash with other components' numbers.
const QuillaroNativeMethodRegistrar registerGetMachineIdentity{
    {6, withoutArgument("getMachineIdentity"), &getMachineIdentity}};
const QuillaroNativeMethodRegistrar registerLoadAuthCredentials{
    {7, withoutArgument("loadAuthCredentials"), &loadAuthCredentials}};
const QuillaroNativeMethodRegistrar registerSaveAuthCredentials{
    {8, withDictionary("saveAuthCredentials", "credentials"), &saveAuthCredentials}};
const QuillaroNativeMethodRegistrar registerClearAuthCredentials{
    {9, withoutArgument("clearAuthCredentials"), &clearAuthCredentials}};
const QuillaroNativeMethodRegistrar registerLoadPendingOAuthLogin{
    {10, withoutArgument("loadPendingOAuthLogin"), &loadPendingOAuthLogin}};
const QuillaroNativeMethodRegistrar registerSavePendingOAuthLogin{
    {11, withDictionary("savePendingOAuthLogin", "login"), &savePendingOAuthLogin}};
const QuillaroNativeMethodRegistrar registerClearPendingOAuthLogin{
    {12, withoutArgument("clearPendingOAuthLogin"), &clearPendingOAuthLogin}};
const QuillaroNativeMethodRegistrar registerLoadPendingAccountLink{
    {13, withoutArgument("loadPendingAccountLink"), &loadPendingAccountLink}};
const QuillaroNativeMethodRegistrar registerSavePendingAccountLink{
    {14, withDictionary("savePendingAccountLink", "link"), &savePendingAccountLink}};
const QuillaroNativeMethodRegistrar registerClearPendingAccountLink{
    {15, withoutArgument("clearPendingAccountLink"), &clearPendingAccountLink}};
const QuillaroNativeMethodRegistrar registerCreateOAuthParameters{
    {16, withoutArgument("createOAuthParameters"), &createOAuthParameters}};
const QuillaroNativeMethodRegistrar registerSignInWithApple{
    {17, withoutArgument("signInWithApple"), &signInWithApple}};

}  // namespace

// Builds the coordinator that signInWithApple reaches through native.appleSignIn(), substituting
// an unavailable authorization service when the services provide none.
std::shared_ptr<AppleSignInCoordinator> makeAppleSignInCoordinator(
    QuillaroNativeServices& services) {
    // The coordinator together with the stand-ins it may need, freed with it.
    struct Holder {
        // Set only when no Apple ID authorization service was supplied; it must outlive the
        // coordinator, which holds a reference to it.
        std::unique_ptr<platform::AppleIDAuthorizationServices> unavailable;
        std::optional<AppleSignInCoordinator> coordinator;
    };
    auto holder = std::make_shared<Holder>();
    platform::AppleIDAuthorizationServices* authorization = services.appleIDAuthorization;
    if (authorization == nullptr) {
        holder->unavailable =
            std::make_unique<platform::UnavailableAppleIDAuthorization>(services.mainQueue);
        authorization = holder->unavailable.get();
    }
    holder->coordinator.emplace(*authorization, secureRandomOf(services.secureRandom),
                                services.application);
    return std::shared_ptr<AppleSignInCoordinator>(holder, &*holder->coordinator);
}

}  // namespace quillaro::app
