#pragma once

#include <string>
#include <string_view>

#include "quillaro/app/LooseValue.hpp"

namespace quillaro::app {

// Whether the controlled Chrome may show a URL under a session's website list and mode. Pure
// functions of their arguments: no state, no input or output; safe on every thread (the
// controller calls them on its queue).
//
// The website list is a session's `websites` array; of each element only `domain` (a string;
// anything else reads as empty), `includeSubdomains` (a number; default true) and
// `includeWildcardSubdomains` (a number; default false) are read. Elements that are not
// dictionaries are skipped. Only the exact mode "allowlist" selects allow-list behaviour; every
// other mode behaves as "blocklist".

// The subdomain prefixes that `includeSubdomains` admits, one label deep, tried in this order.
inline constexpr std::string_view kSubdomainPrefixes[] = {"www.", "m.", "mobile."};

// True when `url` may be shown: the system's own pages always; "chrome" URLs always, except
// Chrome's settings pages ("chrome://settings" and every page under it) while `websites` holds
// any element (there "Preload pages" could be switched back on, and preloaded pages reach the
// browser without a request the controller sees); other
// schemes than http and https exactly when the mode is not "allowlist"; http and https by the
// first element of `websites` whose host rule matches the page host (allowed in "allowlist" mode
// when one matches, in any other mode when none does).
bool isURLAllowed(std::string_view url, const LooseValue& websites, std::string_view mode);

// The host lower-cased (ASCII letters; other letters are folded by the IDN conversion when hosts
// are compared), trimmed of white space and line breaks, and with every trailing "." dropped.
// Nothing else is removed.
std::string normalizeHost(std::string_view host);

// The host that an element's `domain` text names, ready to compare with a page host: the text
// lower-cased and trimmed; the host of the text read as a URL when it has one, else the text
// without one leading "*." and cut at the first "/" and then at the first ":" (an IPv6 address,
// bare or in brackets with or without a port, is kept whole); normalised with `normalizeHost` and,
// when it holds letters beyond ASCII, converted to its ASCII (IDNA) form, the form in which the
// browser reports such a host. An IP address is written in one canonical form, on page hosts
// alike: an IPv6 address without brackets in its shortest text, an IPv4-mapped IPv6 address as
// that IPv4 address. Empty when the text is empty.
std::string ruleHostForDomain(std::string_view domain);

// True when `url`, trimmed and lower-cased, is exactly "about:blank".
bool isAboutBlankURL(std::string_view url);

// True when `url`, trimmed, begins with "http:" or "https:" in any case: a web address, whether
// or not its host can be read.
bool startsWithWebScheme(std::string_view url);

}  // namespace quillaro::app
