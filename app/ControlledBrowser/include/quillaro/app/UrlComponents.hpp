#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillaro::app {

// The parts of a URL that the website rules and the DevTools connection read, split after
// RFC 3986: `scheme ":" ["//" authority] path ["?" query] ["#" fragment]`.
struct UrlComponents {
    std::string scheme;               // as written (not case-folded); empty when there is none
    std::optional<std::string> host;  // percent-decoded, without the brackets of an IP literal;
                                      // none when the URL has no authority
    std::optional<std::string> port;  // the digits after the host's ":" (may be empty)
    std::string pathAndQuery;         // everything from the end of the authority up to "#"
};

// Splits `text` into its components, or gives none when the scheme or the authority is
// malformed: a scheme that is not ALPHA *(ALPHA / DIGIT / "+" / "-" / "."), a first path segment
// with a ":" but no valid scheme before it, or a host or port holding a character that RFC 3986
// does not allow there (bytes beyond ASCII are allowed in a host name so that international
// names reach the IDN conversion). User information, path, query and fragment are taken as they
// are: browsers leave characters such as "%", "|" and "^" unescaped there, and such a character
// must never change what a URL's scheme and host are. Pure; safe on every thread.
std::optional<UrlComponents> parseUrlComponents(std::string_view text);

}  // namespace quillaro::app
