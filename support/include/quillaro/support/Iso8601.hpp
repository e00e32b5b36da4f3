#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillaro::support {

using Clock = std::chrono::system_clock;
using Instant = std::chrono::sys_seconds;

// The earliest and latest instants the internet date-time form can write
// (0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z).
Instant earliestWritableInstant();
Instant latestWritableInstant();

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; instants outside the writable range are clamped to it.
std::string formatISO8601Seconds(Instant instant);

// The same for any precision (a system_clock time point included); fractions of a second are
// dropped (rounded down).
template <class Duration>
std::string formatISO8601(std::chrono::sys_time<Duration> instant) {
    return formatISO8601Seconds(std::chrono::floor<std::chrono::seconds>(instant));
}

// Parses an RFC 3339 internet date-time: "YYYY-MM-DDTHH:MM:SS" followed by "Z" or a
// "+hh:mm"/"-hh:mm" offset. Text with fractional seconds, or anything else, gives nothing.
std::optional<Instant> parseISO8601(std::string_view text);

// Seconds (possibly huge or fractional) added to an instant, saturating at the writable range;
// a value that is not finite gives nothing.
std::optional<Instant> addSecondsClamped(Instant base, double seconds);

}  // namespace quillaro::support
