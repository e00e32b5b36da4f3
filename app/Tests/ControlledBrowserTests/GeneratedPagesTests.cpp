/*
 * Tests the pages the controlled browser generates itself: Base64 encoding, HTML escaping, the
 * blocked page with its reason and escaped address, the welcome page, and the data URLs that carry
 * them. The data-URL tests decode with helpers from TestDecoding.hpp and compare the result with
 * the HTML builders, so each builder and its URL form must agree byte for byte. isGeneratedPageURL
 * must accept only the exact documents the builders produce, each behind its own prefix, and
 * reject look-alikes. The last test ties the welcome page's wording to what isURLAllowed does with
 * Chrome's settings pages.
 */
#include <gtest/gtest.h>

#include "TestDecoding.hpp"
#include "quillaro/app/Base64.hpp"
#include "quillaro/app/GeneratedPages.hpp"
#include "quillaro/app/WebsiteRules.hpp"

namespace quillaro::app {
namespace {

TEST(Base64, MatchesTheStandardVectorsWithoutLineBreaks) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& [bytes, encoded] : vectors) EXPECT_EQ(encodeBase64(bytes), encoded);

    // 5000 bytes make 1667 groups of three, so 6668 characters, far longer than the 76-character
    // lines some encoders wrap at; the output must still have no line break and must decode back
    // unchanged.
    const std::string long_(5000, 'x');
    const std::string encoded = encodeBase64(long_);
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    EXPECT_EQ(decodeBase64ForTest(encoded), long_);
}

TEST(EscapeHTML, ReplacesEachSpecialCharacterOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"&", "&amp;"},
        {"<", "&lt;"},
        {">", "&gt;"},
        {"\"", "&quot;"},
        {"'", "&#39;"},
        {"&lt;", "&amp;lt;"},
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&#39;f"},
        {"plain/path?x=1", "plain/path?x=1"},
        {"", ""},
    };
    // The "&lt;" case becoming "&amp;lt;" shows the input is never treated as already escaped,
    // while each character is replaced only once, so the & of an inserted entity is not escaped
    // again.
    for (const auto& [text, escaped] : cases) EXPECT_EQ(escapeHTML(text), escaped) << text;
}

TEST(BlockedPage, HoldsReasonAndEscapedAddressInOrder) {
    // The address holds all five special characters, so the expected body below shows each one
    // escaped in its place.
    const std::string url = "https://evil.example/?a=1&b=<x>\"'";
    const std::string html = blockedPageHTML(url, "allowlist");
    EXPECT_TRUE(
        html.starts_with("<!doctype html><html><head><meta charset=\"utf-8\">"
                         "<title>Blocked by Quillaro</title><style>body{"));
    EXPECT_NE(html.find(".url{word-break:break-all;color:#52606d}</style></head>"),
              std::string::npos);
    EXPECT_NE(html.find("<body><main class=\"wrap\"><h1>Blocked by Quillaro</h1><p>"
                        "This site is outside the controlled browser allowlist.</p>"
                        "<p class=\"url\">https://evil.example/?a=1&amp;b=&lt;x&gt;&quot;&#39;"
                        "</p></main></body></html>"),
              std::string::npos);
    // The whole document is built as a single line.
    EXPECT_EQ(html.find('\n'), std::string::npos);
}

TEST(BlockedPage, ReasonFollowsTheMode) {
    // Only the exact lowercase "allowlist" gives the allowlist reason; a different case, an empty
    // mode or an unknown mode all fall back to the blocklist reason.
    const std::pair<std::string, std::string_view> cases[] = {
        {"allowlist", kAllowlistBlockedReason}, {"blocklist", kBlocklistBlockedReason},
        {"Allowlist", kBlocklistBlockedReason}, {"", kBlocklistBlockedReason},
        {"unknown", kBlocklistBlockedReason},
    };
    for (const auto& [mode, reason] : cases) {
        const std::string html = blockedPageHTML("https://x.example/", mode);
        EXPECT_NE(html.find("<p>" + std::string(reason) + "</p>"), std::string::npos) << mode;
    }
    // An empty address still yields the address paragraph, just with nothing in it.
    EXPECT_NE(blockedPageHTML("", "blocklist").find("<p class=\"url\"></p>"), std::string::npos);
}

TEST(GeneratedPages, DataURLsRoundTrip) {
    // The cases are an address with characters that need escaping, a non-ASCII UTF-8 address, and
    // a 3000-character address that makes a long encoding.
    for (const std::string& url :
         std::vector<std::string>{"https://evil.example/a?b=c&d=<e>", "https://bücher.example/ä",
                                  std::string(3000, 'q')}) {
        for (const char* mode : {"allowlist", "blocklist"}) {
            const std::string dataURL = blockedPageURL(url, mode);
            EXPECT_TRUE(
                dataURL.starts_with("data:text/html;charset=utf-8;quillaro-blocked=1;base64,"));
            EXPECT_EQ(decodeDataURLForTest(dataURL, kBlockedPagePrefix),
                      blockedPageHTML(url, mode));
            EXPECT_TRUE(isGeneratedPageURL(dataURL));
        }
    }
    const std::string welcome = welcomePageURL();
    EXPECT_TRUE(welcome.starts_with("data:text/html;charset=utf-8;quillaro-welcome=1;base64,"));
    EXPECT_EQ(decodeDataURLForTest(welcome, kWelcomePagePrefix), welcomePageHTML());
    EXPECT_TRUE(isGeneratedPageURL(welcome));
    // A data URL without a quillaro marker parameter is not counted, whatever it holds.
    EXPECT_FALSE(isGeneratedPageURL("data:text/html;charset=utf-8;base64,AAAA"));
}

TEST(GeneratedPages, OnlyTheExactDocumentsCountAsTheSystemsOwn) {
    const std::string blockedHTML = blockedPageHTML("https://example.com/a&b", "allowlist");
    const auto withMarkup = [](std::string_view prefix, std::string_view html) {
        return std::string(prefix) + encodeBase64(html);
    };
    const std::string addressPart = "https://example.com/a&amp;b";
    // This copy is the real blocked document with only its address left unescaped, so rejecting it
    // shows the check compares the whole escaped document and not just its outer markup.
    std::string unescaped = blockedHTML;
    unescaped.replace(unescaped.find(addressPart), addressPart.size(),
                      "https://example.com/<script>x()</script>");
    const std::pair<const char*, std::string> lookAlikes[] = {
        {"other markup behind the blocked prefix",
         withMarkup(kBlockedPagePrefix, "<p>hi</p><script>x()</script>")},
        {"other markup behind the welcome prefix",
         withMarkup(kWelcomePagePrefix, "<p>hi</p><script>x()</script>")},
        {"not base64", std::string(kBlockedPagePrefix) + "<p>hi</p>"},
        {"blocked document with markup after it",
         withMarkup(kBlockedPagePrefix, blockedHTML + "<script>x()</script>")},
        {"blocked document with an unescaped address", withMarkup(kBlockedPagePrefix, unescaped)},
        {"blocked document behind the welcome prefix", withMarkup(kWelcomePagePrefix, blockedHTML)},
        {"welcome document behind the blocked prefix",
         withMarkup(kBlockedPagePrefix, welcomePageHTML())},
        {"blocked page with a fragment", blockedPageURL("https://example.com/", "allowlist") + "#x"},
        {"welcome page with a query", welcomePageURL() + "?x"},
        {"prefix alone", std::string(kBlockedPagePrefix)},
    };
    // Appending a fragment or a query is enough to make an otherwise exact URL fail, so the match
    // is on the whole string.
    for (const auto& [name, url] : lookAlikes) EXPECT_FALSE(isGeneratedPageURL(url)) << name;
    // The exact blocked document behind the blocked prefix is accepted even when the URL is
    // assembled by hand rather than by blockedPageURL.
    EXPECT_TRUE(isGeneratedPageURL(withMarkup(kBlockedPagePrefix, blockedHTML)));
    EXPECT_TRUE(isGeneratedPageURL(blockedPageURL("", "blocklist")));
    // An address that already looks escaped, combined with an unknown mode, still gives a
    // recognised page, so any address and either reason must pass.
    EXPECT_TRUE(isGeneratedPageURL(blockedPageURL("&amp;&#39;\"<>", "anything")));
}

TEST(WelcomePage, HoldsItsTextsInOrder) {
    const std::string html = welcomePageHTML();
    const std::string_view parts[] = {
        "<!doctype html><html><head><meta charset=\"utf-8\">",
        "<title>Quillaro Profile Browser</title><style>",
        "body{font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;"
        "background:#f6efe4;color:#27272a;display:flex;align-items:center;"
        "justify-content:center;min-height:100vh;margin:0}.wrap{max-width:680px;padding:44px}"
        "h1{font-size:34px;margin:0 0 14px}"
        "p{font-size:16px;line-height:1.6;margin:0 0 10px;color:#52525b}</style></head>",
        "<body><main class=\"wrap\"><h1>Profile Browser is ready</h1>",
        "<p>This Chrome profile is managed by Quillaro during focus sessions.</p>",
        "<p>Chrome settings pages such as chrome://settings stay closed while website rules "
        "are active; open them before or after a focus session.</p></main></body></html>",
    };
    std::size_t at = 0;
    for (std::string_view part : parts) {
        // Each part is compared at the offset where the previous one ended, so the order is
        // checked as well as the content.
        EXPECT_EQ(html.compare(at, part.size(), part), 0) << part;
        at += part.size();
    }
    // Reaching exactly the end shows nothing follows the last part.
    EXPECT_EQ(at, html.size());
}

// The page is what a person reads in the session browser: what it says of Chrome's settings pages
// must be what the rules do with them, in both modes, with and without websites.
TEST(WelcomePage, SaysWhatTheRulesDoWithChromeSettings) {
    const std::string html = welcomePageHTML();
    const std::string named = "chrome://settings";
    ASSERT_NE(html.find("such as " + named + " stay closed while website rules are active"),
              std::string::npos);
    const LooseValue websites = nlohmann::json::array(
        {{{"id", "1"}, {"domain", "example.com"}, {"includeSubdomains", true}}});
    for (const char* mode : {"allowlist", "blocklist"}) {
        EXPECT_FALSE(isURLAllowed(named, websites, mode)) << mode;
        EXPECT_FALSE(isURLAllowed(named + "/performance", websites, mode)) << mode;
        EXPECT_TRUE(isURLAllowed(named, nlohmann::json::array(), mode)) << mode;
    }
}

}  // namespace
}  // namespace quillaro::app
