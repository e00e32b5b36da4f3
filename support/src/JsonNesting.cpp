/*
 * Scans JSON text for brackets and braces outside string literals, skipping escaped characters. It
 * reports true as soon as the open depth passes the limit; it does not check that the text is
 * valid JSON.
 */
#include "quillaro/support/JsonNesting.hpp"

namespace quillaro::support {

bool jsonNestingExceeds(std::string_view text, std::size_t maximumDepth) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char character : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (character == '\\') {
                escaped = true;
            } else if (character == '"') {
                inString = false;
            }
            continue;
        }
        switch (character) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > maximumDepth) return true;
                break;
            case ']':
            case '}':
                // A stray closer never drives the depth below zero.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return false;
}

}  // namespace quillaro::support
