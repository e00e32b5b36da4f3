/*
 * Measures and trims UTF-8 text in UTF-16 code units without rejecting bad bytes. stepAt decodes
 * one character at a time, and each ill-formed byte becomes a one-byte, one-unit step that is
 * never trimmed. utf16Length sums the units, and cutToUtf16Units keeps the longest prefix of whole
 * characters within a unit budget. trimmedString trims first and then cuts.
 */
#include "quillaro/app/TrimmedString.hpp"

namespace quillaro::app {
namespace {

// One step through UTF-8 text: the character at a position and how many bytes it takes.
struct Step {
    char32_t character = 0;
    // Defaults to 1 so that a failed decode advances past exactly one byte.
    std::size_t length = 1;
    // False by default, so a bare `return {}` marks the current byte as ill-formed.
    bool wellFormed = false;
};

// Requires position < text.size(); callers keep this through their loop conditions.
Step stepAt(std::string_view text, std::size_t position) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(position);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length;
    char32_t character;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        character = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        character = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlongs
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        character = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlongs
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        // Stray continuation bytes and leads that could only begin overlong or out-of-range
        // sequences end here as a single bad byte.
        return {};
    }
    // A sequence cut short by the end of the text is treated as one bad byte, and decoding resumes
    // at the next byte.
    if (text.size() - position < length) return {};
    // The second byte gets the narrower lead-specific range here; the loop below only checks the
    // general continuation range.
    if (at(position + 1) < low || at(position + 1) > high) return {};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = at(position + i);
        if (next < 0x80 || next > 0xBF) return {};
        character = (character << 6) | (next & 0x3F);
    }
    return {character, length, true};
}

// Characters above the Basic Multilingual Plane take a surrogate pair in UTF-16; an ill-formed
// byte counts as one unit.
std::size_t unitsOf(const Step& step) { return step.wellFormed && step.character > 0xFFFF ? 2 : 1; }

bool isTrimmed(const Step& step) {
    return step.wellFormed && isWhiteSpaceOrLineBreak(step.character);
}

}  // namespace

bool isWhiteSpaceOrLineBreak(char32_t character) {
    switch (character) {
        case 0x0009:  // tab
        case 0x000A:  // LF
        case 0x000B:  // VT
        case 0x000C:  // FF
        case 0x000D:  // CR
        case 0x0020:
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
            return character >= 0x2000 && character <= 0x200A;
    }
}

std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t position = 0; position < text.size();) {
        const Step step = stepAt(text, position);
        units += unitsOf(step);
        position += step.length;
    }
    return units;
}

std::string cutToUtf16Units(std::string_view text, std::size_t maximumUnits) {
    std::size_t units = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        const Step step = stepAt(text, position);
        // Example: with a budget of 2, "a" followed by a four-byte character needs 1 + 2 = 3
        // units, so only "a" is kept. A surrogate pair is never split.
        if (units + unitsOf(step) > maximumUnits) break;
        units += unitsOf(step);
        position += step.length;
    }
    return std::string(text.substr(0, position));
}

std::string trimWhiteSpaceAndLineBreaks(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Step step = stepAt(text, begin);
        if (!isTrimmed(step)) break;
        begin += step.length;
    }
    // The end of the last character that is kept.
    std::size_t end = begin;
    // The scan runs forward because a step can only be decoded from its lead byte. end tracks the
    // end of the last kept step, so trailing whitespace is dropped.
    for (std::size_t position = begin; position < text.size();) {
        const Step step = stepAt(text, position);
        position += step.length;
        if (!isTrimmed(step)) end = position;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string trimmedString(const LooseValue* value, std::size_t maximumUnits) {
    // Non-strings and null give an empty string rather than the fallback used by the other
    // readers.
    if (value == nullptr || !value->is_string()) return {};
    return cutToUtf16Units(trimWhiteSpaceAndLineBreaks(value->get_ref<const std::string&>()),
                           maximumUnits);
}

std::string trimmedString(const LooseValue& value, std::size_t maximumUnits) {
    return trimmedString(&value, maximumUnits);
}

}  // namespace quillaro::app
