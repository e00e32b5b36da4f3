#pragma once

#include <string>

#include "quillaro/app/Iso8601Dates.hpp"
#include "quillaro/app/LooseValue.hpp"

namespace quillaro::app {

// The user's saved choice of targets ("QuillaroSavedTargets") and the onboarding flag
// ("QuillaroOnboarding"), both kept in the user's defaults, and the one sanitiser that cleans
// saved targets on every load and save. Lengths count UTF-16 units (see TrimmedString.hpp).
//
// Stateless functions; safe on every thread.

inline constexpr const char* kSavedTargetsDefaultsKey = "QuillaroSavedTargets";
inline constexpr const char* kOnboardingDefaultsKey = "QuillaroOnboarding";

inline constexpr std::size_t kWebsiteTitleMaximumLength = 160;
inline constexpr std::size_t kWebsiteFaviconUrlMaximumLength = 2000;
inline constexpr std::size_t kWebsiteCacheKeyMaximumLength = 253;
inline constexpr long long kDefaultDurationMinutes = 30;
inline constexpr long long kMaximumDurationMinutes = 9999;

// The saved targets when nothing is stored: no applications, 30 minutes, no websites,
// "allowlist", an empty cache and an empty `updatedAt`. Not passed through the sanitiser.
LooseValue emptySavedTargetsPayload();

// The sanitised `SavedTargetsPayload` of `input` (anything but a dictionary reads as an empty
// one), with exactly the keys `appBundleIdentifiers`, `durationMinutes`, `websites`,
// `websiteMode` (default "blocklist"), `websiteMetadataCache` and `updatedAt` (= `now`). Website
// titles and favicon addresses missing from an entry are filled from the cache, and the cache
// takes every entry's metadata.
LooseValue savedTargetsPayloadFromDictionary(const LooseValue& input, Date now);

// The cache of website metadata by cache key: keys normalised (`websiteCacheKey`), entries
// sanitised, empty keys and entries without metadata dropped.
LooseValue websiteMetadataCachePayloadFromDictionary(const LooseValue& cache);

// One metadata entry: `title` (trimmed, at most 160 units) and `faviconUrl`
// (`sanitizedWebURL`), each only when non-empty.
LooseValue websiteMetadataPayloadFromDictionary(const LooseValue& entry);

// The value trimmed and cut to 2000 units, kept only when it starts with "https://", "http://" or
// "data:image/" (case-sensitive); otherwise the empty string.
std::string sanitizedWebURL(const LooseValue* value);

// The cache key of a domain (or of a cache key): trimmed, cut to 253 units, lower-cased.
std::string websiteCacheKey(const LooseValue* domain);

// The default id of a website: "<domain>:<kind>", the kind "subdomains-wildcard", "wildcard",
// "subdomains" or "domain" after the two flags.
std::string defaultWebsiteId(const std::string& domain, bool includeSubdomains,
                             bool includeWildcardSubdomains);

// The onboarding state when none is stored: not completed, app management not reviewed, both
// times empty.
LooseValue defaultOnboardingState();

// The state `saveOnboardingCompleted` stores: completed and reviewed, both at `now`.
LooseValue completedOnboardingState(Date now);

}  // namespace quillaro::app
