#pragma once

#include <string>
#include <string_view>

namespace quillaro::app {

// The two pages that the controlled browser shows in place of web content, as HTML and as
// base64 data URLs whose prefixes mark them as the system's own. Pure; safe on every thread.

inline constexpr std::string_view kBlockedPagePrefix =
    "data:text/html;charset=utf-8;quillaro-blocked=1;base64,";
inline constexpr std::string_view kWelcomePagePrefix =
    "data:text/html;charset=utf-8;quillaro-welcome=1;base64,";

// The reasons that the blocked page gives: the first for the mode "allowlist", the second for
// every other mode.
inline constexpr std::string_view kAllowlistBlockedReason =
    "This site is outside the controlled browser allowlist.";
inline constexpr std::string_view kBlocklistBlockedReason =
    "This site is blocked by the controlled browser blocklist.";

// True when `url` is exactly a page this system makes: the welcome page, or the blocked page for
// some address and mode (`blockedPageURL`). Other markup behind either prefix is not one of them.
bool isGeneratedPageURL(std::string_view url);

// The welcome document: the start page of a fresh profile window and what a blank tab becomes.
std::string welcomePageHTML();

// The welcome-page prefix followed by the base64 form of `welcomePageHTML`.
std::string welcomePageURL();
// True when `url` is exactly `welcomePageURL()`.
bool isWelcomePageURL(std::string_view url);

// The blocked document for `url` (an absent URL is passed as the empty string): the reason for
// `mode` and the URL with "&", "<", ">", double quote and apostrophe written as entities.
std::string blockedPageHTML(std::string_view url, std::string_view mode);

// The blocked-page prefix followed by the base64 form of `blockedPageHTML(url, mode)`.
std::string blockedPageURL(std::string_view url, std::string_view mode);

// `text` with "&", "<", ">", double quote and apostrophe replaced by "&amp;", "&lt;", "&gt;",
// "&quot;" and "&#39;" (each character once, so no entity is escaped twice).
std::string escapeHTML(std::string_view text);

}  // namespace quillaro::app
