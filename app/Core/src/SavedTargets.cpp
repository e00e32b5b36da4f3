/*
 * Turns loosely typed saved-targets input into a normalized payload and builds onboarding state.
 * savedTargetsPayloadFromDictionary reads each key leniently and keeps one website per id. It
 * fills a missing title or favicon from the metadata cache, writes each website's metadata back
 * into that cache, sorts identifiers and websites with a locale-aware case-insensitive order, and
 * stamps updatedAt with the given time. The helpers above it each cap, trim or whitelist one
 * field, so invalid input degrades to defaults instead of failing.
 */
#include "quillaro/app/SavedTargets.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "quillaro/app/LocalizedCaseInsensitiveOrder.hpp"
#include "quillaro/app/TrimmedString.hpp"

namespace quillaro::app {
namespace {

// Uses the root locale so the result does not depend on the user's language; "Example.COM" becomes
// "example.com".
std::string lowerCased(const std::string& text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    unicode.toLower(icu::Locale::getRoot());
    std::string lowered;
    unicode.toUTF8String(lowered);
    return lowered;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr clamps at the end of text, so a text shorter than the prefix simply compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

// Entries that read as empty strings are dropped and duplicates collapse in the set, so ["b", "a",
// "a", ""] gives ["a", "b"]. A missing or non-array list gives an empty array.
LooseValue sanitizedAppBundleIdentifiers(const LooseValue* list) {
    std::set<std::string> distinct;
    if (isArray(list)) {
        for (const auto& element : *list) {
            std::string identifier = stringOrDefault(element, "");
            if (!identifier.empty()) distinct.insert(std::move(identifier));
        }
    }
    std::vector<std::string> identifiers(distinct.begin(), distinct.end());
    // The set's byte order breaks ties between identifiers that collate alike.
    LocalizedCaseInsensitiveOrder order;
    std::stable_sort(identifiers.begin(), identifiers.end(),
                     [&order](const auto& left, const auto& right) { return order(left, right); });
    return LooseValue(identifiers);
}

// Negative values fall back to the default and large ones are capped. For example, -5 gives
// kDefaultDurationMinutes, and any value above kMaximumDurationMinutes gives that maximum.
long long sanitizedDurationMinutes(const LooseValue* value) {
    const std::int64_t minutes = integerOrDefault(value, kDefaultDurationMinutes);
    if (minutes < 0) return kDefaultDurationMinutes;
    return std::min<std::int64_t>(minutes, kMaximumDurationMinutes);
}

}  // namespace

// Starts in allowlist mode, whereas a stored payload without a readable mode normalizes to
// blocklist mode.
LooseValue emptySavedTargetsPayload() {
    return LooseValue{{"appBundleIdentifiers", LooseValue::array()},
                      {"durationMinutes", kDefaultDurationMinutes},
                      {"updatedAt", ""},
                      {"websiteMetadataCache", LooseValue::object()},
                      {"websiteMode", kWebsiteModeAllowlist},
                      {"websites", LooseValue::array()}};
}

std::string sanitizedWebURL(const LooseValue* value) {
    std::string url = trimmedString(value, kWebsiteFaviconUrlMaximumLength);
    if (startsWith(url, "https://") || startsWith(url, "http://") ||
        startsWith(url, "data:image/")) {
        return url;
    }
    return {};
}

// Trims and caps the domain before lowercasing, so " Example.com " and "example.com" share one
// cache entry. An empty or unreadable domain yields an empty key, which callers skip.
std::string websiteCacheKey(const LooseValue* domain) {
    return lowerCased(trimmedString(domain, kWebsiteCacheKeyMaximumLength));
}

// For example, ("d", true, false) gives "d:subdomains" and ("d", true, true) gives
// "d:subdomains-wildcard".
std::string defaultWebsiteId(const std::string& domain, bool includeSubdomains,
                             bool includeWildcardSubdomains) {
    const char* kind = includeSubdomains && includeWildcardSubdomains ? "subdomains-wildcard"
                       : includeWildcardSubdomains                    ? "wildcard"
                       : includeSubdomains                            ? "subdomains"
                                                                      : "domain";
    return domain + ":" + kind;
}

// Only a non-empty trimmed title and an accepted favicon URL are copied, so the result may be an
// empty object, which callers treat as no metadata.
LooseValue websiteMetadataPayloadFromDictionary(const LooseValue& entry) {
    LooseValue metadata = LooseValue::object();
    std::string title = trimmedString(valueForKey(entry, "title"), kWebsiteTitleMaximumLength);
    std::string faviconUrl = sanitizedWebURL(valueForKey(entry, "faviconUrl"));
    if (!title.empty()) metadata["title"] = std::move(title);
    if (!faviconUrl.empty()) metadata["faviconUrl"] = std::move(faviconUrl);
    return metadata;
}

LooseValue websiteMetadataCachePayloadFromDictionary(const LooseValue& cache) {
    LooseValue sanitized = LooseValue::object();
    if (!isDictionary(cache)) return sanitized;
    // Keys are normalized again, so two keys that differ only in case or surrounding spaces land
    // on one entry, and the one visited last wins. Entries with no usable key, a non-dictionary
    // value or no usable metadata are dropped.
    for (const auto& [key, value] : cache.items()) {
        const LooseValue keyValue(key);
        std::string normalizedKey = websiteCacheKey(&keyValue);
        if (normalizedKey.empty() || !isDictionary(value)) continue;
        LooseValue metadata = websiteMetadataPayloadFromDictionary(value);
        if (metadata.empty()) continue;
        sanitized[normalizedKey] = std::move(metadata);
    }
    return sanitized;
}

LooseValue savedTargetsPayloadFromDictionary(const LooseValue& input, Date now) {
    const std::string websiteMode =
        normalizeWebsiteMode(valueForKey(input, "websiteMode"), kWebsiteModeBlocklist);
    LooseValue appBundleIdentifiers =
        sanitizedAppBundleIdentifiers(valueForKey(input, "appBundleIdentifiers"));

    const LooseValue* givenCache = valueForKey(input, "websiteMetadataCache");
    LooseValue cache = websiteMetadataCachePayloadFromDictionary(
        isDictionary(givenCache) ? *givenCache : LooseValue::object());

    // Keyed by id, so a later website with the same id replaces an earlier one. The map iterates
    // in id byte order before the sort below.
    std::map<std::string, LooseValue> websitesById;
    const LooseValue* websites = valueForKey(input, "websites");
    if (isArray(websites)) {
        for (const auto& element : *websites) {
            if (!isDictionary(element)) continue;
            const std::string domain = stringOrDefault(valueForKey(element, "domain"), "");
            if (domain.empty()) continue;
            // A website without these flags covers its subdomains but not wildcard subdomains, and
            // its default id follows the same flags.
            const bool subdomains = truthOrDefault(valueForKey(element, "includeSubdomains"), true);
            const bool wildcard =
                truthOrDefault(valueForKey(element, "includeWildcardSubdomains"), false);
            const std::string id = stringOrDefault(valueForKey(element, "id"),
                                                   defaultWebsiteId(domain, subdomains, wildcard));
            std::string title =
                trimmedString(valueForKey(element, "title"), kWebsiteTitleMaximumLength);
            std::string faviconUrl = sanitizedWebURL(valueForKey(element, "faviconUrl"));

            const LooseValue domainValue(domain);
            const std::string cacheKey = websiteCacheKey(&domainValue);
            // The cache is looked up by the normalized domain. A title or favicon given on the
            // website itself wins over the cached one.
            const LooseValue* cached = cacheKey.empty() ? nullptr : valueForKey(cache, cacheKey);
            if (cached != nullptr) {
                if (title.empty()) title = stringOrDefault(valueForKey(*cached, "title"), "");
                if (faviconUrl.empty())
                    faviconUrl = sanitizedWebURL(valueForKey(*cached, "faviconUrl"));
            }

            LooseValue entry{{"id", id},
                             {"domain", domain},
                             {"includeSubdomains", subdomains},
                             {"includeWildcardSubdomains", wildcard}};
            if (!title.empty()) entry["title"] = std::move(title);
            if (!faviconUrl.empty()) entry["faviconUrl"] = std::move(faviconUrl);

            // Metadata is taken from the finished entry, including values just borrowed from the
            // cache. A non-empty result replaces the cached entry, so the cache matches what this
            // website shows.
            LooseValue metadata = websiteMetadataPayloadFromDictionary(entry);
            if (!cacheKey.empty() && !metadata.empty()) cache[cacheKey] = std::move(metadata);

            websitesById[id] = std::move(entry);
        }
    }

    // Sorted by domain; entries whose domains collate alike keep the order of their ids.
    std::vector<LooseValue> sorted;
    sorted.reserve(websitesById.size());
    for (auto& [id, entry] : websitesById) sorted.push_back(std::move(entry));
    LocalizedCaseInsensitiveOrder order;
    std::stable_sort(sorted.begin(), sorted.end(), [&order](const auto& left, const auto& right) {
        return compareWebsitesByDomain(left, right, order) < 0;
    });

    // updatedAt is the given time, so sanitizing the same input at two moments gives payloads that
    // differ only there.
    return LooseValue{
        {"appBundleIdentifiers", std::move(appBundleIdentifiers)},
        {"durationMinutes", sanitizedDurationMinutes(valueForKey(input, "durationMinutes"))},
        {"websites", LooseValue(std::move(sorted))},
        {"websiteMode", websiteMode},
        {"websiteMetadataCache", std::move(cache)},
        {"updatedAt", formatISO8601Date(now)}};
}

LooseValue defaultOnboardingState() {
    return LooseValue{{"completed", false},
                      {"completedAt", ""},
                      {"appManagementReviewed", false},
                      {"appManagementReviewedAt", ""}};
}

LooseValue completedOnboardingState(Date now) {
    // One timestamp is used for both fields, so completion and review read as the same moment.
    const std::string at = formatISO8601Date(now);
    return LooseValue{{"completed", true},
                      {"completedAt", at},
                      {"appManagementReviewed", true},
                      {"appManagementReviewedAt", at}};
}

}  // namespace quillaro::app
