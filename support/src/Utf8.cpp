/*
 * Checks and repairs UTF-8 with one strict decoder step that accepts only shortest forms, no
 * surrogates and nothing past U+10FFFF. Validation stops at the first ill-formed sequence. Lenient
 * decoding replaces each rejected position with U+FFFD and moves on by one byte.
 */
#include "quillaro/support/Utf8.hpp"

namespace quillaro::support {
namespace {

// Length of the well-formed sequence starting at `position`, or 0 when it is ill-formed.
size_t sequenceLength(std::string_view bytes, size_t position) {
    auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = at(position);
    const size_t remaining = bytes.size() - position;
    if (lead < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    // C0 and C1 are excluded because they could only re-encode ASCII in two bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlongs
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlongs
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (remaining < length) return 0;
    if (at(position + 1) < low || at(position + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        // Later bytes only need to be continuation bytes 80 to BF; the overlong and range limits
        // rest on the second byte alone.
        if (at(position + i) < 0x80 || at(position + i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    for (size_t position = 0; position < bytes.size();) {
        size_t length = sequenceLength(bytes, position);
        if (length == 0) return false;
        position += length;
    }
    return true;
}

std::string decodeUtf8OrEmpty(std::string_view bytes) {
    return isValidUtf8(bytes) ? std::string(bytes) : std::string();
}

std::string decodeUtf8Lenient(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (size_t position = 0; position < bytes.size();) {
        size_t length = sequenceLength(bytes, position);
        if (length == 0) {
            // Advancing one byte means a truncated E2 82 yields two replacement characters, one
            // for each byte.
            text += "\xEF\xBF\xBD";
            ++position;
        } else {
            text.append(bytes.substr(position, length));
            position += length;
        }
    }
    return text;
}

}  // namespace quillaro::support
