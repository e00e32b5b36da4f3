/*
 * Tests the sanitiser that turns any loose value into a saved-targets payload with exactly six
 * keys, stamped with the instant it is given. The sanitize helper always passes kNow, so every
 * updatedAt is predictable. onlyWebsite sends a single website through the websites list to see
 * what the sanitiser keeps of it. The cases cover duration clamping, bundle-identifier filtering
 * and order, website mode fallback, website flags and default ids, one entry per id, title and
 * favicon cleanup, the metadata cache and its keys, and a second sanitising pass that changes
 * nothing but the stamp. The localized case-insensitive order and the two onboarding state forms
 * are tested alongside.
 */
#include <gtest/gtest.h>

#include <string>

#include "quillaro/app/LocalizedCaseInsensitiveOrder.hpp"
#include "quillaro/app/SavedTargets.hpp"

namespace quillaro::app {
namespace {

using Json = LooseValue;

// A whole hour with no minutes or seconds, so every stamped updatedAt below ends in T09:00:00Z.
const Date kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours{9};
// The cases below count this as two units against the 160-unit title limit: 158 letters plus it
// fit exactly, while 159 letters plus it would be cut through the pair.
const std::string kFace = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair

// Fixing the clock here lets whole payloads be compared with a literal updatedAt.
Json sanitize(const Json& input) { return savedTargetsPayloadFromDictionary(input, kNow); }

// The single website the sanitiser keeps from `website`, or null when it keeps none.
Json onlyWebsite(const Json& website) {
    // The website goes in as the only element of a one-element list, and only the sanitised list
    // is read back.
    Json websites = sanitize({{"websites", Json::array({website})}})["websites"];
    // An empty list means the sanitiser dropped the entry, so null doubles as the expected value
    // for dropped cases.
    return websites.empty() ? Json() : websites.at(0);
}

// An empty object and the non-dictionary inputs (null, text, array) all give the same defaults:
// duration 30, blocklist mode, empty lists and cache, and the kNow stamp.
TEST(SavedTargetsSanitiserTest, HasExactlyTheSixKeysAndStampsTheTime) {
    for (const Json& input : {Json::object(), Json(nullptr), Json("text"), Json::array({1})}) {
        Json payload = sanitize(input);
        // Streaming the input's dump names the failing input, since all four share one
        // expectation.
        EXPECT_EQ(payload, (Json{{"appBundleIdentifiers", Json::array()},
                                 {"durationMinutes", 30},
                                 {"websites", Json::array()},
                                 {"websiteMode", "blocklist"},
                                 {"websiteMetadataCache", Json::object()},
                                 {"updatedAt", "2026-12-14T09:00:00Z"}}))
            << input.dump();
    }
    // The empty payload differs from the sanitised defaults: its mode is allowlist and its
    // updatedAt is an empty string, so the two are not interchangeable.
    EXPECT_EQ(emptySavedTargetsPayload(), (Json{{"appBundleIdentifiers", Json::array()},
                                                {"durationMinutes", 30},
                                                {"updatedAt", ""},
                                                {"websiteMetadataCache", Json::object()},
                                                {"websiteMode", "allowlist"},
                                                {"websites", Json::array()}}));
}

// Non-numbers (text, null, array, dictionary) and negatives give the default 30, values above 9999
// clamp to 9999, and true counts as 1.
TEST(SavedTargetsSanitiserTest, DurationIsWholeMinutesFromZeroTo9999) {
    struct Case {
        const char* name;
        Json value;
        long long expected;
    };
    // The fraction cases show truncation toward zero before the range check: 45.9 becomes 45 and
    // -0.5 becomes 0, which is in range, so it does not fall back to 30 as -5 does.
    const Case cases[] = {
        {"negative", -5, 30},
        {"zero", 0, 0},
        {"too large", 20000, 9999},
        {"just past the limit", 10000, 9999},
        {"the limit", 9999, 9999},
        {"string", "45", 30},
        {"fraction", 45.9, 45},
        {"small negative fraction", -0.5, 0},
        {"boolean", true, 1},
        {"null", nullptr, 30},
        {"array", Json::array({5}), 30},
        {"dictionary", Json::object(), 30},
        {"huge", 1e300, 9999},
        {"huge negative", -1e300, 30},
    };
    // Each value goes in as the only key, so other keys stay at their defaults.
    for (const auto& item : cases) {
        EXPECT_EQ(sanitize({{"durationMinutes", item.value}})["durationMinutes"], item.expected)
            << item.name;
    }
    // A missing key gives the default as well.
    EXPECT_EQ(sanitize(Json::object())["durationMinutes"], 30);
}

// Non-strings and the empty string are removed, the second "b" collapses into the first, and the
// rest sorts case-insensitively, so "A" comes before "b".
TEST(SavedTargetsSanitiserTest, BundleIdentifiersAreDistinctNonEmptyStringsInLocalizedOrder) {
    EXPECT_EQ(sanitize({{"appBundleIdentifiers", {"b", "A", "b", "", 7}}})["appBundleIdentifiers"],
              (Json{"A", "b"}));
    // Surrounding spaces are kept, and the leading space sorts " com.spaced " ahead of "Com.apple"
    // even though "spaced" follows "apple".
    EXPECT_EQ(sanitize({{"appBundleIdentifiers",
                         {"org.zed", " com.spaced ", nullptr, true, Json::object(),
                          "Com.apple"}}})["appBundleIdentifiers"],
              (Json{" com.spaced ", "Com.apple", "org.zed"}));
    // Any value that is not a list gives an empty list.
    for (const Json& other : {Json("a"), Json(5), Json::object(), Json(nullptr)}) {
        EXPECT_EQ(sanitize({{"appBundleIdentifiers", other}})["appBundleIdentifiers"],
                  Json::array())
            << other.dump();
    }
}

// Only the exact text "allowlist" or "blocklist" survives; a case or space variant and any
// non-string fall back to blocklist.
TEST(SavedTargetsSanitiserTest, WebsiteModeFallsBackToBlocklist) {
    struct Case {
        Json value;
        const char* expected;
    };
    const Case cases[] = {{"allowlist", "allowlist"}, {"blocklist", "blocklist"},
                          {"Allowlist", "blocklist"}, {" allowlist", "blocklist"},
                          {1, "blocklist"},           {nullptr, "blocklist"}};
    for (const auto& item : cases) {
        EXPECT_EQ(sanitize({{"websiteMode", item.value}})["websiteMode"], item.expected)
            << item.value.dump();
    }
}

// The default id is the domain plus a suffix chosen by the two flags: ":subdomains",
// ":subdomains-wildcard", ":wildcard" or ":domain". includeSubdomains defaults to true and
// includeWildcardSubdomains to false. Numbers count as flags by being nonzero (0 false, 2 true),
// while text, null and containers take the defaults. A given string id is kept even when empty,
// but any other id gets the default. The domain is kept as given, untrimmed, and only a missing,
// empty or non-string domain drops the entry.
TEST(SavedTargetsSanitiserTest, WebsiteFlagsAndDefaultIds) {
    struct Case {
        const char* name;
        Json website;
        Json expected;  // null: dropped
    };
    const Case cases[] = {
        {"no flags, no id",
         {{"domain", "Example.org"}},
         {{"id", "Example.org:subdomains"},
          {"domain", "Example.org"},
          {"includeSubdomains", true},
          {"includeWildcardSubdomains", false}}},
        {"both flags",
         {{"domain", "a.org"}, {"includeSubdomains", true}, {"includeWildcardSubdomains", true}},
         {{"id", "a.org:subdomains-wildcard"},
          {"domain", "a.org"},
          {"includeSubdomains", true},
          {"includeWildcardSubdomains", true}}},
        {"wildcard only, flags as numbers",
         {{"domain", "a.org"}, {"includeSubdomains", 0}, {"includeWildcardSubdomains", 2}},
         {{"id", "a.org:wildcard"},
          {"domain", "a.org"},
          {"includeSubdomains", false},
          {"includeWildcardSubdomains", true}}},
        {"neither",
         {{"domain", "a.org"}, {"includeSubdomains", false}},
         {{"id", "a.org:domain"},
          {"domain", "a.org"},
          {"includeSubdomains", false},
          {"includeWildcardSubdomains", false}}},
        {"flags of other kinds take their defaults",
         {{"domain", "a.org"}, {"includeSubdomains", "no"}, {"includeWildcardSubdomains", "yes"}},
         {{"id", "a.org:subdomains"},
          {"domain", "a.org"},
          {"includeSubdomains", true},
          {"includeWildcardSubdomains", false}}},
        {"flags null or containers take their defaults",
         {{"domain", "a.org"},
          {"includeSubdomains", nullptr},
          {"includeWildcardSubdomains", Json::array({1})}},
         {{"id", "a.org:subdomains"},
          {"domain", "a.org"},
          {"includeSubdomains", true},
          {"includeWildcardSubdomains", false}}},
        {"a given empty id is kept",
         {{"domain", "a.org"}, {"id", ""}},
         {{"id", ""},
          {"domain", "a.org"},
          {"includeSubdomains", true},
          {"includeWildcardSubdomains", false}}},
        {"an id that is no string gives the default",
         {{"domain", "a.org"}, {"id", 12}},
         {{"id", "a.org:subdomains"},
          {"domain", "a.org"},
          {"includeSubdomains", true},
          {"includeWildcardSubdomains", false}}},
        {"the domain is kept as given",
         {{"domain", " A.Org "}, {"id", "x"}},
         {{"id", "x"},
          {"domain", " A.Org "},
          {"includeSubdomains", true},
          {"includeWildcardSubdomains", false}}},
        {"empty domain", {{"domain", ""}}, nullptr},
        {"domain no string", {{"domain", 5}}, nullptr},
        {"no domain", {{"id", "x"}}, nullptr},
    };
    // Each case compares the whole kept dictionary, so no extra keys may appear.
    for (const auto& item : cases) {
        EXPECT_EQ(onlyWebsite(item.website), item.expected) << item.name;
    }
    // Elements that are not dictionaries are dropped; a non-array list counts as empty.
    EXPECT_EQ(sanitize({{"websites", {"a.org", 5, nullptr, Json::array()}}})["websites"],
              Json::array());
    // These braces build a single dictionary rather than a list of one, so this is the non-array
    // case.
    EXPECT_EQ(sanitize({{"websites", {{"domain", "a.org"}}}})["websites"], Json::array());
}

// Entries that share an id collapse into one carrying the later entry's content. The list is then
// sorted by domain, case-insensitively, with ties ordered by id. The entry without an id takes its
// default id.
TEST(SavedTargetsSanitiserTest, OneEntryPerIdLaterWinsSortedByDomain) {
    Json payload = sanitize({{"websites",
                              {{{"id", "one"}, {"domain", "zeta.org"}, {"title", "first"}},
                               {{"id", "two"}, {"domain", "Beta.org"}},
                               {{"id", "one"}, {"domain", "alpha.org"}, {"title", "second"}},
                               {{"id", "three"}, {"domain", "beta.org"}},
                               {{"domain", "Gamma.org"}}}}});
    std::vector<std::string> seen;
    for (const auto& website : payload["websites"]) {
        seen.push_back(website["id"].get<std::string>() + "=" +
                       website["domain"].get<std::string>());
    }
    // "Beta.org" and "beta.org" collate alike; their ids decide.
    EXPECT_EQ(seen, (std::vector<std::string>{"one=alpha.org", "three=beta.org", "two=Beta.org",
                                              "Gamma.org:subdomains=Gamma.org"}));
    // The surviving "one" is the later entry, as its title shows; its domain alpha.org also moved
    // it to the front.
    EXPECT_EQ(payload["websites"][0]["title"], "second");
}

TEST(SavedTargetsSanitiserTest, TitlesAndFaviconAddressesAreTrimmedCutAndChecked) {
    struct Case {
        const char* name;
        Json title;
        Json faviconUrl;
        Json expectedTitle;       // null: absent
        Json expectedFaviconUrl;  // null: absent
    };
    const std::string longTitle(200, 't');
    // 2108 characters in all, so the cut leaves the scheme intact and the address still passes the
    // scheme check.
    const std::string longUrl = "https://" + std::string(2100, 'u');
    const Case cases[] = {
        {"plain", "Example", "https://example.org/icon.png", "Example",
         "https://example.org/icon.png"},
        {"trimmed", " \n Example\t", "  https://example.org/i.png \n", "Example",
         "https://example.org/i.png"},
        {"title cut to 160", longTitle, nullptr, std::string(160, 't'), nullptr},
        {"a surrogate pair at the cut ends the title before it", std::string(159, 'a') + kFace,
         nullptr, std::string(159, 'a'), nullptr},
        {"a pair that fits stays", std::string(158, 'a') + kFace, nullptr,
         std::string(158, 'a') + kFace, nullptr},
        {"address cut to 2000", nullptr, longUrl, nullptr, longUrl.substr(0, 2000)},
        {"http and data images", nullptr, "http://a.org/f.ico", nullptr, "http://a.org/f.ico"},
        {"data image", nullptr, "data:image/png;base64,AAAA", nullptr,
         "data:image/png;base64,AAAA"},
        {"ftp is dropped", "T", "ftp://a.org/f.ico", "T", nullptr},
        {"upper-case scheme is dropped", "T", "HTTPS://a.org/f.ico", "T", nullptr},
        {"javascript is dropped", nullptr, "javascript:alert(1)", nullptr, nullptr},
        {"data that is no image is dropped", nullptr, "data:text/html,x", nullptr, nullptr},
        {"white space only", " \n ", " ", nullptr, nullptr},
        {"other kinds", 5, Json::object(), nullptr, nullptr},
        {"null", nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto& item : cases) {
        Json website = onlyWebsite(
            {{"domain", "a.org"}, {"title", item.title}, {"faviconUrl", item.faviconUrl}});
        // The domain is always valid here, so the site is kept and only its two optional keys
        // vary.
        ASSERT_TRUE(website.is_object()) << item.name;
        EXPECT_EQ(website.contains("title") ? website["title"] : Json(), item.expectedTitle)
            << item.name;
        EXPECT_EQ(website.contains("faviconUrl") ? website["faviconUrl"] : Json(),
                  item.expectedFaviconUrl)
            << item.name;
    }
}

// Cache keys are trimmed and lower-cased before matching, so " EXAMPLE.org\n" fills Example.org's
// missing title (cut to 160) and favicon. A site's own title beats the cached one, while its
// missing favicon still comes from the cache. The cache that comes out is rebuilt: entries that
// clean up to nothing, non-dictionary entries and blank keys are dropped. Each website's final
// metadata is then written under its key, so own.org's cached title becomes "Own title".
TEST(SavedTargetsSanitiserTest, CacheFillsMissingMetadataAndTakesEveryEntrysMetadata) {
    const std::string longTitle(200, 'c');
    Json payload = sanitize(
        {{"websites",
          {{{"domain", "Example.org"}},
           {{"domain", "own.org"}, {"title", "Own title"}},
           {{"domain", "bare.org"}},
           {{"domain", " \t"}, {"title", "Blank domain"}}}},
         {"websiteMetadataCache",
          {{" EXAMPLE.org\n", {{"title", longTitle}, {"faviconUrl", "https://e.org/f.png"}}},
           {"own.org", {{"title", "Cached title"}, {"faviconUrl", "https://own.org/f.png"}}},
           {"empty.org", {{"title", "  "}, {"faviconUrl", "ftp://x"}}},
           {"notdict.org", "title"},
           {"   ", {{"title", "No key"}}}}}});
    const Json& websites = payload["websites"];
    // The blank-domain site counts: " \t" is a non-empty string, and domains are not trimmed.
    ASSERT_EQ(websites.size(), 4u);
    // Sorted: " \t", bare.org, Example.org, own.org.
    EXPECT_EQ(websites[1], (Json{{"id", "bare.org:subdomains"},
                                 {"domain", "bare.org"},
                                 {"includeSubdomains", true},
                                 {"includeWildcardSubdomains", false}}));
    EXPECT_EQ(websites[2]["title"], std::string(160, 'c'));
    EXPECT_EQ(websites[2]["faviconUrl"], "https://e.org/f.png");
    EXPECT_EQ(websites[3]["title"], "Own title");
    EXPECT_EQ(websites[3]["faviconUrl"], "https://own.org/f.png");
    // The blank-domain site keeps its own title, but a blank key cannot enter the cache.
    EXPECT_EQ(websites[0]["title"], "Blank domain");

    // Only two keys remain: the example.org entry reshaped by its site, and own.org overwritten by
    // the site's own title.
    EXPECT_EQ(
        payload["websiteMetadataCache"],
        (Json{{"example.org",
               {{"title", std::string(160, 'c')}, {"faviconUrl", "https://e.org/f.png"}}},
              {"own.org", {{"title", "Own title"}, {"faviconUrl", "https://own.org/f.png"}}}}));
}

// websiteCacheKey trims, lower-cases (the non-ASCII letter here too) and cuts the key to 253
// characters. A null pointer or a non-string gives "". The cache function applies the same key
// rule and trims titles, and a non-dictionary input gives an empty object.
TEST(SavedTargetsSanitiserTest, CacheKeysAreTrimmedCutAndLowerCased) {
    EXPECT_EQ(websiteCacheKey(nullptr), "");
    const Json mixed(" \xC3\x89XAMPLE.Org\n");  // "ÉXAMPLE.Org"
    EXPECT_EQ(websiteCacheKey(&mixed), "\xC3\xA9xample.org");
    const Json longKey(std::string(300, 'A'));
    EXPECT_EQ(websiteCacheKey(&longKey), std::string(253, 'a'));
    const Json number(5);
    EXPECT_EQ(websiteCacheKey(&number), "");

    Json cache = websiteMetadataCachePayloadFromDictionary(
        {{std::string(300, 'K'), {{"title", "long"}}}, {"ok.org", {{"title", " fine "}}}});
    EXPECT_EQ(cache, (Json{{std::string(253, 'k'), {{"title", "long"}}},
                           {"ok.org", {{"title", "fine"}}}}));
    EXPECT_EQ(websiteMetadataCachePayloadFromDictionary(Json::array({1})), Json::object());
}

// Sanitising the output again an hour later changes only updatedAt, so a sanitised payload is a
// fixed point.
TEST(SavedTargetsSanitiserTest, SanitisedPayloadSurvivesAnotherRound) {
    Json first = sanitize(
        {{"appBundleIdentifiers", {"com.b", "com.a"}},
         {"durationMinutes", 95.5},
         {"websiteMode", "allowlist"},
         {"websites",
          {{{"domain", "news.org"}, {"title", "  News  "}, {"faviconUrl", " https://n.org/f "}},
           {{"domain", "Mail.org"}, {"includeWildcardSubdomains", true}}}},
         {"websiteMetadataCache",
          {{"MAIL.org", {{"title", "Mail"}}}, {"old.org", {{"faviconUrl", "data:image/x"}}}}}});
    Json second = savedTargetsPayloadFromDictionary(first, kNow + std::chrono::hours(1));
    EXPECT_EQ(second["updatedAt"], "2026-12-14T10:00:00Z");
    // Copying the first stamp over lets whole-value equality check everything else.
    second["updatedAt"] = first["updatedAt"];
    EXPECT_EQ(second, first);
    EXPECT_EQ(first["durationMinutes"], 95);
    // Mail.org sorts before news.org and takes "Mail" from the "MAIL.org" cache key once it is
    // lower-cased.
    EXPECT_EQ(first["websites"][0]["title"], "Mail");
    // Three keys: mail.org and news.org from the sites' final metadata, plus old.org, whose
    // data:image favicon is valid even with no site using it.
    EXPECT_EQ(first["websiteMetadataCache"].size(), 3u);
}

// compare returns a negative, zero or positive result like a three-way comparison. Case is ignored
// but accented letters stay distinct, and the locale changes where "ö" falls. The application and
// website helpers compare the name or domain fields, and a non-string name sorts before any
// string.
TEST(LocalizedCaseInsensitiveOrderTest, IgnoresCaseButNotAccentsAndFollowsTheLocale) {
    LocalizedCaseInsensitiveOrder english("en_US");
    EXPECT_EQ(english.compare("apple", "Apple"), 0);
    EXPECT_LT(english.compare("apple", "Banana"), 0);
    EXPECT_GT(english.compare("zebra", "Apple"), 0);
    EXPECT_NE(english.compare("e", "\xC3\xA9"), 0);
    // "ö" sorts with "o" in English and after "z" in Swedish.
    EXPECT_LT(english.compare("\xC3\xB6l", "zebra"), 0);
    LocalizedCaseInsensitiveOrder swedish("sv_SE");
    EXPECT_GT(swedish.compare("\xC3\xB6l", "zebra"), 0);
    EXPECT_EQ(compareApplicationsByName({{"name", "Notes"}}, {{"name", "notes"}}, english), 0);
    EXPECT_LT(compareApplicationsByName({{"name", 5}}, {{"name", "A"}}, english), 0);
    EXPECT_LT(compareWebsitesByDomain({{"domain", "a.org"}}, {{"domain", "B.org"}}, english), 0);
    // The plain string helper takes no locale and still treats "ID" and "id" as equal.
    EXPECT_EQ(compareStringsCaseInsensitive("ID", "id"), 0);
}

// The default form has both flags false and empty timestamps, while the completed form sets both
// flags and stamps both times with the given instant.
TEST(OnboardingStateTest, DefaultAndCompletedForms) {
    EXPECT_EQ(defaultOnboardingState(), (Json{{"completed", false},
                                              {"completedAt", ""},
                                              {"appManagementReviewed", false},
                                              {"appManagementReviewedAt", ""}}));
    EXPECT_EQ(completedOnboardingState(kNow),
              (Json{{"completed", true},
                    {"completedAt", "2026-12-14T09:00:00Z"},
                    {"appManagementReviewed", true},
                    {"appManagementReviewedAt", "2026-12-14T09:00:00Z"}}));
}

}  // namespace
}  // namespace quillaro::app
