/*
 * Checks the update-feed reading functions one at a time and then together: version comparison,
 * one-pass entity decoding, regex capture, the scan of a feed's first item, the ten-key
 * availability payload built from a fetch response, and the checks on feed and web addresses. The
 * helpers item, feed, build and shortVersion assemble RSS text with the updater's namespace
 * declared. ok wraps a body in a status-200 response, so each parameterised case runs parsing and
 * comparison through updateAvailabilityForResponse just as a successful fetch would.
 */
#include <gtest/gtest.h>

#include <string>

#include "quillaro/app/UpdateAvailability.hpp"

namespace quillaro::app {
namespace {

// A feed item in the updater's namespace.
std::string item(const std::string& inner) { return "<item>" + inner + "</item>"; }
// Items are inserted verbatim inside the channel, so a case can also place metadata outside any
// item.
std::string feed(const std::string& items) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<rss version=\"2.0\" "
           "xmlns:quillaro=\"https://vorn.at/xml-namespaces/quillaro-update\">\n"
           "<channel><title>Quillaro</title>\n" +
           items + "\n</channel></rss>\n";
}
std::string build(const std::string& value) {
    return "<quillaro:version>" + value + "</quillaro:version>";
}
std::string shortVersion(const std::string& value) {
    return "<quillaro:shortVersionString>" + value + "</quillaro:shortVersionString>";
}

// Only the status and body are set; the failure test changes the other response fields away from
// their defaults.
platform::UrlResponse ok(std::string body) {
    platform::UrlResponse response;
    response.httpStatus = 200;
    response.body = std::move(body);
    return response;
}

TEST(UpdateFeedTest, VersionsCompareRunsOfDigitsAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    for (const Case& c : std::initializer_list<Case>{{"", "", 0},
                                                     {"", "1", -1},
                                                     {"1", "", 1},
                                                     {"1.10", "1.9", 1},
                                                     {"1.9", "1.10", -1},
                                                     {"120", "119", 1},
                                                     {"2.0", "2.0", 0},
                                                     {"2.0", "2.0.1", -1},
                                                     {"1.0b2", "1.0b10", -1},
                                                     {"1.01", "1.1", 0},
                                                     {"10", "9a", 1},
                                                     {"1.0", "1.0a", -1}}) {
        EXPECT_EQ(compareVersionStrings(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    }
}

// One pass means a replacement's output is not rescanned, so &amp;lt; becomes &lt; and not <. Only
// the five named entities shown are decoded; &nbsp;, numeric references, a bare & and a truncated
// &am pass through unchanged.
TEST(UpdateFeedTest, EntitiesAreDecodedInOnePass) {
    EXPECT_EQ(decodeXmlEntities("&amp;lt;"), "&lt;");
    EXPECT_EQ(decodeXmlEntities("a&amp;b&quot;c&apos;d&lt;e&gt;f"), "a&b\"c'd<e>f");
    EXPECT_EQ(decodeXmlEntities("&amp;amp; &nbsp; &#38; & &am"), "&amp; &nbsp; &#38; & &am");
}

// The capture is trimmed of surrounding spaces and newlines and decoded once, and '.' crosses line
// ends. Only the first match counts. Each failure gives the empty string rather than an exception:
// no match, an unmatched optional group, a pattern without a group, and a pattern that does not
// compile.
TEST(UpdateFeedTest, FirstRegexCaptureTrimsDecodesAndSpansLines) {
    EXPECT_EQ(firstRegexCapture("<a>\n  x &amp;lt; y \n</a>", "<a>(.*?)</a>"), "x &lt; y");
    EXPECT_EQ(firstRegexCapture("<a>1</a><a>2</a>", "<a>(.*?)</a>"), "1");
    EXPECT_EQ(firstRegexCapture("none", "<a>(.*?)</a>"), "");
    EXPECT_EQ(firstRegexCapture("<a></a>", "<a>(x)?</a>"), "");  // group took no part
    EXPECT_EQ(firstRegexCapture("<a>1</a>", "<a>.*</a>"), "");   // no group
    EXPECT_EQ(firstRegexCapture("<a>1</a>", "<a>(.*</a>"), "");  // does not compile
    // Bytes that are not UTF-8 do not stop the search.
    EXPECT_EQ(firstRegexCapture(std::string("\xff\xfe<a>1</a>"), "<a>(.*?)</a>"), "1");
}

// A seven-MiB description precedes the metadata, so the lazy scan must cross megabytes of text
// without exhausting the stack. The text stays below the 8 MiB fetch limit seen in the failure
// test.
TEST(UpdateFeedTest, ALargeFeedIsSearchedWithoutRunningOutOfStack) {
    std::string big(7 * 1024 * 1024, 'x');
    std::string text = feed(item(std::string("<description>") + big + "</description>" +
                                 build("200") + shortVersion("2.0")));
    auto offered = offeredUpdateInFeed(text);
    EXPECT_EQ(offered.latestBuild, "200");
    EXPECT_EQ(offered.latestVersion, "2.0");
    // No closing tag anywhere: the whole text is the scope.
    std::string open = "<item>" + big + build("201");
    EXPECT_EQ(offeredUpdateInFeed(open).latestBuild, "201");
}

// Each field after body is an expected payload value. status alone also fixes the expected
// available flag and message in ReadsTheFirstItem.
struct FeedCase {
    const char* name;
    std::string body;
    InstalledVersion installed;
    const char* status;
    const char* latestBuild;
    const char* latestVersion;
    const char* downloadUrl;
    const char* releaseNotesUrl;
};

class UpdateFeedCaseTest : public ::testing::TestWithParam<FeedCase> {};

// Every case is fed as a status-200 response. currentBuild and currentVersion must echo the
// installed values, and the message is empty unless status is unavailable, where it names the
// missing metadata.
TEST_P(UpdateFeedCaseTest, ReadsTheFirstItem) {
    const FeedCase& c = GetParam();
    auto payload = updateAvailabilityForResponse(ok(c.body), c.installed);
    EXPECT_EQ(payload["status"], c.status);
    EXPECT_EQ(payload["available"], std::string(c.status) == "available");
    EXPECT_EQ(payload["latestBuild"], c.latestBuild);
    EXPECT_EQ(payload["latestVersion"], c.latestVersion);
    EXPECT_EQ(payload["downloadUrl"], c.downloadUrl);
    EXPECT_EQ(payload["releaseNotesUrl"], c.releaseNotesUrl);
    EXPECT_EQ(payload["currentBuild"], c.installed.build);
    EXPECT_EQ(payload["currentVersion"], c.installed.version);
    EXPECT_EQ(payload["message"], std::string(c.status) == "unavailable"
                                      ? "Update feed does not include version metadata."
                                      : "");
}

// The url attribute holds &amp;, which downloadUrl must show decoded as a plain &.
const std::string kEnclosure =
    "<enclosure url=\"https://downloads.example.com/Quillaro-2.zip?a=1&amp;b=2\" length=\"10\" "
    "type=\"application/octet-stream\"/>";
// The link carries an attribute and is wrapped in newlines and spaces, which must be trimmed from
// releaseNotesUrl.
const std::string kNotes =
    "<quillaro:releaseNotesLink xml:lang=\"en\">\n https://example.com/notes/2.html \n"
    "</quillaro:releaseNotesLink>";

// The build decides first and the short version counts only on equal builds. NewerBuildWins is
// available at 120 over 119 although 1.0 is below 9.0, OlderBuild stays upToDate at 118 despite
// 3.0, and EqualBuildsNewerShortVersion wins with 1.10 over 1.9. A build may also come from a
// version attribute on the enclosure. Only the first item is read, or the whole feed when there is
// no item. Matching runs on the raw text, so escaped markup never forms elements. 7&amp;lt;
// decodes once to 7&lt;, which beats 7 as the longer string.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateFeedCaseTest,
    ::testing::Values(
        FeedCase{"NewerBuildWins", feed(item(build("120") + shortVersion("1.0") + kEnclosure)),
                 InstalledVersion{"119", "9.0"}, "available", "120", "1.0",
                 "https://downloads.example.com/Quillaro-2.zip?a=1&b=2", ""},
        FeedCase{"EqualBuildsNewerShortVersion",
                 feed(item(build("119") + shortVersion("1.10") + kNotes)),
                 InstalledVersion{"119", "1.9"}, "available", "119", "1.10", "",
                 "https://example.com/notes/2.html"},
        FeedCase{"EqualEverything", feed(item(build("119") + shortVersion("1.9"))),
                 InstalledVersion{"119", "1.9"}, "upToDate", "119", "1.9", "", ""},
        FeedCase{"OlderBuild", feed(item(build("118") + shortVersion("3.0"))),
                 InstalledVersion{"119", "1.9"}, "upToDate", "118", "3.0", "", ""},
        // No build in the feed: the empty build is older than the application's.
        FeedCase{"ShortVersionOnly", feed(item(shortVersion("5.0"))),
                 InstalledVersion{"119", "1.9"}, "upToDate", "", "5.0", "", ""},
        FeedCase{"BuildAsEnclosureAttribute",
                 feed(item(shortVersion("2.0") + "<enclosure url=\"https://example.com/q.zip\" "
                                                 "quillaro:version=\"130\" length=\"1\"/>")),
                 InstalledVersion{"129", "2.0"}, "available", "130", "2.0",
                 "https://example.com/q.zip", ""},
        FeedCase{"OnlyTheFirstItemCounts",
                 feed(item(build("100") + shortVersion("1.0")) +
                      item(build("999") + shortVersion("9.9"))),
                 InstalledVersion{"100", "1.0"}, "upToDate", "100", "1.0", "", ""},
        FeedCase{"NoItemSearchesTheWholeFeed",
                 feed(build("101") + shortVersion("1.1") + kEnclosure),
                 InstalledVersion{"100", "1.0"}, "available", "101", "1.1",
                 "https://downloads.example.com/Quillaro-2.zip?a=1&b=2", ""},
        FeedCase{"NoMetadataKeepsTheAddresses", feed(item(kEnclosure + kNotes)),
                 InstalledVersion{"100", "1.0"}, "unavailable", "", "",
                 "https://downloads.example.com/Quillaro-2.zip?a=1&b=2",
                 "https://example.com/notes/2.html"},
        // Addresses the user interface would open: only http and https get through.
        FeedCase{"OtherSchemesAreDropped",
                 feed(item(build("200") + "<enclosure url=\"file:///etc/passwd\"/>"
                                          "<quillaro:releaseNotesLink>javascript:alert(1)"
                                          "</quillaro:releaseNotesLink>")),
                 InstalledVersion{"100", "1.0"}, "available", "200", "", "", ""},
        // Escaped markup in a description stays text; it is not read as the updater's elements.
        FeedCase{"EscapedMarkupIsNotMetadata",
                 feed(item("<description>&lt;quillaro:version&gt;999&lt;/quillaro:version&gt;"
                           "</description>" +
                           shortVersion("1.0"))),
                 InstalledVersion{"7", "1.0"}, "upToDate", "", "1.0", "", ""},
        FeedCase{"EntitiesInVersionsDecodeOnce",
                 feed(item(build("7&amp;lt;") + shortVersion("1.0"))), InstalledVersion{"7", "1.0"},
                 "available", "7&lt;", "1.0", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Every failure gives the same shape: ten keys, unavailable, not available, empty latest build and
// address, the installed build and a checkedAt string. A transport error's text passes through
// unchanged and an empty one becomes a generic line. A non-200 status is named with its number,
// and an oversized body names the 8 MiB limit. An empty body, the body with the byte sequence
// shown and status 0 with no body are all reported as empty, while a feed without version metadata
// gets its own message.
TEST(UpdateFeedTest, FailedFetchesAreUnavailableWithTheirReason) {
    const InstalledVersion installed{"5", "1.0"};
    struct Case {
        platform::UrlResponse response;
        const char* message;
    };
    platform::UrlResponse refused;
    refused.transportError = "Failed to connect: Connection refused";
    platform::UrlResponse silent;
    // Assigning an empty string still engages the optional, so this counts as a transport failure
    // with no text.
    silent.transportError = "";
    platform::UrlResponse notFound = ok("<html>missing</html>");
    notFound.httpStatus = 404;
    platform::UrlResponse tooLarge;
    tooLarge.bodyTooLarge = true;
    platform::UrlResponse notHttp = ok("");
    notHttp.httpStatus = 0;
    for (const Case& c : std::initializer_list<Case>{
             {refused, "Failed to connect: Connection refused"},
             {silent, "Update feed check failed."},
             {notFound, "Update feed returned HTTP 404."},
             {tooLarge, "Update feed is larger than 8 MiB."},
             {ok(""), "Update feed is empty."},
             {ok(std::string("<rss>\xc3\x28</rss>")), "Update feed is empty."},
             {notHttp, "Update feed is empty."},
             {ok("<rss><item><title>x</title></item></rss>"),
              "Update feed does not include version metadata."}}) {
        auto payload = updateAvailabilityForResponse(c.response, installed);
        EXPECT_EQ(payload.size(), 10u);
        EXPECT_EQ(payload["status"], "unavailable");
        EXPECT_EQ(payload["available"], false);
        EXPECT_EQ(payload["message"], c.message);
        EXPECT_EQ(payload["currentBuild"], "5");
        EXPECT_EQ(payload["latestBuild"], "");
        EXPECT_EQ(payload["downloadUrl"], "");
        EXPECT_TRUE(payload["checkedAt"].is_string());
    }
}

// Of the addresses shown, only the http and https ones with a host are usable feeds; no scheme,
// file, a bare scheme and an empty host before a path are refused. webAddressOrEmpty matches the
// scheme regardless of case but returns the address as given.
TEST(UpdateFeedTest, FeedAddressesNeedASchemeAndAHost) {
    EXPECT_TRUE(isUsableFeedAddress("https://updates.example.com/appcast.xml"));
    EXPECT_TRUE(isUsableFeedAddress("http://127.0.0.1:8080/feed"));
    for (const char* address : {"", "updates.example.com/appcast.xml", "file:///tmp/feed.xml",
                                "https://", "not a url", "https:///path"}) {
        EXPECT_FALSE(isUsableFeedAddress(address)) << address;
    }
    EXPECT_EQ(webAddressOrEmpty("HTTPS://example.com/a"), "HTTPS://example.com/a");
    EXPECT_EQ(webAddressOrEmpty("ftp://example.com/a"), "");
    EXPECT_EQ(webAddressOrEmpty("mailto:someone@example.com"), "");
}

}  // namespace
}  // namespace quillaro::app
