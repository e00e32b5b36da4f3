/*
 * Builds the two pages this system generates itself, a welcome page and a page saying an address
 * was blocked, and turns each into a URL by appending the base64 of its HTML to a fixed prefix.
 * The blocked page is one fixed document, with the reason for the website mode and the
 * HTML-escaped address set between its pieces. Recognizing a URL works backwards. The welcome URL
 * is compared whole. A blocked-page URL is decoded, split along those same pieces, unescaped and
 * rebuilt with blockedPageURL, and only an exact match counts.
 */
#include "quillaro/app/GeneratedPages.hpp"

#include "quillaro/app/Base64.hpp"
#include "quillaro/app/LooseValue.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace quillaro::app {
namespace {

constexpr std::string_view kWelcomeDocument =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillaro Profile Browser</title>"
    "<style>"
    "body{font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;background:#f6efe4;"
    "color:#27272a;display:flex;align-items:center;justify-content:center;min-height:100vh;"
    "margin:0}"
    ".wrap{max-width:680px;padding:44px}"
    "h1{font-size:34px;margin:0 0 14px}"
    "p{font-size:16px;line-height:1.6;margin:0 0 10px;color:#52525b}"
    "</style></head><body><main class=\"wrap\"><h1>Profile Browser is ready</h1>"
    "<p>This Chrome profile is managed by Quillaro during focus sessions.</p>"
    "<p>Chrome settings pages such as chrome://settings stay closed while website rules are "
    "active; open them before or after a focus session.</p></main></body></html>";

// Head, reason, middle, escaped address and tail, in that order, make up a blocked page;
// isBlockedPageURL splits a decoded page along these same pieces.
constexpr std::string_view kBlockedDocumentHead =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Blocked by Quillaro</title>"
    "<style>"
    "body{font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;background:#f7f5ef;"
    "color:#1f2933;display:flex;align-items:center;justify-content:center;min-height:100vh;"
    "margin:0}"
    ".wrap{max-width:640px;padding:40px}"
    "h1{font-size:32px;margin:0 0 12px}"
    "p{font-size:16px;line-height:1.55;margin:0 0 10px}"
    ".url{word-break:break-all;color:#52606d}"
    "</style></head><body><main class=\"wrap\"><h1>Blocked by Quillaro</h1><p>";

constexpr std::string_view kBlockedDocumentMiddle = "</p><p class=\"url\">";
constexpr std::string_view kBlockedDocumentTail = "</p></main></body></html>";

// The bytes of standard base64 text with "=" padding; none when the text is not that.
std::optional<std::string> decodeBase64(std::string_view text) {
    // Each four characters carry three bytes, so any other length is refused; "=" is accepted only
    // in the last group, in the forms "abc=" and "ab==", since value gives it no digit anywhere
    // else.
    if (text.size() % 4 != 0) return std::nullopt;
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // With one "=", three digits give 18 bits, shifted 6 more to fill 24: digits 19, 22 and 4
        // make 79236, shifted to 5071104, whose top two bytes are 77 and 97, and only those two
        // bytes are kept.
        const int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        // A third character "=" followed by a fourth that is not, as in "ab=c", is refused.
        if (padding == 1 && text[i + 2] == '=') return std::nullopt;
        std::uint32_t group = 0;
        for (int k = 0; k < 4 - padding; ++k) {
            const int digit = value(text[i + k]);
            if (digit < 0) return std::nullopt;
            group = group << 6 | static_cast<std::uint32_t>(digit);
        }
        group <<= 6 * padding;
        bytes.push_back(static_cast<char>(group >> 16 & 0xff));
        if (padding < 2) bytes.push_back(static_cast<char>(group >> 8 & 0xff));
        if (padding < 1) bytes.push_back(static_cast<char>(group & 0xff));
    }
    return bytes;
}

// `text` with the five entities of `escapeHTML` turned back into their characters; any other
// "&" is kept as it is.
std::string unescapeHTML(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
    std::string result;
    result.reserve(text.size());
    // One pass with no rescan: "&amp;lt;" becomes "&lt;", not "<", which keeps this the exact
    // inverse of escapeHTML.
    while (!text.empty()) {
        bool replaced = false;
        for (const auto& [entity, character] : kEntities) {
            if (text.starts_with(entity)) {
                result.push_back(character);
                text.remove_prefix(entity.size());
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            result.push_back(text.front());
            text.remove_prefix(1);
        }
    }
    return result;
}

bool isBlockedPageURL(std::string_view url) {
    if (!url.starts_with(kBlockedPagePrefix)) return false;
    const std::optional<std::string> html = decodeBase64(url.substr(kBlockedPagePrefix.size()));
    if (!html) return false;
    // Each mode's reason is tried after the fixed head; a reason that does not follow it moves on
    // to the next mode, while a wrong head, middle or tail refuses the URL at once.
    for (const std::string_view mode : {kWebsiteModeAllowlist, std::string_view("blocklist")}) {
        const std::string_view reason =
            mode == kWebsiteModeAllowlist ? kAllowlistBlockedReason : kBlocklistBlockedReason;
        std::string_view rest(*html);
        if (!rest.starts_with(kBlockedDocumentHead)) return false;
        rest.remove_prefix(kBlockedDocumentHead.size());
        if (!rest.starts_with(reason)) continue;
        rest.remove_prefix(reason.size());
        if (!rest.starts_with(kBlockedDocumentMiddle) || !rest.ends_with(kBlockedDocumentTail)) {
            return false;
        }
        rest.remove_prefix(kBlockedDocumentMiddle.size());
        rest.remove_suffix(kBlockedDocumentTail.size());
        // Exactly what this system writes for that address: escaping and encoding included.
        return blockedPageURL(unescapeHTML(rest), mode) == url;
    }
    return false;
}

}  // namespace

bool isGeneratedPageURL(std::string_view url) {
    // A URL with the welcome prefix is judged only as the welcome page, never as a blocked page.
    if (url.starts_with(kWelcomePagePrefix)) return isWelcomePageURL(url);
    return isBlockedPageURL(url);
}

std::string welcomePageHTML() { return std::string(kWelcomeDocument); }

std::string welcomePageURL() {
    return std::string(kWelcomePagePrefix) + encodeBase64(kWelcomeDocument);
}

bool isWelcomePageURL(std::string_view url) {
    // Built on the first call (a function-local static is initialized once, even across threads)
    // and compared whole after that.
    static const std::string welcome = welcomePageURL();
    return url == welcome;
}

std::string escapeHTML(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    // Each of "&", "<", ">", the double quote and the single quote becomes an entity, so "a<b"
    // gives "a&lt;b"; all other bytes pass through unchanged.
    for (char c : text) {
        switch (c) {
            case '&':
                result += "&amp;";
                break;
            case '<':
                result += "&lt;";
                break;
            case '>':
                result += "&gt;";
                break;
            case '"':
                result += "&quot;";
                break;
            case '\'':
                result += "&#39;";
                break;
            default:
                result.push_back(c);
        }
    }
    return result;
}

std::string blockedPageHTML(std::string_view url, std::string_view mode) {
    // Any mode other than kWebsiteModeAllowlist gets the blocklist reason.
    const std::string_view reason =
        mode == kWebsiteModeAllowlist ? kAllowlistBlockedReason : kBlocklistBlockedReason;
    std::string html(kBlockedDocumentHead);
    html += reason;
    // These two literals equal kBlockedDocumentMiddle and kBlockedDocumentTail; isBlockedPageURL
    // accepts a page only while they do.
    html += "</p><p class=\"url\">";
    html += escapeHTML(url);
    html += "</p></main></body></html>";
    return html;
}

std::string blockedPageURL(std::string_view url, std::string_view mode) {
    return std::string(kBlockedPagePrefix) + encodeBase64(blockedPageHTML(url, mode));
}

}  // namespace quillaro::app
