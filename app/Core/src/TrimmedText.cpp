#include "quillaro/app/TrimmedText.hpp"

#include "quillaro/support/Utf8.hpp"

namespace quillaro::app::text {
namespace {

// The code point starting at `position` of valid UTF-8 and its length in bytes.
char32_t decodeAt(std::string_view text, std::size_t position, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[position]);
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    std::size_t count = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (position + count > text.size()) count = text.size() - position;
    char32_t value = lead & (count == 4 ? 0x07 : count == 3 ? 0x0F : 0x1F);
    for (std::size_t i = 1; i < count; ++i) {
        value = (value << 6) | (static_cast<unsigned char>(text[position + i]) & 0x3F);
    }
    length = count;
    return value;
}

}  // namespace

bool isWhiteSpaceOrLineBreak(char32_t c) {
    switch (c) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U' ':
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string trimmed(std::string_view raw) {
    std::string valid;
    if (!support::isValidUtf8(raw)) {
        valid = support::decodeUtf8Lenient(raw);
        raw = valid;
    }
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last byte that is kept
    bool seenContent = false;
    for (std::size_t position = 0; position < raw.size();) {
        std::size_t length = 0;
        const char32_t c = decodeAt(raw, position, length);
        if (!isWhiteSpaceOrLineBreak(c)) {
            if (!seenContent) begin = position;
            seenContent = true;
            end = position + length;
        }
        position += length;
    }
    if (!seenContent) return {};
    return std::string(raw.substr(begin, end - begin));
}

std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t position = 0; position < text.size();) {
        std::size_t length = 0;
        const char32_t c = decodeAt(text, position, length);
        units += c > 0xFFFF ? 2 : 1;
        position += length;
    }
    return units;
}

std::string utf16Prefix(std::string_view text, std::size_t maximum) {
    std::size_t units = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t length = 0;
        const char32_t c = decodeAt(text, position, length);
        const std::size_t width = c > 0xFFFF ? 2 : 1;
        if (units + width > maximum) break;
        units += width;
        position += length;
    }
    return std::string(text.substr(0, position));
}

std::string trimmedString(const LooseValue* value, std::size_t maximum) {
    return utf16Prefix(trimmed(stringOrDefault(value, "")), maximum);
}

std::string trimmedString(const LooseValue& value, std::size_t maximum) {
    return trimmedString(&value, maximum);
}

}  // namespace quillaro::app::text
