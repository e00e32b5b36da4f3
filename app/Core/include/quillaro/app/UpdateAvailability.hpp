#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "quillaro/platform/UrlSession.hpp"

namespace quillaro::app {

// Whether a newer version of the application is offered, read from the updater's feed (an RSS
// appcast) without the updater's own interface. Stateless functions; safe on every thread.

// The running application's versions (its "CFBundleVersion" and "CFBundleShortVersionString").
struct InstalledVersion {
    std::string build;
    std::string version;
};

// What the first feed item offers; each "" when the feed does not say.
struct OfferedUpdate {
    std::string latestBuild;
    std::string latestVersion;
    std::string downloadUrl;
    std::string releaseNotesUrl;
};

inline constexpr const char* kUpdateStatusAvailable = "available";
inline constexpr const char* kUpdateStatusUpToDate = "upToDate";
inline constexpr const char* kUpdateStatusUnavailable = "unavailable";

inline constexpr const char* kFeedAddressUnavailableMessage =
    "The update feed address is unavailable.";
inline constexpr const char* kFeedCheckFailedMessage = "Update feed check failed.";
inline constexpr const char* kFeedEmptyMessage = "Update feed is empty.";
inline constexpr const char* kFeedTooLargeMessage = "Update feed is larger than 8 MiB.";
inline constexpr const char* kFeedWithoutVersionsMessage =
    "Update feed does not include version metadata.";

// The payload the user interface gets: always the ten keys status, available, checkedAt (now),
// currentBuild, currentVersion, latestBuild, latestVersion, downloadUrl, releaseNotesUrl, message.
nlohmann::json updateAvailabilityPayload(std::string_view status, bool available,
                                         std::string_view message, const OfferedUpdate& offered,
                                         const InstalledVersion& installed);

// The first match's first capture group of `pattern` (PCRE2, "." matching line breaks too) in
// `text`, trimmed of white space and line breaks and with its entities decoded; "" when the
// pattern does not compile, nothing matches or the group took no part.
std::string firstRegexCapture(std::string_view text, std::string_view pattern);

// `text` with "&amp;", "&quot;", "&apos;", "&lt;" and "&gt;" decoded in one left-to-right pass
// (so "&amp;lt;" becomes "&lt;"); no other entity is decoded.
std::string decodeXmlEntities(std::string_view text);

// -1, 0 or 1 as `a` is older than, equal to or newer than `b`: runs of digits compare as numbers
// (1.10 is newer than 1.9), other characters by code; an empty version is older than any other.
int compareVersionStrings(std::string_view a, std::string_view b);

// `address` when it is an http or https address with a host, else "".
std::string webAddressOrEmpty(const std::string& address);

// True when `address` forms a URL with a scheme and a host (the feed can be asked for it).
bool isUsableFeedAddress(const std::string& address);

// The first item of `feed` (the whole feed when it has no item), read with the updater's
// namespace prefix.
OfferedUpdate offeredUpdateInFeed(std::string_view feed);

// The payload for a feed fetch's outcome.
nlohmann::json updateAvailabilityForResponse(const platform::UrlResponse& response,
                                             const InstalledVersion& installed);

}  // namespace quillaro::app
