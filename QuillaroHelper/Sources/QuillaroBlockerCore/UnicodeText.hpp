#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillaro::helper::unicode {

// Character classes of the helper's text handling, by code point.
// A newline character: LF, VT, FF, CR, NEL (U+0085), LINE SEPARATOR, PARAGRAPH SEPARATOR.
bool isNewline(char32_t character);
// A blank: a space separator (general category Zs) or a tab.
bool isBlank(char32_t character);
// White space: the Unicode White_Space property (blanks, newlines and the other controls).
bool isWhiteSpace(char32_t character);

// Splits well-formed UTF-8 text at every newline character; each one ends a line, so a CR LF
// pair yields an empty line between them. The pieces view into `text`.
std::vector<std::string_view> splitAtNewlines(std::string_view text);

// `text` without the leading and trailing characters for which `predicate` holds.
std::string_view trim(std::string_view text, bool (*predicate)(char32_t));

// The composed canonical form (NFC) of the text: two texts are canonically equivalent exactly
// when their forms are equal, so equality, prefix and containment tests that must not depend on
// how characters are composed compare the forms. ASCII text is its own form; text that is not
// well-formed UTF-8 is kept as it is. Thread-safe.
std::string canonicalForm(std::string_view text);
bool canonicallyEqual(std::string_view left, std::string_view right);

// The offset of the first character of `text` for which `predicate` holds, or npos; its
// encoded length goes to `length`.
std::size_t findFirst(std::string_view text, bool (*predicate)(char32_t), std::size_t& length);

}  // namespace quillaro::helper::unicode
