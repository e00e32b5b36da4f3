#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillaro::app {

// Dates of the application: RFC 3339 internet date-time in UTC, whole seconds, "Z"
// ("2026-12-14T09:30:00Z"). A date is held in whole seconds (`Date`), which reaches the whole
// writable range (years 0000 to 9999); a system-clock time point (nanoseconds) would overflow
// past 2262, so never convert a parsed date into one. Stateless; safe on every thread.
using Date = std::chrono::sys_seconds;

// The present moment, rounded down to its second.
Date currentDate();

// The date, or nothing when the text is not an internet date-time ("Z" or a "+hh:mm"/"-hh:mm"
// offset). Text with fractional seconds gives nothing.
std::optional<Date> parseISO8601Date(std::string_view text);

// The date's internet date-time text in UTC with "Z"; fractions of a second are dropped, dates
// outside the writable range are clamped to it.
std::string formatISO8601Date(Date date);
std::string formatISO8601Date(std::chrono::system_clock::time_point date);

}  // namespace quillaro::app
