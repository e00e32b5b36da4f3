#pragma once

// Reading DevTools messages and the enforced session, shared by the controller's DevTools files.
// Every function is pure and may run on any thread.

#include <string>
#include <string_view>

#include "quillaro/app/LooseValue.hpp"
#include "quillaro/app/WebsiteRules.hpp"

namespace quillaro::app::devtools {

inline const LooseValue& emptyObject() {
    static const LooseValue empty = LooseValue::object();
    return empty;
}

// The member `key` of `dictionary` when it is a dictionary, else an empty dictionary.
inline const LooseValue& dictionaryForKey(const LooseValue& dictionary, std::string_view key) {
    const LooseValue* value = valueForKey(dictionary, key);
    return isDictionary(value) ? *value : emptyObject();
}

// The member `key` of `dictionary` when it is a string, else the empty string.
inline std::string stringForKey(const LooseValue& dictionary, std::string_view key) {
    return stringOrDefault(valueForKey(dictionary, key), "");
}

// True when the session's `websites` is an array with at least one element.
inline bool websitesNonEmpty(const LooseValue& session) {
    const LooseValue* websites = valueForKey(session, "websites");
    return isArray(websites) && !websites->empty();
}

// The session's `websites` as it is (null when absent).
inline const LooseValue& websitesOf(const LooseValue& session) {
    static const LooseValue none;
    const LooseValue* websites = valueForKey(session, "websites");
    return websites ? *websites : none;
}

// The session's website mode, "allowlist" unless it names another.
inline std::string enforcementMode(const LooseValue& session) {
    return normalizeWebsiteMode(valueForKey(session, "websiteMode"), kWebsiteModeAllowlist);
}

}  // namespace quillaro::app::devtools
