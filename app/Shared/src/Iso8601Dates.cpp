/*
 * Turns the system clock into a Date cut to whole seconds and passes ISO 8601 parsing and
 * formatting to the support layer, sending Dates through its seconds formatter.
 */
#include "quillaro/app/Iso8601Dates.hpp"

#include "quillaro/support/Iso8601.hpp"

namespace quillaro::app {

Date currentDate() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::optional<Date> parseISO8601Date(std::string_view text) { return support::parseISO8601(text); }

std::string formatISO8601Date(Date date) { return support::formatISO8601Seconds(date); }

std::string formatISO8601Date(std::chrono::system_clock::time_point date) {
    return support::formatISO8601(date);
}

}  // namespace quillaro::app
