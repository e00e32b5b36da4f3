#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "quillaro/app/LooseValue.hpp"

namespace quillaro::app {

// Text measured and cut the way the user interface's strings count: in UTF-16 units. Text is
// UTF-8; a character past U+FFFF is two units (a surrogate pair). A byte that is not part of a
// well-formed UTF-8 sequence counts as one unit and is kept as it is, never rewritten.
//
// All functions are stateless and safe on every thread.

// True for white space and line breaks: the tab, LF, VT, FF, CR, U+0085, U+2028, U+2029 and
// every Unicode space separator (U+0020, U+00A0, U+1680, U+2000 to U+200A, U+202F, U+205F,
// U+3000).
bool isWhiteSpaceOrLineBreak(char32_t character);

// The number of UTF-16 units of `text`.
std::size_t utf16Length(std::string_view text);

// The longest prefix of `text` of at most `maximumUnits` UTF-16 units that ends between two
// characters: a character that would be split (a surrogate pair at the limit) is left out whole.
std::string cutToUtf16Units(std::string_view text, std::size_t maximumUnits);

// `text` without white space and line breaks at either end.
std::string trimWhiteSpaceAndLineBreaks(std::string_view text);

// The value read as a string (anything else reads as the empty string), trimmed of white space
// and line breaks, then cut to at most `maximumUnits` UTF-16 units. Empty stays empty.
std::string trimmedString(const LooseValue* value, std::size_t maximumUnits);
std::string trimmedString(const LooseValue& value, std::size_t maximumUnits);

}  // namespace quillaro::app
