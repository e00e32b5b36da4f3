/*
 * Splits a URL string into an optional scheme, a host and port from the authority, and the path
 * with its query, dropping any fragment; nothing is returned when the scheme or authority is
 * malformed. parseUrlComponents reads a scheme only when ':' comes before any '/', '?' or '#',
 * then an authority only after "//", which parseAuthority checks and percent-decodes into host and
 * port. What remains up to '#' becomes pathAndQuery unchecked. The character tests and escape
 * helpers serve the scheme and authority alone.
 */
#include "quillaro/app/UrlComponents.hpp"

#include <cstdint>

namespace quillaro::app {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelimiter(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}
bool isNonASCII(char c) { return static_cast<std::uint8_t>(c) >= 0x80; }

bool isValidScheme(std::string_view scheme) {
    if (scheme.empty() || !isAlpha(scheme.front())) return false;
    for (char c : scheme) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// True when every character is allowed by `allowed` or is a well-formed "%" escape.
template <typename Allowed>
bool isPercentEncodedRun(std::string_view text, Allowed allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // An escape needs two characters after "%": in "a%4" (size 3) the "%" at 1 gives 1 + 2
            // >= 3, so the run is refused.
            if (i + 2 >= text.size()) return false;
            if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
            i += 2;
        } else if (!allowed(text[i])) {
            return false;
        }
    }
    return true;
}

std::string percentDecode(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only well-formed escapes are decoded, so "a%2Eb" becomes "a.b", while "%zz" or a
        // trailing "%4" is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) &&
            isHexDigit(text[i + 2])) {
            result.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

bool parseAuthority(std::string_view authority, UrlComponents& components) {
    std::string_view hostAndPort = authority;
    // User information plays no part in what a URL reaches, and browsers let through characters
    // here (a bare "%", "^") that RFC 3986 does not: it is taken as it is, like the path.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        // The last "@" is used, so in "a@b@host" all of "a@b" is dropped and the host is "host".
        hostAndPort = authority.substr(at + 1);
    }
    std::string_view host;
    std::string_view rest;
    if (!hostAndPort.empty() && hostAndPort.front() == '[') {
        const std::size_t close = hostAndPort.find(']');
        if (close == std::string_view::npos) return false;
        // The brackets are not kept: "[::1]:80" gives host "::1" and leaves ":80" for the port.
        host = hostAndPort.substr(1, close - 1);
        for (char c : host) {
            if (!isHexDigit(c) && c != ':' && c != '.' && !isUnreserved(c) && !isSubDelimiter(c)) {
                return false;
            }
        }
        rest = hostAndPort.substr(close + 1);
        // After "]" only a port may follow; "[::1]x" is refused.
        if (!rest.empty() && rest.front() != ':') return false;
    } else {
        // An unbracketed host ends at its first ':', so "h:1:2" gives host "h" and a port "1:2"
        // that the digit check then refuses.
        const std::size_t colon = hostAndPort.find(':');
        host = hostAndPort.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : hostAndPort.substr(colon);
        if (!isPercentEncodedRun(host, [](char c) {
                return isUnreserved(c) || isSubDelimiter(c) || isNonASCII(c);
            })) {
            return false;
        }
    }
    if (!rest.empty()) {
        // "host:" yields an empty port, which is stored; the digits are not checked against any
        // range.
        const std::string_view port = rest.substr(1);
        for (char c : port) {
            if (!isDigit(c)) return false;
        }
        components.port = std::string(port);
    }
    // The host is decoded only after its escapes were checked, so non-ASCII bytes and decoded
    // escapes reach the caller as raw bytes.
    components.host = percentDecode(host);
    return true;
}

}  // namespace

std::optional<UrlComponents> parseUrlComponents(std::string_view text) {
    UrlComponents components;
    std::string_view rest = text;

    const std::size_t delimiter = text.find_first_of(":/?#");
    // "localhost:8080" is read as scheme "localhost" with path "8080"; in "a/b:c" the '/' comes
    // first, so there is no scheme.
    if (delimiter != std::string_view::npos && text[delimiter] == ':') {
        const std::string_view scheme = text.substr(0, delimiter);
        if (!isValidScheme(scheme)) return std::nullopt;
        components.scheme = std::string(scheme);
        rest = text.substr(delimiter + 1);
    }

    // Without "//" no host is set at all, as in "mailto:x", which keeps "x" as its path.
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const std::size_t end = rest.find_first_of("/?#");
        const std::string_view authority = rest.substr(0, end);
        if (!parseAuthority(authority, components)) return std::nullopt;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }

    // The query stays and the fragment goes: "/p?q=1#top" gives "/p?q=1".
    components.pathAndQuery = std::string(rest.substr(0, rest.find('#')));
    return components;
}

}  // namespace quillaro::app
