/*
 * ASCII-only text helpers: lower-casing changes only the letters A to Z, and the non-ASCII test
 * looks for any byte with its high bit set.
 */
#include "quillaro/app/AsciiText.hpp"

#include <cstdint>

namespace quillaro::app {

std::string lowercaseASCII(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

bool containsNonASCII(std::string_view text) {
    for (char c : text) {
        if (static_cast<std::uint8_t>(c) >= 0x80) return true;
    }
    return false;
}

}  // namespace quillaro::app
