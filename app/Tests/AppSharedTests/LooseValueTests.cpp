/*
 * Pins down the lenient readers over LooseValue, a JSON-like value. Each reader returns the stored
 * value when its kind matches and the caller's fallback otherwise, and each also takes a null
 * pointer, which is what valueForKey gives for an absent key. valueForKey separates an absent key
 * from a key stored as null. The tests also cover booleans read as numbers, truncating integer
 * reads that clamp instead of overflowing, and exact matching of the website mode.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "quillaro/app/LooseValue.hpp"

namespace quillaro::app {
namespace {

TEST(LooseValueTest, StringOrDefaultTakesOnlyStrings) {
    // Each table row carries a name that is streamed into the failure message, so a failing row
    // can be identified.
    struct Case {
        const char* name;
        LooseValue value;
        std::string expected;
    };
    // Every kind other than string yields the fallback; an empty string is still a string, so it
    // comes back as "" rather than as the fallback.
    const Case cases[] = {
        {"number", 5, "fallback"},
        {"boolean", true, "fallback"},
        {"dictionary", LooseValue::object(), "fallback"},
        {"array", LooseValue::array({"x"}), "fallback"},
        {"null", nullptr, "fallback"},
        {"empty string", "", ""},
        {"string", "text", "text"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(stringOrDefault(item.value, "fallback"), item.expected) << item.name;
    }
    // A null pointer, as valueForKey returns for a missing key, reads the same as a value of the
    // wrong kind.
    EXPECT_EQ(stringOrDefault(nullptr, "absent"), "absent");
}

TEST(LooseValueTest, NumberOrDefaultCountsBooleansAsNumbers) {
    // Booleans read as 1 and 0, but numeric text such as "5" is not parsed and gives the fallback.
    EXPECT_EQ(numberOrDefault(LooseValue(true), 7), 1);
    EXPECT_EQ(numberOrDefault(LooseValue(false), 7), 0);
    EXPECT_EQ(numberOrDefault(LooseValue(2.5), 7), 2.5);
    EXPECT_EQ(numberOrDefault(LooseValue(-3), 7), -3);
    EXPECT_EQ(numberOrDefault(LooseValue("5"), 7), 7);
    EXPECT_EQ(numberOrDefault(LooseValue(nullptr), 7), 7);
    EXPECT_EQ(numberOrDefault(nullptr, 7), 7);
    // truthOrDefault treats a nonzero number such as 0.5 as true, while the string "true" is not
    // read and gives the fallback.
    EXPECT_TRUE(truthOrDefault(LooseValue(true), false));
    EXPECT_FALSE(truthOrDefault(LooseValue("true"), false));
    EXPECT_TRUE(truthOrDefault(LooseValue(0.5), false));
}

TEST(LooseValueTest, IntegerOrDefaultTruncatesAndNeverOverflows) {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    constexpr auto smallest = std::numeric_limits<std::int64_t>::min();
    // Fractions are truncated toward zero, so 2.9 gives 2 and -2.9 gives -2.
    EXPECT_EQ(integerOrDefault(LooseValue(2.9), 45), 2);
    EXPECT_EQ(integerOrDefault(LooseValue(-2.9), 45), -2);
    // Values outside the int64 range clamp to its largest or smallest value instead of wrapping.
    EXPECT_EQ(integerOrDefault(LooseValue(1e300), 45), largest);
    EXPECT_EQ(integerOrDefault(LooseValue(-1e300), 45), smallest);
    // An unsigned value above the int64 maximum clamps as well.
    EXPECT_EQ(integerOrDefault(LooseValue(std::numeric_limits<std::uint64_t>::max()), 45), largest);
    // As a double this literal rounds up to 2^63, one past the int64 maximum, so it is the
    // boundary where a plain cast would overflow.
    EXPECT_EQ(integerOrDefault(LooseValue(9223372036854775807.0), 45), largest);
    EXPECT_EQ(integerOrDefault(LooseValue(true), 45), 1);
    EXPECT_EQ(integerOrDefault(LooseValue("15"), 45), 45);
    // Parsed JSON text yields the number -7, unlike the string "15" above, which stays a string.
    EXPECT_EQ(integerOrDefault(LooseValue::parse("-7"), 45), -7);
}

TEST(LooseValueTest, KindTestsLookAtTheKindOnly) {
    EXPECT_TRUE(isDictionary(LooseValue::object()));
    EXPECT_FALSE(isDictionary(LooseValue::array()));
    EXPECT_FALSE(isDictionary(nullptr));
    EXPECT_TRUE(isArray(LooseValue::array()));
    // Text that looks like an array is still a string.
    EXPECT_FALSE(isArray(LooseValue("[]")));
    EXPECT_FALSE(isArray(LooseValue(nullptr)));
}

TEST(LooseValueTest, ValueForKeyTellsAbsentFromNull) {
    LooseValue dictionary = {{"present", nullptr}, {"name", "x"}};
    // ASSERT stops the test here so the dereference on the next line never runs on a null pointer.
    ASSERT_NE(valueForKey(dictionary, "present"), nullptr);
    EXPECT_TRUE(valueForKey(dictionary, "present")->is_null());
    EXPECT_EQ(valueForKey(dictionary, "missing"), nullptr);
    // Asking a non-object for a key gives a null pointer instead of failing.
    EXPECT_EQ(valueForKey(LooseValue::array({1}), "name"), nullptr);
    EXPECT_EQ(stringOrDefault(valueForKey(dictionary, "name"), ""), "x");
}

TEST(LooseValueTest, NormalizeWebsiteModeIsExactAndCaseSensitive) {
    // Only the exact strings "allowlist" and "blocklist" are taken; a change in case, a leading
    // space or a non-string gives the fallback.
    EXPECT_EQ(normalizeWebsiteMode(LooseValue("allowlist"), "blocklist"), "allowlist");
    EXPECT_EQ(normalizeWebsiteMode(LooseValue("blocklist"), "allowlist"), "blocklist");
    EXPECT_EQ(normalizeWebsiteMode(LooseValue("Allowlist"), "blocklist"), "blocklist");
    EXPECT_EQ(normalizeWebsiteMode(LooseValue(" allowlist"), "blocklist"), "blocklist");
    EXPECT_EQ(normalizeWebsiteMode(LooseValue(1), "allowlist"), "allowlist");
    EXPECT_EQ(normalizeWebsiteMode(nullptr, "blocklist"), "blocklist");
}

}  // namespace
}  // namespace quillaro::app
