/*
 * Classifies, splits, trims and searches UTF-8 text by code point. decodeAt reads one character
 * forward and lengthBefore finds the one ending at an offset, and the other functions walk the
 * text with them, returning views into the caller's buffer. A malformed byte is stepped over
 * alone, so every walk ends. canonicalForm and canonicallyEqual compare texts through ICU's NFC
 * normalizer and skip it for ASCII or malformed input.
 */
#include "QuillaroBlockerCore/UnicodeText.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <limits>

#include "quillaro/support/Utf8.hpp"

namespace quillaro::helper::unicode {
namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char character) { return static_cast<unsigned char>(character) < 0x80; });
}

// Decodes the character at `position` of well-formed UTF-8; `length` gets its byte count.
// A stray byte (text that is not well-formed) reads as itself, one byte long.
char32_t decodeAt(std::string_view text, std::size_t position, std::size_t& length) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(position);
    const std::size_t remaining = text.size() - position;
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    // The lead byte's high bits give the sequence length: 0xC3 gives 2 and 0xE2 gives 3. A
    // continuation byte (0x80-0xBF), or a sequence that would run past the end, is returned as a
    // stray byte.
    std::size_t count = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (count == 1 || count > remaining) {
        length = 1;
        return lead;
    }
    // The mask keeps the lead's payload bits: for 0xC3 it is 0x1F, leaving 0x03, and a following
    // 0xA9 adds 0x29 to give 0xE9.
    char32_t value = lead & (0x7F >> count);
    for (std::size_t i = 1; i < count; ++i) {
        const unsigned char next = byte(position + i);
        // Only the lead is consumed here, so the broken sequence's next byte is decoded on its
        // own.
        if ((next & 0xC0) != 0x80) {
            length = 1;
            return lead;
        }
        value = (value << 6) | (next & 0x3F);
    }
    length = count;
    return value;
}

// The encoded length of the character that ends just before `end`.
std::size_t lengthBefore(std::string_view text, std::size_t end) {
    // Steps back over at most three continuation bytes. For C3 A9 ending at 2, start reaches 0 and
    // the decode spans two bytes. If the decode does not end exactly at `end`, the last byte
    // counts alone, as decodeAt would step it.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    std::size_t length = 0;
    decodeAt(text, start, length);
    return start + length == end ? end - start : 1;
}

}  // namespace

bool isNewline(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isBlank(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isWhiteSpace(char32_t c) { return isBlank(c) || isNewline(c); }

std::vector<std::string_view> splitAtNewlines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t lineStart = 0;
    for (std::size_t position = 0; position < text.size();) {
        std::size_t length = 0;
        const char32_t character = decodeAt(text, position, length);
        if (isNewline(character)) {
            lines.push_back(text.substr(lineStart, position - lineStart));
            lineStart = position + length;
        }
        position += length;
    }
    // A trailing newline adds no empty last line: "a\nb\n" gives "a" and "b", and empty text gives
    // none.
    if (lineStart < text.size()) lines.push_back(text.substr(lineStart));
    return lines;
}

std::string_view trim(std::string_view text, bool (*predicate)(char32_t)) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t length = 0;
        if (!predicate(decodeAt(text, start, length))) break;
        start += length;
    }
    std::size_t end = text.size();
    // Stops at what the forward loop kept, so text of only matching characters trims to empty.
    while (end > start) {
        const std::size_t length = lengthBefore(text, end);
        std::size_t decodedLength = 0;
        if (!predicate(decodeAt(text, end - length, decodedLength))) break;
        end -= length;
    }
    return text.substr(start, end - start);
}

std::string canonicalForm(std::string_view text) {
    // ICU takes int32_t lengths, so longer text is returned unchanged, like malformed text.
    if (isASCII(text) ||
        text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) ||
        !support::isValidUtf8(text)) {
        return std::string(text);
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* composed = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || composed == nullptr) return std::string(text);
    const icu::StringPiece input(text.data(), static_cast<int32_t>(text.size()));
    if (composed->isNormalizedUTF8(input, status) && U_SUCCESS(status)) return std::string(text);
    // The check may leave an error in status; it is cleared so the normalization starts clean.
    status = U_ZERO_ERROR;
    std::string result;
    icu::StringByteSink<std::string> sink(&result, static_cast<int32_t>(text.size()));
    composed->normalizeUTF8(0, input, sink, nullptr, status);
    if (U_FAILURE(status)) return std::string(text);
    return result;
}

bool canonicallyEqual(std::string_view left, std::string_view right) {
    if (left == right) return true;
    // ASCII is already in NFC, so two ASCII texts that differ as bytes stay different and ICU is
    // not needed.
    if (isASCII(left) && isASCII(right)) return false;
    return canonicalForm(left) == canonicalForm(right);
}

std::size_t findFirst(std::string_view text, bool (*predicate)(char32_t), std::size_t& length) {
    for (std::size_t position = 0; position < text.size();) {
        std::size_t characterLength = 0;
        if (predicate(decodeAt(text, position, characterLength))) {
            length = characterLength;
            return position;
        }
        position += characterLength;
    }
    length = 0;
    return std::string_view::npos;
}

}  // namespace quillaro::helper::unicode
