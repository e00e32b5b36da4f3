#include "quillaro/app/GeneratedPages.hpp"

#include "quillaro/app/Base64.hpp"
#include "quillaro/app/LooseValue.hpp"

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
    "<p>You can open Chrome settings pages such as chrome://settings while website rules are "
    "active.</p></main></body></html>";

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

}  // namespace

bool isGeneratedPageURL(std::string_view url) {
    return url.starts_with(kBlockedPagePrefix) || url.starts_with(kWelcomePagePrefix);
}

std::string welcomePageHTML() { return std::string(kWelcomeDocument); }

std::string welcomePageURL() {
    return std::string(kWelcomePagePrefix) + encodeBase64(kWelcomeDocument);
}

std::string escapeHTML(std::string_view text) {
    std::string result;
    result.reserve(text.size());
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
    const std::string_view reason =
        mode == kWebsiteModeAllowlist ? kAllowlistBlockedReason : kBlocklistBlockedReason;
    std::string html(kBlockedDocumentHead);
    html += reason;
    html += "</p><p class=\"url\">";
    html += escapeHTML(url);
    html += "</p></main></body></html>";
    return html;
}

std::string blockedPageURL(std::string_view url, std::string_view mode) {
    return std::string(kBlockedPagePrefix) + encodeBase64(blockedPageHTML(url, mode));
}

}  // namespace quillaro::app
