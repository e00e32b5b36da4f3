#include "quillaro/app/WebsiteRules.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "quillaro/app/AsciiText.hpp"
#include "quillaro/app/GeneratedPages.hpp"
#include "quillaro/app/ProcessTree.hpp"
#include "quillaro/app/UrlComponents.hpp"

namespace quillaro::app {
namespace {

// The ASCII (IDNA) form of a host that holds letters beyond ASCII, as Chrome reports such a
// host; an ASCII host, or one that the conversion refuses, is returned unchanged.
std::string asciiHost(std::string host) {
    if (!containsNonASCII(host)) return host;
    char* converted = nullptr;
    const int status =
        idn2_to_ascii_8z(host.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (status != IDN2_OK || converted == nullptr) {
        idn2_free(converted);
        return host;
    }
    std::string result(converted);
    idn2_free(converted);
    return lowercaseASCII(result);
}

bool isIPv6Address(std::string_view text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// An IP address in the one form both sides are compared in: an IPv6 address (without brackets)
// in its shortest lower-case text, an IPv4-mapped IPv6 address as that IPv4 address in dotted
// decimal. Any other host is returned unchanged (Chrome already writes every other spelling of an
// IPv4 address in dotted decimal).
std::string canonicalHost(std::string host) {
    std::string_view address(host);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    if (address.find(':') == std::string_view::npos) return host;
    const std::string text(address);
    in6_addr ipv6{};
    if (::inet_pton(AF_INET6, text.c_str(), &ipv6) != 1) return host;
    char buffer[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&ipv6)) {
        in_addr ipv4{};
        std::memcpy(&ipv4, &ipv6.s6_addr[12], sizeof ipv4);
        return ::inet_ntop(AF_INET, &ipv4, buffer, sizeof buffer) ? std::string(buffer) : host;
    }
    return ::inet_ntop(AF_INET6, &ipv6, buffer, sizeof buffer) ? std::string(buffer) : host;
}

// The page host of an http or https URL, ready to compare with rule hosts.
std::string pageHostFor(const UrlComponents& components) {
    return canonicalHost(asciiHost(normalizeHost(components.host.value_or(""))));
}

bool elementMatches(const LooseValue& element, std::string_view pageHost) {
    const std::string ruleHost =
        ruleHostForDomain(stringOrDefault(valueForKey(element, "domain"), ""));
    if (pageHost.empty() || ruleHost.empty()) return false;
    if (pageHost == ruleHost) return true;

    const bool includeWildcardSubdomains =
        truthOrDefault(valueForKey(element, "includeWildcardSubdomains"), false);
    if (includeWildcardSubdomains && pageHost.size() > ruleHost.size() &&
        pageHost.ends_with(ruleHost) && pageHost[pageHost.size() - ruleHost.size() - 1] == '.') {
        return true;
    }

    const bool includeSubdomains = truthOrDefault(valueForKey(element, "includeSubdomains"), true);
    if (includeSubdomains) {
        for (std::string_view prefix : kSubdomainPrefixes) {
            if (pageHost.size() == prefix.size() + ruleHost.size() &&
                pageHost.starts_with(prefix) && pageHost.ends_with(ruleHost)) {
                return true;
            }
        }
    }
    return false;
}

// Chrome's settings pages: "Preload pages" can be switched on there, and Chrome would then fetch
// refused pages ahead of a click, through a loader that interception never sees.
bool isChromeSettingsPage(const UrlComponents& components) {
    return normalizeHost(components.host.value_or("")) == "settings";
}

}  // namespace

bool startsWithWebScheme(std::string_view url) {
    const std::string text = lowercaseASCII(trimWhitespaceAndNewlines(url));
    return text.starts_with("http:") || text.starts_with("https:");
}

std::string normalizeHost(std::string_view host) {
    std::string result = trimWhitespaceAndNewlines(lowercaseASCII(host));
    while (result.ends_with('.')) result.pop_back();
    return result;
}

std::string ruleHostForDomain(std::string_view domain) {
    const std::string text = trimWhitespaceAndNewlines(lowercaseASCII(domain));
    if (text.empty()) return {};

    if (const std::optional<UrlComponents> components = parseUrlComponents(text);
        components && components->host && !components->host->empty()) {
        return canonicalHost(asciiHost(normalizeHost(*components->host)));
    }
    std::string_view host(text);
    if (host.starts_with("*.")) host.remove_prefix(2);
    host = host.substr(0, host.find('/'));
    if (host.starts_with('[')) {
        // An IPv6 address in brackets, perhaps with a port after them.
        const std::size_t end = host.find(']');
        if (end != std::string_view::npos) host = host.substr(1, end - 1);
    } else if (!isIPv6Address(host)) {
        host = host.substr(0, host.find(':'));  // a name or an IPv4 address, perhaps with a port
    }
    return canonicalHost(asciiHost(normalizeHost(host)));
}

bool isAboutBlankURL(std::string_view url) {
    return lowercaseASCII(trimWhitespaceAndNewlines(url)) == "about:blank";
}

bool isURLAllowed(std::string_view url, const LooseValue& websites, std::string_view mode) {
    if (isGeneratedPageURL(url)) return true;

    const std::optional<UrlComponents> components = parseUrlComponents(url);
    // A web address whose host cannot be read might reach any host: it is refused in both modes.
    if (!components && startsWithWebScheme(url)) return false;
    const std::string scheme = components ? lowercaseASCII(components->scheme) : std::string();
    const bool allowlist = mode == kWebsiteModeAllowlist;
    if (scheme == "chrome") {
        // While a list holds websites, the settings stay out of reach: preloading stays off.
        return !(isChromeSettingsPage(*components) && isArray(websites) && !websites.empty());
    }
    if (scheme != "http" && scheme != "https") return !allowlist;

    const std::string pageHost = pageHostFor(*components);
    bool matched = false;
    if (isArray(websites)) {
        for (const LooseValue& element : websites) {
            if (!isDictionary(element)) continue;
            if (elementMatches(element, pageHost)) {
                matched = true;
                break;
            }
        }
    }
    return allowlist ? matched : !matched;
}

}  // namespace quillaro::app
