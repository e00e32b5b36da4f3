// Decides whether a newer build is offered by an update feed fetched over HTTP.
// updateAvailabilityForResponse first turns transport failures, oversized bodies, non-2xx statuses
// and empty or non-UTF-8 bodies into an unavailable payload. offeredUpdateInFeed then pulls the
// build, version and links out of the first item with PCRE2 patterns, and compareVersionStrings
// weighs them against the installed version. Links are parsed with libcurl's URL API and kept only
// when they are web addresses. Every answer has the same JSON shape, built by
// updateAvailabilityPayload.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "quillaro/app/UpdateAvailability.hpp"

#include <curl/curl.h>
#include <pcre2.h>

#include <algorithm>
#include <memory>

#include "quillaro/app/Iso8601Dates.hpp"
#include "quillaro/app/ProcessTree.hpp"
#include "quillaro/platform/Updater.hpp"
#include "quillaro/support/Utf8.hpp"

namespace quillaro::app {
namespace {

// These deleters let unique_ptr free each PCRE2 and libcurl object on every return path.
struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextDeleter {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// Large enough for a lazy scan across a whole feed at the body cap.
constexpr std::uint32_t kMatchLimit = 100'000'000;

// The scheme and host of `address` as a URL parser reads it; nothing when it is no URL.
struct ParsedAddress {
    std::string scheme;
    std::string host;
};

std::optional<ParsedAddress> parseAddress(const std::string& address) {
    // An authority must follow the scheme at once: "scheme://host…" (the parser would also take
    // "https:///host" as a host).
    const auto separator = address.find("://");
    if (separator == std::string::npos || separator == 0 || address.size() <= separator + 3 ||
        address[separator + 3] == '/') {
        return std::nullopt;
    }
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return std::nullopt;
    // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so callers decide which schemes they accept.
    if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    ParsedAddress parsed;
    for (auto [part, target] :
         {std::pair{CURLUPART_SCHEME, &parsed.scheme}, std::pair{CURLUPART_HOST, &parsed.host}}) {
        char* raw = nullptr;
        // A part the URL lacks stays an empty string; libcurl's copy is freed with curl_free once
        // it has been copied.
        if (curl_url_get(url.get(), part, &raw, 0) == CURLUE_OK && raw != nullptr) {
            std::unique_ptr<char, CurlTextDeleter> text(raw);
            *target = text.get();
        }
    }
    return parsed;
}

// Only ASCII letters change; all other bytes, including UTF-8 ones, pass through unchanged.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Compares the digit runs a[i..) and b[j..) as numbers; advances both past their runs.
int compareDigitRuns(std::string_view a, std::size_t& i, std::string_view b, std::size_t& j) {
    while (i < a.size() && a[i] == '0' && i + 1 < a.size() && isDigit(a[i + 1])) ++i;
    while (j < b.size() && b[j] == '0' && j + 1 < b.size() && isDigit(b[j + 1])) ++j;
    std::size_t endA = i;
    while (endA < a.size() && isDigit(a[endA])) ++endA;
    std::size_t endB = j;
    while (endB < b.size() && isDigit(b[endB])) ++endB;
    const std::string_view runA = a.substr(i, endA - i);
    const std::string_view runB = b.substr(j, endB - j);
    i = endA;
    j = endB;
    // Leading zeros were skipped, keeping a final zero, so a longer run is the larger number:
    // "007" against "10" compares "7" with "10" and gives -1. Runs of equal length compare digit
    // by digit.
    if (runA.size() != runB.size()) return runA.size() < runB.size() ? -1 : 1;
    const int order = runA.compare(runB);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// For example, withPrefix("<", ":version>") gives "<", then the feed namespace prefix, then
// ":version>".
std::string withPrefix(std::string_view before, std::string_view after) {
    std::string pattern(before);
    pattern += platform::kAppcastNamespacePrefix;
    pattern += after;
    return pattern;
}

}  // namespace

nlohmann::json updateAvailabilityPayload(std::string_view status, bool available,
                                         std::string_view message, const OfferedUpdate& offered,
                                         const InstalledVersion& installed) {
    // checkedAt is the moment the payload is built, not when the feed was fetched.
    return nlohmann::json{
        {"status", status},
        {"available", available},
        {"checkedAt", formatISO8601Date(std::chrono::system_clock::now())},
        {"currentBuild", installed.build},
        {"currentVersion", installed.version},
        {"latestBuild", offered.latestBuild},
        {"latestVersion", offered.latestVersion},
        {"downloadUrl", offered.downloadUrl},
        {"releaseNotesUrl", offered.releaseNotesUrl},
        {"message", message},
    };
}

namespace {

// The first match's first capture group of `pattern` in `text`, as it stands in `text`.
std::optional<std::string_view> rawFirstRegexCapture(std::string_view text,
                                                     std::string_view pattern) {
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    // DOTALL lets "." cross line breaks inside multi-line items, and MATCH_INVALID_UTF lets text
    // with invalid UTF-8 be searched without an error.
    std::unique_ptr<pcre2_code, CodeDeleter> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_DOTALL | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &errorCode,
                      &errorOffset, nullptr));
    if (!code) return std::nullopt;
    pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);  // an interpreter match when JIT is missing
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
        pcre2_match_data_create_from_pattern(code.get(), nullptr));
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> context(
        pcre2_match_context_create(nullptr));
    if (!match || !context) return std::nullopt;
    pcre2_set_match_limit(context.get(), kMatchLimit);
    const int result = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()),
                                   text.size(), 0, 0, match.get(), context.get());
    if (result < 2) return std::nullopt;  // no match, an error, or no group 1 set
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    // Entries 2 and 3 of the ovector bound capture group 1; the returned view points into text, so
    // text must outlive it.
    const PCRE2_SIZE start = ovector[2];
    const PCRE2_SIZE end = ovector[3];
    if (start == PCRE2_UNSET || end == PCRE2_UNSET || start > end || end > text.size()) {
        return std::nullopt;
    }
    return text.substr(start, end - start);
}

}  // namespace

std::string firstRegexCapture(std::string_view text, std::string_view pattern) {
    auto captured = rawFirstRegexCapture(text, pattern);
    if (!captured) return {};
    // Surrounding whitespace is trimmed before entities are decoded; no match gives an empty
    // string.
    return decodeXmlEntities(trimWhitespaceAndNewlines(*captured));
}

std::string decodeXmlEntities(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
    std::string decoded;
    decoded.reserve(text.size());
    std::size_t index = 0;
    // Decoding is one left-to-right pass over the five named entities: "&amp;lt;" yields "&lt;",
    // not "<", and numeric or unknown references are copied as they are.
    while (index < text.size()) {
        bool replaced = false;
        if (text[index] == '&') {
            for (const auto& [entity, character] : kEntities) {
                if (text.substr(index, entity.size()) == entity) {
                    decoded.push_back(character);
                    index += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) decoded.push_back(text[index++]);
    }
    return decoded;
}

int compareVersionStrings(std::string_view a, std::string_view b) {
    // An empty version sorts below any non-empty one.
    if (a.empty() && b.empty()) return 0;
    if (a.empty()) return -1;
    if (b.empty()) return 1;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        // Digit runs compare as numbers and other bytes by value, so "1.10" against "1.9" reaches
        // 10 against 9 and gives 1.
        if (isDigit(a[i]) && isDigit(b[j])) {
            const int order = compareDigitRuns(a, i, b, j);
            if (order != 0) return order;
            continue;
        }
        const auto left = static_cast<unsigned char>(a[i]);
        const auto right = static_cast<unsigned char>(b[j]);
        if (left != right) return left < right ? -1 : 1;
        ++i;
        ++j;
    }
    // When one string is a prefix of the other, the longer one is higher, so "1.0" sorts below
    // "1.0b".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::string webAddressOrEmpty(const std::string& address) {
    auto parsed = parseAddress(address);
    if (!parsed || parsed->host.empty()) return {};
    const std::string scheme = lowercased(parsed->scheme);
    return scheme == "http" || scheme == "https" ? address : std::string();
}

bool isUsableFeedAddress(const std::string& address) {
    auto parsed = parseAddress(address);
    // Any scheme is accepted here, as long as both a scheme and a host are present.
    return parsed && !parsed->scheme.empty() && !parsed->host.empty();
}

OfferedUpdate offeredUpdateInFeed(std::string_view feed) {
    // The item's content as it stands in the feed: decoding it here would turn escaped markup
    // (common in descriptions) into elements and decode the fields' entities twice.
    auto item = rawFirstRegexCapture(feed, R"(<item\b[^>]*>(.*?)</item>)");
    // A missing or blank item falls back to the whole feed, so tags outside any item are still
    // found.
    const std::string_view scope = item && !trimWhitespaceAndNewlines(*item).empty() ? *item : feed;

    OfferedUpdate offered;
    offered.latestBuild =
        firstRegexCapture(scope, withPrefix("<", ":version>([^<]+)</") +
                                     platform::kAppcastNamespacePrefix + ":version>");
    // Without a version element, a version attribute is used; the leading \b stops it matching a
    // name that only ends in the prefix.
    if (offered.latestBuild.empty()) {
        offered.latestBuild =
            firstRegexCapture(scope, withPrefix(R"(\b)", R"re(:version="([^"]+)")re"));
    }
    offered.latestVersion =
        firstRegexCapture(scope, withPrefix("<", ":shortVersionString>([^<]+)</") +
                                     platform::kAppcastNamespacePrefix + ":shortVersionString>");
    // The download and release-notes links are kept only as http or https addresses with a host;
    // anything else becomes empty.
    offered.downloadUrl =
        webAddressOrEmpty(firstRegexCapture(scope, R"re(<enclosure\b[^>]*\burl="([^"]+)")re"));
    offered.releaseNotesUrl = webAddressOrEmpty(
        firstRegexCapture(scope, withPrefix("<", R"(:releaseNotesLink\b[^>]*>([^<]+)</)") +
                                     platform::kAppcastNamespacePrefix + ":releaseNotesLink>"));
    return offered;
}

nlohmann::json updateAvailabilityForResponse(const platform::UrlResponse& response,
                                             const InstalledVersion& installed) {
    auto unavailable = [&installed](std::string_view message, const OfferedUpdate& offered = {}) {
        return updateAvailabilityPayload(kUpdateStatusUnavailable, false, message, offered,
                                         installed);
    };
    if (response.transportError) {
        return unavailable(response.transportError->empty() ? kFeedCheckFailedMessage
                                                            : *response.transportError);
    }
    if (response.bodyTooLarge) return unavailable(kFeedTooLargeMessage);
    // Status 0 skips this check, so a response without an HTTP status goes on to the body checks;
    // a 404 gives "Update feed returned HTTP 404.".
    if (response.httpStatus != 0 && (response.httpStatus < 200 || response.httpStatus > 299)) {
        return unavailable("Update feed returned HTTP " + std::to_string(response.httpStatus) +
                           ".");
    }
    // A body that is not valid UTF-8 is reported the same way as an empty one.
    if (response.body.empty() || !support::isValidUtf8(response.body)) {
        return unavailable(kFeedEmptyMessage);
    }

    const OfferedUpdate offered = offeredUpdateInFeed(response.body);
    // A feed with links but no build or version still returns those links in the unavailable
    // payload.
    if (offered.latestBuild.empty() && offered.latestVersion.empty()) {
        return unavailable(kFeedWithoutVersionsMessage, offered);
    }
    int order = compareVersionStrings(offered.latestBuild, installed.build);
    // The build decides, and versions are compared only when the builds tie, including when both
    // are empty. Only a strictly newer offer counts: build "120" against installed "119" gives 1,
    // while an empty offered build against "119" gives -1, which means up to date.
    if (order == 0) order = compareVersionStrings(offered.latestVersion, installed.version);
    const bool available = order == 1;
    return updateAvailabilityPayload(available ? kUpdateStatusAvailable : kUpdateStatusUpToDate,
                                     available, "", offered, installed);
}

}  // namespace quillaro::app
