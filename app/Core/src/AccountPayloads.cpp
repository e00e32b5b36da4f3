/*
 * Checks and rebuilds the loosely typed dictionaries that describe a pending OAuth sign-in and a
 * pending account link, and builds the keychain query, credential and machine-identity payloads.
 * The two validators read each field with `valueForKey`, trim or compare it, and return
 * `std::nullopt` as soon as one check fails. When every check passes they return a fresh
 * `LooseValue` that holds only the known keys, so any extra keys in the input are dropped.
 * `isAccountLinkDate` backs the `createdAt` check, and `appVersionFromInformationList` feeds
 * `machineIdentityPayload`.
 */
#include "quillaro/app/AccountPayloads.hpp"

#include <algorithm>
#include <array>

#include "quillaro/app/TrimmedText.hpp"
#include "quillaro/platform/InformationList.hpp"

namespace quillaro::app {
namespace {

// Lower-case names are accepted for a pending OAuth login and upper-case names for an account
// link. `isOneOf` compares exactly, so "Apple" matches neither list.
constexpr std::array<std::string_view, 3> kOAuthProviders{"apple", "google", "github"};
constexpr std::array<std::string_view, 3> kAccountLinkProviders{"APPLE", "GOOGLE", "GITHUB"};
constexpr std::array<std::string_view, 2> kIntents{"signIn", "linkAccount"};

// Linear search that compares the `std::string` against each `string_view`. None of the choices is
// empty, so an empty value, which is what a missing field becomes here, never matches.
template <std::size_t N>
bool isOneOf(const std::string& value, const std::array<std::string_view, N>& choices) {
    return std::find(choices.begin(), choices.end(), value) != choices.end();
}

}  // namespace

// Every auth keychain entry uses `kAuthKeychainService`; only the account name changes.
platform::KeychainItemQuery authKeychainQueryForAccount(std::string_view account) {
    return platform::KeychainItemQuery{kAuthKeychainService, std::string(account)};
}

// The default query addresses the entry stored under `kRefreshTokenAccount`.
platform::KeychainItemQuery authKeychainQuery() {
    return authKeychainQueryForAccount(kRefreshTokenAccount);
}

// Stores the token together with `now` formatted as ISO 8601 under "updatedAt".
LooseValue authCredentialsPayloadFromRefreshToken(const std::string& refreshToken, Date now) {
    return LooseValue{{"refreshToken", refreshToken}, {"updatedAt", formatISO8601Date(now)}};
}

// The provider and intent are checked first, then the trimmed secrets, then the nested machine
// dictionary. The first failed check rejects the whole payload.
std::optional<LooseValue> pendingOAuthLoginPayloadFromDictionary(const LooseValue& dictionary) {
    const std::string provider = stringOrDefault(valueForKey(dictionary, "provider"), "");
    if (!isOneOf(provider, kOAuthProviders)) return std::nullopt;

    // "signIn" is the default passed to `stringOrDefault`; whatever comes back must still be one
    // of the two intents.
    const std::string intent = stringOrDefault(valueForKey(dictionary, "intent"), "signIn");
    if (!isOneOf(intent, kIntents)) return std::nullopt;

    // Each field is trimmed with its own length argument (512, 512, 2000). A field that trims to
    // empty rejects the payload.
    const std::string state = text::trimmedString(valueForKey(dictionary, "state"), 512);
    const std::string codeVerifier =
        text::trimmedString(valueForKey(dictionary, "codeVerifier"), 512);
    const std::string redirectUri =
        text::trimmedString(valueForKey(dictionary, "redirectUri"), 2000);
    const LooseValue* machine = valueForKey(dictionary, "machine");
    // `machine` must be a dictionary before it is dereferenced on the lines below.
    if (state.empty() || codeVerifier.empty() || redirectUri.empty() || !isDictionary(machine)) {
        return std::nullopt;
    }

    const std::string machineId = text::trimmedString(valueForKey(*machine, "machineId"), 200);
    if (machineId.empty()) return std::nullopt;
    // The platform must equal `kMachinePlatform` exactly; the rebuilt payload then writes the
    // constant rather than the input value.
    if (stringOrDefault(valueForKey(*machine, "platform"), "") != kMachinePlatform) {
        return std::nullopt;
    }
    const std::string appVersion = text::trimmedString(valueForKey(*machine, "appVersion"), 100);

    LooseValue machinePayload{{"machineId", machineId}, {"platform", kMachinePlatform}};
    // `appVersion` is optional and is copied only when it is non-empty after trimming.
    if (!appVersion.empty()) machinePayload["appVersion"] = appVersion;
    return LooseValue{{"intent", intent},
                      {"provider", provider},
                      {"state", state},
                      {"codeVerifier", codeVerifier},
                      {"redirectUri", redirectUri},
                      {"machine", std::move(machinePayload)}};
}

std::optional<LooseValue> pendingAccountLinkPayloadFromDictionary(const LooseValue& dictionary) {
    const std::string linkingToken =
        text::trimmedString(valueForKey(dictionary, "linkingToken"), 2048);
    const std::string provider = stringOrDefault(valueForKey(dictionary, "provider"), "");
    const std::string createdAt = text::trimmedString(valueForKey(dictionary, "createdAt"), 64);
    const LooseValue* existing = valueForKey(dictionary, "existingProviders");
    // Every required field is checked before the date, so `isAccountLinkDate` only ever sees
    // non-empty text.
    if (linkingToken.empty() || createdAt.empty() || !isArray(existing) ||
        !isOneOf(provider, kAccountLinkProviders)) {
        return std::nullopt;
    }
    if (!isAccountLinkDate(createdAt)) return std::nullopt;

    LooseValue existingProviders = LooseValue::array();
    // Each element must be one of the upper-case provider names. A single non-matching or
    // non-string element rejects the whole payload. Duplicates are kept in their original order.
    for (const auto& element : *existing) {
        const std::string name = stringOrDefault(element, "");
        if (!isOneOf(name, kAccountLinkProviders)) return std::nullopt;
        existingProviders.push_back(name);
    }
    return LooseValue{{"linkingToken", linkingToken},
                      {"provider", provider},
                      {"existingProviders", std::move(existingProviders)},
                      {"createdAt", createdAt}};
}

// Accepts anything `parseISO8601Date` accepts. Otherwise it accepts a timestamp with 1 to 9
// fractional-second digits by cutting those digits out and parsing again.
bool isAccountLinkDate(std::string_view text) {
    if (parseISO8601Date(text)) return true;
    // "YYYY-MM-DDTHH:MM:SS" then "." and digits, then the zone.
    constexpr std::size_t kSecondsEnd = 19;
    // Requires at least one character after position 19 and a '.' at position 19.
    if (text.size() <= kSecondsEnd + 1 || text[kSecondsEnd] != '.') return false;
    std::size_t zone = kSecondsEnd + 1;
    while (zone < text.size() && text[zone] >= '0' && text[zone] <= '9') ++zone;
    const std::size_t digits = zone - (kSecondsEnd + 1);
    // Example: "YYYY-MM-DDTHH:MM:SS.123Z" has digits at 20 to 22, so `zone` is 23 and `digits` is
    // 3. `whole` becomes the first 19 characters plus "Z". Ten digits, or none, return false.
    if (digits < 1 || digits > 9) return false;
    std::string whole(text.substr(0, kSecondsEnd));
    whole.append(text.substr(zone));
    return parseISO8601Date(whole).has_value();
}

// With short version "1.2" and build "45" the result is "1.2 (45)". If only one of them is
// present, that one is returned alone; if neither is present, the result is nullopt.
std::optional<std::string> appVersionFromInformationList(const LooseValue& informationList) {
    const std::string shortVersion =
        stringOrDefault(valueForKey(informationList, platform::kBundleShortVersionKey), "");
    const std::string build =
        stringOrDefault(valueForKey(informationList, platform::kBundleVersionKey), "");
    if (!shortVersion.empty() && !build.empty()) return shortVersion + " (" + build + ")";
    if (!shortVersion.empty()) return shortVersion;
    if (!build.empty()) return build;
    return std::nullopt;
}

// Same shape as the machine entry that `pendingOAuthLoginPayloadFromDictionary` rebuilds, with
// `appVersion` omitted when the information list has no version.
LooseValue machineIdentityPayload(const std::string& machineId, const LooseValue& informationList) {
    LooseValue payload{{"machineId", machineId}, {"platform", kMachinePlatform}};
    if (auto version = appVersionFromInformationList(informationList)) {
        payload["appVersion"] = *version;
    }
    return payload;
}

}  // namespace quillaro::app
