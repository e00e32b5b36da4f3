#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillaro/app/Iso8601Dates.hpp"
#include "quillaro/app/LooseValue.hpp"
#include "quillaro/platform/Keychain.hpp"

namespace quillaro::app {

// The account state the native module keeps for the user interface's sign-in: the refresh token
// and two pieces of pending state in the keychain, and the machine's identity. Every value is
// validated and cut to its field's maximum before it is stored and again when it is read back.
// Stateless functions; safe on every thread.

inline constexpr const char* kAuthKeychainService = "at.vorn.quillaro.auth";
inline constexpr const char* kRefreshTokenAccount = "refreshToken";
inline constexpr const char* kPendingOAuthLoginAccount = "pendingOAuthLogin";
inline constexpr const char* kPendingAccountLinkAccount = "pendingAccountLink";

// The value of `platform` in every machine dictionary: the account service and the pending
// sign-in validation know only this one.
inline constexpr const char* kMachinePlatform = "MACOS";

// The base query of every keychain operation: the service "at.vorn.quillaro.auth" and `account`,
// nothing else. `authKeychainQuery` is the one for "refreshToken".
platform::KeychainItemQuery authKeychainQueryForAccount(std::string_view account);
platform::KeychainItemQuery authKeychainQuery();

// {refreshToken, updatedAt: `now` as internet date-time}.
LooseValue authCredentialsPayloadFromRefreshToken(const std::string& refreshToken, Date now);

// The validated pending OAuth login, exactly {intent, provider, state, codeVerifier,
// redirectUri, machine: {machineId, platform, appVersion when non-empty}}, or nothing when any
// field fails: provider one of "apple", "google", "github"; intent "signIn" (also when it is not
// a string) or "linkAccount"; state and codeVerifier trimmed, at most 512 UTF-16 units,
// non-empty; redirectUri likewise with 2000; machine a dictionary whose machineId is trimmed, at
// most 200, non-empty, whose platform is exactly "MACOS", and whose appVersion is trimmed and cut
// to 100.
std::optional<LooseValue> pendingOAuthLoginPayloadFromDictionary(const LooseValue& dictionary);

// The validated pending account link, exactly {linkingToken, provider, existingProviders,
// createdAt}, or nothing when any field fails: linkingToken trimmed, at most 2048, non-empty;
// provider one of "APPLE", "GOOGLE", "GITHUB"; existingProviders an array whose every element is
// one of these (order and repeats kept); createdAt trimmed, at most 64, non-empty and an
// account-link date (`isAccountLinkDate`), stored as that trimmed text.
std::optional<LooseValue> pendingAccountLinkPayloadFromDictionary(const LooseValue& dictionary);

// True when `text` is an internet date-time (`parseISO8601Date`) or one with a fractional second
// ("2026-01-02T03:04:05.678Z", as JavaScript's toISOString writes it): one to nine digits after
// a dot directly after the seconds. Everything else about the form stays strict.
bool isAccountLinkDate(std::string_view text);

// The application's version text from its information list: "<short> (<build>)" when both
// "CFBundleShortVersionString" and "CFBundleVersion" are non-empty strings, the one that is when
// only one is, nothing when neither is.
std::optional<std::string> appVersionFromInformationList(const LooseValue& informationList);

// {machineId, platform "MACOS", appVersion when the information list gives one}.
LooseValue machineIdentityPayload(const std::string& machineId, const LooseValue& informationList);

}  // namespace quillaro::app
