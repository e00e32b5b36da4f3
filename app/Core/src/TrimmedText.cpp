#include "quillaro/app/TrimmedText.hpp"

#include "quillaro/app/TrimmedString.hpp"
#include "quillaro/support/Utf8.hpp"

namespace quillaro::app::text {

// The measuring and cutting are the application's common ones; what this layer adds is that
// invalid UTF-8 never survives trimming.

bool isWhiteSpaceOrLineBreak(char32_t character) { return app::isWhiteSpaceOrLineBreak(character); }

std::string trimmed(std::string_view raw) {
    if (support::isValidUtf8(raw)) return trimWhiteSpaceAndLineBreaks(raw);
    return trimWhiteSpaceAndLineBreaks(support::decodeUtf8Lenient(raw));
}

std::size_t utf16Length(std::string_view text) { return app::utf16Length(text); }

std::string utf16Prefix(std::string_view text, std::size_t maximum) {
    return cutToUtf16Units(text, maximum);
}

std::string trimmedString(const LooseValue* value, std::size_t maximum) {
    return utf16Prefix(trimmed(stringOrDefault(value, "")), maximum);
}

std::string trimmedString(const LooseValue& value, std::size_t maximum) {
    return trimmedString(&value, maximum);
}

}  // namespace quillaro::app::text
