#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillaro::app {

// A JSON-shaped dynamic value: what the user interface passes in and what is read back from user
// defaults, JSON files or the helper's output. Kinds: dictionary (object), array, string, number
// (a boolean counts as a number), null (its own kind). A missing key is "absent" and is passed
// around as a null pointer. No caller trusts a type: the accessors below turn a value of the
// wrong type into the caller's default, exactly as if the key were missing.
//
// All functions here are stateless and may be called from any thread.
using LooseValue = nlohmann::json;

// The member `key` of `dictionary`, or nullptr when `dictionary` is not a dictionary or has no
// such key (absent). The pointer stays valid while `dictionary` is neither changed nor destroyed.
const LooseValue* valueForKey(const LooseValue& dictionary, std::string_view key);

// The value when it is a string (an empty one too), else `fallback`.
std::string stringOrDefault(const LooseValue* value, std::string_view fallback);
std::string stringOrDefault(const LooseValue& value, std::string_view fallback);

// True when the value is a number; booleans count as numbers (true is 1, false is 0).
bool isNumber(const LooseValue* value);

// The value when it is a number (booleans included: true gives 1, false 0), else `fallback`.
double numberOrDefault(const LooseValue* value, double fallback);
double numberOrDefault(const LooseValue& value, double fallback);

// `numberOrDefault` read as a whole number: the fraction is dropped (towards zero) and values
// beyond the 64-bit range are clamped to it, so a huge number from outside never overflows.
std::int64_t integerOrDefault(const LooseValue* value, std::int64_t fallback);
std::int64_t integerOrDefault(const LooseValue& value, std::int64_t fallback);

// `numberOrDefault` read as a truth value: a non-zero number (or true) is true.
bool truthOrDefault(const LooseValue* value, bool fallback);
bool truthOrDefault(const LooseValue& value, bool fallback);

// Kind tests: a test of the value's kind, not of its content. Absent (nullptr) is neither.
bool isDictionary(const LooseValue* value);
bool isDictionary(const LooseValue& value);
bool isArray(const LooseValue* value);
bool isArray(const LooseValue& value);

// "allowlist" or "blocklist" when the value is exactly one of these strings (case-sensitive),
// else `fallback`. Callers name their own default ("allowlist" for a new session, the helper form
// and the controller; "blocklist" for saved targets and an update's current mode).
std::string normalizeWebsiteMode(const LooseValue* value, std::string_view fallback);
std::string normalizeWebsiteMode(const LooseValue& value, std::string_view fallback);

inline constexpr std::string_view kWebsiteModeAllowlist = "allowlist";
inline constexpr std::string_view kWebsiteModeBlocklist = "blocklist";

}  // namespace quillaro::app
