/*
 * Wraps text as a single-quoted POSIX shell word or as a double-quoted AppleScript string literal.
 */
#include "quillaro/platform/ShellQuoting.hpp"

namespace quillaro::platform {

std::string shellQuotedString(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // A single quote cannot be escaped inside single quotes, so each one closes the quote,
            // adds an escaped quote and reopens: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += "'";
    return quoted;
}

std::string appleScriptQuotedString(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\\') {
            quoted += "\\\\";
        } else if (c == '"') {
            quoted += "\\\"";
        } else {
            quoted += c;
        }
    }
    quoted += "\"";
    return quoted;
}

}  // namespace quillaro::platform
