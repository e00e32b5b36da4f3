/*
 * Derives session facts from a loosely typed session dictionary: whether it is still active by its
 * endsAt time, whether it needs a controlled browser, and which process marker it names. Missing
 * or mistyped fields give inactive, a websites-based decision and an empty marker.
 */
#include "quillaro/app/SessionPredicates.hpp"

namespace quillaro::app {

bool sessionIsActive(const LooseValue& session) {
    return sessionIsActive(session, std::chrono::system_clock::now());
}

// An unparseable or missing endsAt counts as inactive. Because now is floored to seconds, an
// endsAt of 10 s reads as ended from 10.0 through 10.999 s, while an endsAt of 11 s is still
// active at 10.7 s.
bool sessionIsActive(const LooseValue& session, std::chrono::system_clock::time_point now) {
    auto endsAt = parseISO8601Date(stringOrDefault(valueForKey(session, "endsAt"), ""));
    return endsAt.has_value() && *endsAt > std::chrono::floor<std::chrono::seconds>(now);
}

namespace {

// Length of the white-space character (the tab or a Unicode space separator; line breaks are not
// white space here) that starts at `index`, or 0.
std::size_t spaceLengthAt(std::string_view text, std::size_t index) {
    if (text[index] == ' ' || text[index] == '\t') return 1;
    static constexpr std::string_view kMultiByte[] = {
        "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
        "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    auto rest = text.substr(index);
    for (auto candidate : kMultiByte) {
        if (rest.starts_with(candidate)) return candidate.size();
    }
    return 0;
}

}  // namespace

// Skips leading spaces, then one sign, then leading zeros; the first remaining character decides.
// For example, "  -007" reaches '7' and is true, "0.5" reaches '.' and is false, and "" and "000"
// are false.
bool stringBooleanValue(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        std::size_t length = spaceLengthAt(text, index);
        if (length == 0) break;
        index += length;
    }
    // Only one sign is skipped, so "+-1" stops at '-' and is false.
    if (index < text.size() && (text[index] == '+' || text[index] == '-')) ++index;
    while (index < text.size() && text[index] == '0') ++index;
    if (index >= text.size()) return false;
    char first = text[index];
    return first == 'Y' || first == 'y' || first == 'T' || first == 't' ||
           (first >= '1' && first <= '9');
}

bool sessionNeedsControlledBrowser(const LooseValue& session) {
    const LooseValue* enforcement = valueForKey(session, "browserEnforcementEnabled");
    // An explicit number or boolean wins, then a string flag. Only when the flag is absent or of
    // another kind does a non-empty websites array decide.
    if (isNumber(enforcement)) return numberOrDefault(enforcement, 0) != 0;
    if (enforcement != nullptr && enforcement->is_string()) {
        return stringBooleanValue(enforcement->get_ref<const std::string&>());
    }
    const LooseValue* websites = valueForKey(session, "websites");
    return isArray(websites) && !websites->empty();
}

std::string sessionProcessMarker(const LooseValue& session) {
    // Yields an empty string when the marker is absent or not a string.
    return stringOrDefault(valueForKey(session, "controlledChromeProcessMarker"), "");
}

}  // namespace quillaro::app
