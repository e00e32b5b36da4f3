/*
 * Converts between Instant values and second-precision UTC text of the form YYYY-MM-DDTHH:MM:SSZ.
 * Formatting clamps to the years 0000 to 9999 so the four-digit year field always fits. Parsing
 * accepts a trailing Z or a ±hh:mm offset and shifts the result to UTC, and adding seconds clamps
 * to the same range.
 */
#include "quillaro/support/Iso8601.hpp"

#include <cmath>
#include <cstdio>

namespace quillaro::support {
namespace {

using namespace std::chrono;

Instant instantOf(int year, unsigned month, unsigned day, int hour, int minute, int second) {
    return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} +
           hours{hour} + minutes{minute} + seconds{second};
}

// Reads exactly `count` decimal digits at `position`; -1 when any is missing.
int digits(std::string_view text, size_t position, size_t count) {
    // A text too short for `count` digits fails here instead of being read past its end.
    if (position + count > text.size()) return -1;
    int value = 0;
    for (size_t i = position; i < position + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

Instant earliestWritableInstant() { return instantOf(0, 1, 1, 0, 0, 0); }

Instant latestWritableInstant() { return instantOf(9999, 12, 31, 23, 59, 59); }

std::string formatISO8601Seconds(Instant instant) {
    Instant whole = instant;
    // Clamping first keeps the year to four digits: anything outside the range prints as the
    // nearest boundary.
    if (whole < earliestWritableInstant()) whole = earliestWritableInstant();
    if (whole > latestWritableInstant()) whole = latestWritableInstant();

    sys_days day = floor<days>(whole);
    year_month_day date{day};
    // hh_mm_ss splits the time since midnight, which is always under a day because `day` is the
    // floor of `whole`.
    hh_mm_ss time{whole - day};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buffer;
}

std::optional<Instant> parseISO8601(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS then Z or ±hh:mm
    if (text.size() < 20) return std::nullopt;
    int year = digits(text, 0, 4);
    int month = digits(text, 5, 2);
    int day = digits(text, 8, 2);
    int hour = digits(text, 11, 2);
    int minute = digits(text, 14, 2);
    int second = digits(text, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
        return std::nullopt;
    }
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    // Second 60 and hour 24 are rejected; the day is checked against its month and leap years by
    // ok() below.
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    year_month_day date{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                        std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok()) return std::nullopt;

    // Only exactly "Z" or a six-character offset may follow the seconds; anything else, such as
    // fractional seconds, fails.
    std::string_view zone = text.substr(19);
    int offsetSeconds = 0;
    if (zone == "Z") {
        offsetSeconds = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int offsetHours = digits(zone, 1, 2);
        int offsetMinutes = digits(zone, 4, 2);
        if (offsetHours < 0 || offsetMinutes < 0 || offsetHours > 23 || offsetMinutes > 59) {
            return std::nullopt;
        }
        // The offset is subtracted to reach UTC: 12:30:00+02:00 gives 10:30:00Z, and a minus
        // offset adds time instead.
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    return instantOf(year, static_cast<unsigned>(month), static_cast<unsigned>(day), hour, minute,
                     second) -
           seconds{offsetSeconds};
}

std::optional<Instant> addSecondsClamped(Instant base, double secondsToAdd) {
    if (!std::isfinite(secondsToAdd)) return std::nullopt;
    // Bounds are compared as doubles before any conversion, so a huge or tiny value clamps instead
    // of overflowing the integer cast.
    const double upper = static_cast<double>((latestWritableInstant() - base).count());
    const double lower = static_cast<double>((earliestWritableInstant() - base).count());
    if (secondsToAdd >= upper) return latestWritableInstant();
    if (secondsToAdd <= lower) return earliestWritableInstant();
    // Fractions round down: 1.9 adds one second, and -0.5 subtracts one.
    return base + seconds{static_cast<long long>(std::floor(secondsToAdd))};
}

}  // namespace quillaro::support
