/*
 * Tests for the ISO 8601 helpers: UTC formatting to whole seconds, clamping to years 0000 through
 * 9999, strict parsing, and adding a double number of seconds with saturation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quillaro/support/Iso8601.hpp"

using namespace quillaro::support;
using namespace std::chrono;

TEST(Iso8601, FormatsWholeSecondsInUtc) {
    // The 999 ms are dropped, not rounded up to 09:05:08.
    Clock::time_point instant = sys_days{2026y / December / 14} + 9h + 5min + 7s + 999ms;
    EXPECT_EQ(formatISO8601(instant), "2026-12-14T09:05:07Z");
    EXPECT_EQ(formatISO8601(Clock::time_point{}), "1970-01-01T00:00:00Z");
    // Half a second before the epoch formats as 23:59:59, so sub-second parts are floored toward
    // the earlier second rather than cut toward zero.
    EXPECT_EQ(formatISO8601(sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms),
              "1969-12-31T23:59:59Z");
}

TEST(Iso8601, ClampsToTheWritableRange) {
    EXPECT_EQ(formatISO8601(Instant::max()), "9999-12-31T23:59:59Z");
    EXPECT_EQ(formatISO8601(Instant::min()), "0000-01-01T00:00:00Z");
    // Anything past latestWritableInstant() formats as the last second of 9999.
    EXPECT_EQ(formatISO8601(latestWritableInstant() + 1s), "9999-12-31T23:59:59Z");
}

TEST(Iso8601, ParsesInternetDateTimes) {
    const Instant expected = sys_days{2026y / December / 14} + 9h + 5min + 7s;
    struct Case {
        const char* text;
        std::optional<Instant> expected;
    } cases[] = {
        {"2026-12-14T09:05:07Z", expected},
        {"2026-12-14T10:05:07+01:00", expected},
        {"2026-12-14T04:05:07-05:00", expected},
        {"2026-12-14T09:05:07.000Z", std::nullopt},
        {"2026-12-14T09:05:07", std::nullopt},
        {"2026-12-14 09:05:07Z", std::nullopt},
        {"2026-02-30T09:05:07Z", std::nullopt},
        {"2026-12-14T24:00:00Z", std::nullopt},
        {"2026-12-14T09:05:07Zjunk", std::nullopt},
        {"", std::nullopt},
        {"9999-12-31T23:59:59Z", latestWritableInstant()},
    };
    for (const auto& c : cases) EXPECT_EQ(parseISO8601(c.text), c.expected) << c.text;
}

TEST(Iso8601, RoundTrips) {
    const Instant instant = sys_days{2030y / March / 1} + 0h + 0min + 1s;
    EXPECT_EQ(parseISO8601(formatISO8601(instant)), instant);
}

TEST(Iso8601, AddingSecondsSaturatesAndRejectsNonFiniteValues) {
    const Instant base = sys_days{2026y / January / 1};
    // 60.9 seconds adds exactly 60 seconds, because the fraction is dropped.
    EXPECT_EQ(addSecondsClamped(base, 60.9), base + 60s);
    EXPECT_EQ(addSecondsClamped(base, 1e300), latestWritableInstant());
    EXPECT_EQ(addSecondsClamped(base, -1e300), earliestWritableInstant());
    // Infinity and NaN give nullopt instead of a clamped instant.
    EXPECT_EQ(addSecondsClamped(base, std::numeric_limits<double>::infinity()), std::nullopt);
    EXPECT_EQ(addSecondsClamped(base, std::nan("")), std::nullopt);
}
