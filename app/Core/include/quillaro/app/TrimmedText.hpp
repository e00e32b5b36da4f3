#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "quillaro/app/LooseValue.hpp"

// Trimming and cutting of text from the user interface, counted as the platform string counts:
// in UTF-16 units. Stateless; safe on every thread.
namespace quillaro::app::text {

// True for white space and line breaks: the tab, LF, VT, FF, CR, U+0085, U+2028, U+2029 and
// every Unicode space separator (U+0020, U+00A0, U+1680, U+2000 to U+200A, U+202F, U+205F,
// U+3000).
bool isWhiteSpaceOrLineBreak(char32_t character);

// `text` without white space and line breaks at either end. Invalid UTF-8 is first replaced
// (each ill-formed sequence by U+FFFD), so the result is always valid UTF-8.
std::string trimmed(std::string_view text);

// The length of valid UTF-8 `text` in UTF-16 units (a character beyond U+FFFF counts two).
std::size_t utf16Length(std::string_view text);

// The longest prefix of valid UTF-8 `text` of at most `maximum` UTF-16 units. A character that
// needs two units is never split: when only its first unit would fit, it is left out whole, so
// the result stays valid text (and may be one unit shorter than `maximum`).
std::string utf16Prefix(std::string_view text, std::size_t maximum);

// The value read as a string (anything else counts as the empty string), trimmed, then cut to at
// most `maximum` UTF-16 units; empty stays empty.
std::string trimmedString(const LooseValue* value, std::size_t maximum);
std::string trimmedString(const LooseValue& value, std::size_t maximum);

}  // namespace quillaro::app::text
