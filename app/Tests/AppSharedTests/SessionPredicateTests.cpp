/*
 * Covers the ISO 8601 date helpers and the predicates read from a session's LooseValue.
 * parseISO8601Date accepts whole-second internet date-times ending in Z or a numeric offset, and
 * formatISO8601Date writes UTC with the sub-second part dropped. sessionIsActive is true only
 * while the session's endsAt string is strictly later than the given time or the current clock.
 * sessionNeedsControlledBrowser decides from browserEnforcementEnabled and otherwise from the
 * websites list, and stringBooleanValue reads text booleans.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "quillaro/app/Iso8601Dates.hpp"
#include "quillaro/app/SessionPredicates.hpp"

namespace quillaro::app {
namespace {

using namespace std::chrono_literals;

TEST(Iso8601DatesTest, FormatsWholeSecondsInUtcAndParsesInternetDateTimes) {
    auto date = parseISO8601Date("2026-12-14T09:30:05Z");
    ASSERT_TRUE(date);
    EXPECT_EQ(formatISO8601Date(*date), "2026-12-14T09:30:05Z");
    // Formatting drops sub-second parts, so adding 999 ms still prints :05.
    EXPECT_EQ(formatISO8601Date(*date + 999ms), "2026-12-14T09:30:05Z");
    auto offset = parseISO8601Date("2026-12-14T10:30:05+01:00");
    ASSERT_TRUE(offset);
    // An offset is folded into UTC: 10:30:05+01:00 is the same instant as 09:30:05Z.
    EXPECT_EQ(*offset, *date);
    // Fractional seconds and a space instead of T are both rejected.
    EXPECT_FALSE(parseISO8601Date("2026-12-14T09:30:05.250Z"));
    EXPECT_FALSE(parseISO8601Date("2026-12-14 09:30:05Z"));
    EXPECT_FALSE(parseISO8601Date(""));
    // The far end of the writable range survives a round trip (no overflow past 2262).
    auto farEnd = parseISO8601Date("9999-12-31T23:59:59Z");
    ASSERT_TRUE(farEnd);
    EXPECT_EQ(formatISO8601Date(*farEnd), "9999-12-31T23:59:59Z");
}

TEST(SessionPredicatesTest, SessionIsActiveOnlyStrictlyBeforeEndsAt) {
    auto now = *parseISO8601Date("2026-12-14T09:30:00Z");
    // One second before endsAt is active, while equal or 300 ms past it is not, so the comparison
    // is strict.
    EXPECT_TRUE(sessionIsActive({{"endsAt", "2026-12-14T09:30:01Z"}}, now));
    EXPECT_FALSE(sessionIsActive({{"endsAt", "2026-12-14T09:30:00Z"}}, now));
    EXPECT_FALSE(sessionIsActive({{"endsAt", "2026-12-14T09:30:00Z"}}, now + 300ms));
    // Although this endsAt is an hour later, it has fractional seconds and is not accepted, so the
    // session reads inactive.
    EXPECT_FALSE(sessionIsActive({{"endsAt", "2026-12-14T10:30:00.500Z"}}, now));
    // A numeric timestamp in endsAt is not accepted; only date strings count.
    EXPECT_FALSE(sessionIsActive({{"endsAt", 1893456000}}, now));
    EXPECT_FALSE(sessionIsActive(LooseValue::object(), now));
    EXPECT_FALSE(sessionIsActive(LooseValue::array(), now));
    // Against the system clock.
    auto later = formatISO8601Date(std::chrono::system_clock::now() + 1h);
    EXPECT_TRUE(sessionIsActive({{"endsAt", later}}));
    EXPECT_TRUE(sessionIsActive({{"endsAt", "9999-12-31T23:59:59Z"}}));
    // Formatting the current time drops its sub-second part, giving a time at or before now, so
    // the strict test fails.
    EXPECT_FALSE(sessionIsActive({{"endsAt", formatISO8601Date(currentDate())}}));
}

TEST(SessionPredicatesTest, NeedsControlledBrowserFollowsEnforcementThenWebsites) {
    struct Case {
        const char* name;
        LooseValue session;
        bool expected;
    };
    // A websites array with two entries, used to show when the websites list is or is not
    // consulted.
    const LooseValue twoSites = LooseValue::array({{{"id", "a"}}, {{"id", "b"}}});
    // A boolean or number decides on its own, with any nonzero number counting as true; an absent
    // or null flag falls back to whether websites is a nonempty array; strings read like
    // stringBooleanValue; an object gives false here, where there are no websites either.
    const Case cases[] = {
        {"false with websites",
         {{"browserEnforcementEnabled", false}, {"websites", twoSites}},
         false},
        {"true without websites", {{"browserEnforcementEnabled", true}}, true},
        {"number 2", {{"browserEnforcementEnabled", 2}}, true},
        {"number 0 with websites",
         {{"browserEnforcementEnabled", 0}, {"websites", twoSites}},
         false},
        {"absent, one website", {{"websites", LooseValue::array({{{"id", "a"}}})}}, true},
        {"absent, no websites", {{"websites", LooseValue::array()}}, false},
        {"absent, websites a string", {{"websites", "example.com"}}, false},
        {"null, one website",
         {{"browserEnforcementEnabled", nullptr}, {"websites", twoSites}},
         true},
        {"dictionary falls through", {{"browserEnforcementEnabled", LooseValue::object()}}, false},
        {"string yes", {{"browserEnforcementEnabled", "yes"}}, true},
        {"string no", {{"browserEnforcementEnabled", "no"}, {"websites", twoSites}}, false},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(sessionNeedsControlledBrowser(item.session), item.expected) << item.name;
    }
}

TEST(SessionPredicatesTest, StringBooleanValueReadsLikeTheSystem) {
    struct Case {
        const char* text;
        bool expected;
    };
    // Text reads as true when it starts with y, Y, t or T, or when its leading integer after an
    // optional sign is nonzero; "0x1" reads its leading integer as 0, and a lone "+" has no
    // digits.
    const Case cases[] = {{"yes", true}, {"Y", true},   {"true", true}, {"T", true},
                          {"1", true},   {"  7", true}, {"+001", true}, {"-0009", true},
                          {"no", false}, {"0", false},  {"000", false}, {"", false},
                          {"  ", false}, {"on", false}, {"+", false},   {"0x1", false}};
    // White space is the tab and the space separators; a line break is not white space.
    const Case spacing[] = {{"\t1", true},  {"\xC2\xA0yes", true}, {"\xE3\x80\x80t", true},
                            {"\n1", false}, {"\r\nyes", false},    {"\xC2\x85+1", false}};
    for (const auto& item : spacing) {
        EXPECT_EQ(stringBooleanValue(item.text), item.expected) << '"' << item.text << '"';
    }
    for (const auto& item : cases) {
        EXPECT_EQ(stringBooleanValue(item.text), item.expected) << '"' << item.text << '"';
    }
}

TEST(SessionPredicatesTest, ProcessMarkerIsTheStringOrEmpty) {
    // The marker is returned only when it is a string; any other kind, or a missing key, gives "".
    EXPECT_EQ(sessionProcessMarker({{"controlledChromeProcessMarker", "--m=1"}}), "--m=1");
    EXPECT_EQ(sessionProcessMarker({{"controlledChromeProcessMarker", 5}}), "");
    EXPECT_EQ(sessionProcessMarker(LooseValue::object()), "");
}

}  // namespace
}  // namespace quillaro::app
