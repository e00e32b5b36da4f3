/*
 * Table tests for parseUrlComponents. One test feeds texts that must parse and compares the
 * scheme, host, port and pathAndQuery it yields. The other feeds texts that must be refused. Each
 * assertion streams the input text, so a failure names its case.
 */
#include <gtest/gtest.h>

#include "quillaro/app/UrlComponents.hpp"

namespace quillaro::app {
namespace {

TEST(UrlComponents, SplitsSchemeHostPortAndTarget) {
    struct Case {
        std::string text;
        std::string scheme;
        std::optional<std::string> host;
        std::optional<std::string> port;
        std::string pathAndQuery;
    };
    // The rows show several rules. A fragment is dropped from pathAndQuery, IPv6 brackets are
    // removed and a percent escape in the host is decoded. Text before the first colon is taken as
    // the scheme even when it looks like a host, as in "example.com:8080".
    const Case cases[] = {
        {"ws://127.0.0.1:9222/devtools/browser/ab-cd", "ws", "127.0.0.1", "9222",
         "/devtools/browser/ab-cd"},
        {"HTTPS://User:Pw@Example.COM./a?b#c", "HTTPS", "Example.COM.", std::nullopt, "/a?b"},
        {"http://[::1]:8080", "http", "::1", "8080", ""},
        {"http://ex%61mple.com/", "http", "example.com", std::nullopt, "/"},
        {"http://host:/x", "http", "host", "", "/x"},
        {"http:///path", "http", "", std::nullopt, "/path"},
        {"about:blank", "about", std::nullopt, std::nullopt, "blank"},
        {"example.com/news", "", std::nullopt, std::nullopt, "example.com/news"},
        {"example.com:8080", "example.com", std::nullopt, std::nullopt, "8080"},
        {"//example.com/x", "", "example.com", std::nullopt, "/x"},
        {"https://a.example/?q=a|b^c{d}`e", "https", "a.example", std::nullopt, "/?q=a|b^c{d}`e"},
        // User information is taken as it is, however malformed.
        {"http://%@blocked.test/", "http", "blocked.test", std::nullopt, "/"},
        {"http://x%y@blocked.test/a", "http", "blocked.test", std::nullopt, "/a"},
        {"http://user^@example.com/", "http", "example.com", std::nullopt, "/"},
        {"http://a@b@c.test:81/", "http", "c.test", "81", "/"},
    };
    for (const Case& c : cases) {
        const auto parsed = parseUrlComponents(c.text);
        // ASSERT, not EXPECT, because the lines after it dereference the result.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->scheme, c.scheme) << c.text;
        EXPECT_EQ(parsed->host, c.host) << c.text;
        EXPECT_EQ(parsed->port, c.port) << c.text;
        EXPECT_EQ(parsed->pathAndQuery, c.pathAndQuery) << c.text;
    }
}

TEST(UrlComponents, RejectsMalformedSchemesAndAuthorities) {
    for (const char* text :
         {"ht tp://example.com/", "1http://example.com/", ":nothing", "*.example.com:8080",
          "http://exa mple.com/", "http://example.com:80a/", "http://[::1/", "http://a<b/",
          "http://example.com\\evil.com/", "http://ex%zzample.com/"}) {
        EXPECT_FALSE(parseUrlComponents(text)) << text;
    }
}

}  // namespace
}  // namespace quillaro::app
