/*
 * Checks isURLAllowed and the helpers it rests on against a table of URLs and website lists. Each
 * table row runs in both allowlist and blocklist mode, with site() building the list elements and
 * the row's name labelling the test and its failure output. Further tests pin down the mode text,
 * how a rule's domain text becomes a host, host normalization and the about:blank check.
 */
#include <gtest/gtest.h>

#include "quillaro/app/GeneratedPages.hpp"
#include "quillaro/app/WebsiteRules.hpp"

namespace quillaro::app {
namespace {

using Json = LooseValue;

// Builds one website element. A flag is added only when it is not null, so leaving it at nullptr
// tests an element that lacks the key, while 0, false or a string tests a present key of that
// type.
Json site(Json domain, Json includeSubdomains = nullptr, Json includeWildcard = nullptr) {
    Json element = {{"domain", std::move(domain)}};
    if (!includeSubdomains.is_null()) element["includeSubdomains"] = includeSubdomains;
    if (!includeWildcard.is_null()) element["includeWildcardSubdomains"] = includeWildcard;
    return element;
}

// One table row: the URL, its website list and the expected answer in each mode. For an ordinary
// web host the two answers are opposite, since a match is allowed by an allowlist and refused by a
// blocklist. The system's own pages, chrome settings and unreadable hosts get the same answer in
// both modes.
struct Case {
    const char* name;
    std::string url;
    Json websites;
    bool allowedInAllowlist;
    bool allowedInBlocklist;
};

// Found by gtest through argument lookup, so a failing row prints its name instead of the bytes of
// the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// An empty fixture; INSTANTIATE_TEST_SUITE_P below runs JudgesInBothModes once for each Case.
class IsURLAllowedTest : public ::testing::TestWithParam<Case> {};

TEST_P(IsURLAllowedTest, JudgesInBothModes) {
    const Case& c = GetParam();
    EXPECT_EQ(isURLAllowed(c.url, c.websites, "allowlist"), c.allowedInAllowlist) << c.url;
    EXPECT_EQ(isURLAllowed(c.url, c.websites, "blocklist"), c.allowedInBlocklist) << c.url;
}

const Json kExample = Json::array({site("example.com")});

// The rows fix these rules. A generated page is allowed only when the whole URL is exactly one of
// them. A chrome URL is allowed unless its host is settings, in any case, and the list holds a
// website. Other non-web schemes and unparsable text are allowed only in blocklist mode, and web
// URLs whose host cannot be read are refused. Hosts match after case folding, dropping trailing
// dots, turning Unicode labels into ASCII form and writing IP addresses in one form.
INSTANTIATE_TEST_SUITE_P(
    Table, IsURLAllowedTest,
    ::testing::Values(
        // The system's own pages, whatever the list and the mode.
        Case{"blocked page", blockedPageURL("https://example.org/a?b=<c>&d='e'", "allowlist"),
             Json::array(), true, true},
        Case{"blocked page of the other mode", blockedPageURL("https://example.com/", "blocklist"),
             kExample, true, true},
        Case{"welcome page", welcomePageURL(), Json::array(), true, true},
        Case{"own page with blocked list", welcomePageURL(), kExample, true, true},
        // Other markup behind the prefixes of the system's own pages is any data URL.
        Case{"blocked prefix, other markup", std::string(kBlockedPagePrefix) + "AAAA",
             Json::array(), false, true},
        Case{"welcome prefix, other markup", std::string(kWelcomePagePrefix) + "AAAA",
             Json::array(), false, true},
        Case{"blocked page with more after it",
             blockedPageURL("https://example.org/", "allowlist") + "PHA+", kExample, false, true},
        Case{"welcome page with a fragment", welcomePageURL() + "#x", kExample, false, true},
        // The chrome scheme, in both modes and with an empty list.
        Case{"chrome settings", "chrome://settings", Json::array(), true, true},
        Case{"chrome upper case", "CHROME://version", kExample, true, true},
        // Chrome's settings, where preloading could be switched back on, while a list holds
        // websites.
        Case{"chrome settings with a list", "chrome://settings", kExample, false, false},
        Case{"chrome settings page", "Chrome://SETTINGS/performance?search=preload", kExample,
             false, false},
        Case{"chrome settings-like host", "chrome://settings-x/", kExample, true, true},
        // Other schemes: allowed exactly outside allowlist mode.
        Case{"chrome-extension", "chrome-extension://abc/page.html", kExample, false, true},
        Case{"other data URL", "data:text/html,hello", Json::array(), false, true},
        Case{"about blank", "about:blank", kExample, false, true},
        Case{"file", "file:///etc/passwd", kExample, false, true},
        Case{"javascript", "javascript:alert(1)", kExample, false, true},
        Case{"no scheme", "example.com/path", kExample, false, true},
        Case{"unparsable", "ht tp://example.com/", kExample, false, true},
        // A web address whose host cannot be read is refused in both modes; malformed user
        // information does not hide the host.
        Case{"unreadable host", "http://exa mple.com/", kExample, false, false},
        Case{"unreadable host, upper case", " HTTPS://a<b/", Json::array(), false, false},
        Case{"bare percent user info", "http://%@example.com/", kExample, true, false},
        Case{"percent user info", "http://x%y@example.com/a", kExample, true, false},
        // Exact host, case, trailing dots, ports and other URL parts.
        Case{"exact host", "https://example.com/", kExample, true, false},
        Case{"upper case with dot", "HTTPS://WWW.EXAMPLE.COM./a?b#c", kExample, true, false},
        Case{"port and user", "http://user:pw@example.com:8080/x?y#z", kExample, true, false},
        Case{"two trailing dots", "http://example.com../", kExample, true, false},
        Case{"other host", "https://example.org/", kExample, false, true},
        Case{"suffix without dot", "https://notexample.com/", kExample, false, true},
        // Subdomain prefixes: one label deep, only www., m. and mobile.
        Case{"www prefix", "https://www.example.com/", kExample, true, false},
        Case{"m prefix", "https://m.example.com/", kExample, true, false},
        Case{"mobile prefix", "https://mobile.example.com/", kExample, true, false},
        Case{"other subdomain", "https://news.example.com/", kExample, false, true},
        Case{"two labels", "https://www.m.example.com/", kExample, false, true},
        Case{"prefixes off (0)", "https://www.example.com/", Json::array({site("example.com", 0)}),
             false, true},
        Case{"prefixes off (false)", "https://m.example.com/",
             Json::array({site("example.com", false)}), false, true},
        Case{"prefix flag as string counts as missing", "https://www.example.com/",
             Json::array({site("example.com", "no")}), true, false},
        // Wildcard subdomains: any depth; the bare host by the exact test.
        Case{"wildcard deep", "https://a.b.news.example.com/",
             Json::array({site("example.com", nullptr, true)}), true, false},
        Case{"wildcard bare", "https://example.com/",
             Json::array({site("example.com", false, true)}), true, false},
        Case{"wildcard flag as string counts as missing", "https://news.example.com/",
             Json::array({site("example.com", nullptr, "yes")}), false, true},
        Case{"star text is not a wildcard", "https://news.example.com/",
             Json::array({site("*.example.com")}), false, true},
        Case{"star text names the bare host", "https://example.com/",
             Json::array({site("*.example.com")}), true, false},
        // Never the other way round.
        Case{"www rule does not admit bare host", "https://example.com/",
             Json::array({site("www.example.com")}), false, true},
        Case{"rule as URL", "https://www.example.com/other",
             Json::array({site("https://www.Example.com/path")}), true, false},
        Case{"rule with path", "https://example.com/", Json::array({site("example.com/news")}),
             true, false},
        Case{"rule with port", "https://example.com/", Json::array({site("example.com:8080")}),
             true, false},
        Case{"rule with blanks and dot", "https://example.com/",
             Json::array({site(" \tExample.COM.\n")}), true, false},
        // Elements that never match, and lists that behave as empty.
        Case{"empty domain", "https://example.com/", Json::array({site("")}), false, true},
        Case{"blank domain", "https://example.com/", Json::array({site(" \u2003 ")}), false, true},
        Case{"domain not a string", "https://example.com/", Json::array({site(42)}), false, true},
        Case{"elements not dictionaries skipped", "https://example.com/",
             Json::array({"example.com", 7, nullptr, site("example.com")}), true, false},
        Case{"empty list", "https://example.com/", Json::array(), false, true},
        Case{"list not an array", "https://example.com/", Json{{"domain", "example.com"}}, false,
             true},
        Case{"http without host", "http:///path", kExample, false, true},
        Case{"http without authority", "http:example.com", kExample, false, true},
        // Characters that browsers leave unescaped in path and query never change the host.
        Case{"pipe in query", "https://example.com/?q=a|b^c", kExample, true, false},
        Case{"space and braces in path", "https://example.com/a b/{c}", kExample, true, false},
        // International domain names: the rule in Unicode matches the browser's ASCII form.
        Case{"unicode rule, ASCII page", "https://xn--bcher-kva.example/",
             Json::array({site("bücher.example")}), true, false},
        Case{"unicode rule with capitals", "https://www.xn--bcher-kva.example/",
             Json::array({site("BÜCHER.example")}), true, false},
        Case{"unicode rule as URL", "https://xn--bcher-kva.example/",
             Json::array({site("https://bücher.example/shop")}), true, false},
        Case{"ASCII rule, unicode page", "https://bücher.example/",
             Json::array({site("xn--bcher-kva.example")}), true, false},
        Case{"unicode wildcard", "https://a.xn--mnchen-3ya.example/",
             Json::array({site("münchen.example", nullptr, true)}), true, false},
        // IP addresses, compared in one form.
        Case{"IPv4 rule, IPv4 page", "http://127.0.0.1:8080/", Json::array({site("127.0.0.1")}),
             true, false},
        Case{"IPv4 rule, IPv4-mapped page", "http://[::ffff:127.0.0.1]/",
             Json::array({site("127.0.0.1")}), true, false},
        Case{"IPv4 rule, mapped page in hex", "http://[::FFFF:7f00:1]:80/",
             Json::array({site("127.0.0.1")}), true, false},
        Case{"IPv4-mapped rule, IPv4 page", "http://127.0.0.1/",
             Json::array({site("[::ffff:127.0.0.1]")}), true, false},
        Case{"other IPv4 address", "http://[::ffff:127.0.0.2]/", Json::array({site("127.0.0.1")}),
             false, true},
        Case{"bare IPv6 rule", "http://[::1]/", Json::array({site("::1")}), true, false},
        Case{"IPv6 rule in brackets", "http://[::1]:8080/", Json::array({site("[::1]")}), true,
             false},
        Case{"IPv6 rule with port", "http://[::1]/", Json::array({site("[::1]:8080")}), true,
             false},
        Case{"IPv6 rule as URL", "http://[::1]/", Json::array({site("http://[0:0::1]/x")}), true,
             false},
        Case{"long IPv6 rule", "http://[2001:db8::1]/",
             Json::array({site("2001:0DB8:0000:0000:0000:0000:0000:0001")}), true, false},
        Case{"IPv6 rule, other address", "http://[::2]/", Json::array({site("[::1]")}), false,
             true},
        Case{"IPv6 rule does not admit IPv4 loopback", "http://127.0.0.1/",
             Json::array({site("::1")}), false, true}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // gtest accepts only letters, digits and underscores in parameter names, so every other
        // character becomes an underscore: "prefixes off (0)" becomes "prefixes_off__0_". Names
        // must still differ after this, as gtest refuses duplicate names.
        std::string name = info.param.name;
        for (char& c : name) {
            // The cast to unsigned char keeps isalnum's argument in its defined range for bytes
            // above 127.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// Only the exact text "allowlist" selects allowlist mode. A capitalized form, an empty text or any
// other text behaves as blocklist: the listed host is refused, while the unlisted host and
// about:blank are allowed.
TEST(IsURLAllowed, OnlyTheExactAllowlistTextSelectsAllowlistBehaviour) {
    for (const char* mode : {"blocklist", "Allowlist", "", "anything"}) {
        EXPECT_TRUE(isURLAllowed("https://example.org/", kExample, mode)) << mode;
        EXPECT_FALSE(isURLAllowed("https://example.com/", kExample, mode)) << mode;
        EXPECT_TRUE(isURLAllowed("about:blank", kExample, mode)) << mode;
    }
}

// The rows show that ruleHostForDomain strips a scheme, path and port, removes one leading "*."
// (so "*.*.example.com" keeps one star), drops a trailing dot and folds case. It also turns
// Unicode labels into their ASCII form and writes IP addresses in one form: brackets removed,
// IPv4-mapped IPv6 as dotted IPv4, IPv6 lowercased and compressed. Empty or blank text gives an
// empty host.
TEST(RuleHost, DerivedFromTypicalDomainTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"Example.com", "example.com"},
        {"https://www.Example.com/path", "www.example.com"},
        {"*.example.com", "example.com"},
        {"example.com/news", "example.com"},
        {"example.com:8080", "example.com"},
        {"example.com.", "example.com"},
        {"", ""},
        {" \n ", ""},
        {"*.*.example.com", "*.example.com"},
        {"//example.com/x", "example.com"},
        {"bücher.example", "xn--bcher-kva.example"},
        {"faß.example", "xn--fa-hia.example"},
        {"127.0.0.1:8080", "127.0.0.1"},
        {"::1", "::1"},
        {"[::1]:8080/x", "::1"},
        {"[::FFFF:127.0.0.1]", "127.0.0.1"},
        {"[2001:DB8:0:0:0:0:0:1]", "2001:db8::1"},
    };
    for (const auto& [domain, host] : cases) {
        EXPECT_EQ(ruleHostForDomain(domain), host) << domain;
    }
}

// Whitespace is trimmed at both ends, Unicode spaces such as U+2003 and U+3000 included, and case
// is folded. Only trailing dots go, so a leading dot and a port stay, and a text of dots alone
// becomes empty.
TEST(NormalizeHost, TrimsFoldsCaseAndDropsTrailingDotsOnly) {
    EXPECT_EQ(normalizeHost("  Www.Example.COM..\n"), "www.example.com");
    EXPECT_EQ(normalizeHost("\u2003example.com\u3000"), "example.com");
    EXPECT_EQ(normalizeHost(".example.com"), ".example.com");
    EXPECT_EQ(normalizeHost("example.com:80"), "example.com:80");
    EXPECT_EQ(normalizeHost("..."), "");
    EXPECT_EQ(normalizeHost(""), "");
}

// Surrounding whitespace and case are ignored, but anything after the text, a fragment or query
// included, makes the answer false, as does an empty text.
TEST(IsAboutBlankURL, OnlyTheExactText) {
    EXPECT_TRUE(isAboutBlankURL("about:blank"));
    EXPECT_TRUE(isAboutBlankURL("  ABOUT:Blank\n"));
    EXPECT_FALSE(isAboutBlankURL("about:blank#top"));
    EXPECT_FALSE(isAboutBlankURL("about:blank?x"));
    EXPECT_FALSE(isAboutBlankURL("about:srcdoc"));
    EXPECT_FALSE(isAboutBlankURL(""));
}

}  // namespace
}  // namespace quillaro::app
