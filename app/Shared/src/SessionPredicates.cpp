#include "quillaro/app/SessionPredicates.hpp"

namespace quillaro::app {

bool sessionIsActive(const LooseValue& session) {
    return sessionIsActive(session, std::chrono::system_clock::now());
}

bool sessionIsActive(const LooseValue& session, std::chrono::system_clock::time_point now) {
    auto endsAt = parseISO8601Date(stringOrDefault(valueForKey(session, "endsAt"), ""));
    return endsAt.has_value() && *endsAt > std::chrono::floor<std::chrono::seconds>(now);
}

bool stringBooleanValue(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size() &&
           (text[index] == ' ' || text[index] == '\t' || text[index] == '\n' ||
            text[index] == '\r' || text[index] == '\v' || text[index] == '\f')) {
        ++index;
    }
    if (index < text.size() && (text[index] == '+' || text[index] == '-')) ++index;
    while (index < text.size() && text[index] == '0') ++index;
    if (index >= text.size()) return false;
    char first = text[index];
    return first == 'Y' || first == 'y' || first == 'T' || first == 't' ||
           (first >= '1' && first <= '9');
}

bool sessionNeedsControlledBrowser(const LooseValue& session) {
    const LooseValue* enforcement = valueForKey(session, "browserEnforcementEnabled");
    if (isNumber(enforcement)) return numberOrDefault(enforcement, 0) != 0;
    if (enforcement != nullptr && enforcement->is_string()) {
        return stringBooleanValue(enforcement->get_ref<const std::string&>());
    }
    const LooseValue* websites = valueForKey(session, "websites");
    return isArray(websites) && !websites->empty();
}

std::string sessionProcessMarker(const LooseValue& session) {
    return stringOrDefault(valueForKey(session, "controlledChromeProcessMarker"), "");
}

}  // namespace quillaro::app
