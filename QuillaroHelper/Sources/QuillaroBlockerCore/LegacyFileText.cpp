/*
 * Recognises line breaks and white space by their byte sequences alone. Two private helpers
 * measure the one character that starts at a position or ends just before it: single bytes are
 * tried first, then the multi-byte tables. The public functions build on those helpers. The
 * line-break functions also treat the CR LF pair as one break, while the splitter cuts at CR and
 * at LF separately. Trimming repeats the measurement from each end until nothing matches.
 */
#include "QuillaroBlockerCore/LegacyFileText.hpp"

#include <array>

namespace quillaro::helper::legacy_text {

namespace {

// Line-break characters of more than one byte.
constexpr std::array<std::string_view, 3> multiByteLineBreaks = {
    "\xC2\x85",      // NEXT LINE
    "\xE2\x80\xA8",  // LINE SEPARATOR
    "\xE2\x80\xA9",  // PARAGRAPH SEPARATOR
};

// Space separators (general category Zs) of more than one byte.
constexpr std::array<std::string_view, 16> multiByteSpaces = {
    "\xC2\xA0",      // NO-BREAK SPACE
    "\xE1\x9A\x80",  // OGHAM SPACE MARK
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // EN QUAD .. HAIR SPACE
    "\xE2\x80\xAF",  // NARROW NO-BREAK SPACE
    "\xE2\x81\x9F",  // MEDIUM MATHEMATICAL SPACE
    "\xE3\x80\x80",  // IDEOGRAPHIC SPACE
};

bool isSingleByteLineBreak(char byte) {
    return byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
}

// The length of the one character (not pair) starting at `position` when it is in the class.
std::size_t characterLengthAt(std::string_view bytes, std::size_t position, bool whiteSpace) {
    // A position at or past the end measures 0, which is what stops the trimming loop on an empty
    // view. Line breaks are matched in both classes, since white space includes them.
    if (position >= bytes.size()) return 0;
    const char byte = bytes[position];
    if (isSingleByteLineBreak(byte)) return 1;
    if (whiteSpace && (byte == ' ' || byte == '\t')) return 1;
    const std::string_view rest = bytes.substr(position);
    for (std::string_view lineBreak : multiByteLineBreaks) {
        if (rest.starts_with(lineBreak)) return lineBreak.size();
    }
    if (whiteSpace) {
        for (std::string_view space : multiByteSpaces) {
            if (rest.starts_with(space)) return space.size();
        }
    }
    return 0;
}

std::size_t characterLengthBefore(std::string_view bytes, std::size_t position, bool whiteSpace) {
    // Mirrors characterLengthAt from the other side: the character must end exactly at `position`.
    // Example: for "ab " with white space, position 3 measures 1 and position 2 measures 0.
    if (position == 0 || position > bytes.size()) return 0;
    const std::string_view head = bytes.substr(0, position);
    const char byte = head.back();
    if (isSingleByteLineBreak(byte)) return 1;
    if (whiteSpace && (byte == ' ' || byte == '\t')) return 1;
    for (std::string_view lineBreak : multiByteLineBreaks) {
        if (head.ends_with(lineBreak)) return lineBreak.size();
    }
    if (whiteSpace) {
        for (std::string_view space : multiByteSpaces) {
            if (head.ends_with(space)) return space.size();
        }
    }
    return 0;
}

}  // namespace

std::size_t lineBreakLengthAt(std::string_view bytes, std::size_t position) {
    // Clamping the position keeps substr from throwing past the end; there the view is empty and
    // the helper returns 0. Example: in "a\r\nb" position 1 gives 2, position 2 gives 1.
    if (bytes.substr(position < bytes.size() ? position : bytes.size()).starts_with("\r\n")) {
        return 2;
    }
    return characterLengthAt(bytes, position, false);
}

std::size_t lineBreakLengthBefore(std::string_view bytes, std::size_t position) {
    // The pair is tried first, so in "a\r\nb" position 3 measures 2 rather than the lone LF's 1.
    if (position >= 2 && position <= bytes.size() && bytes.substr(position - 2, 2) == "\r\n") {
        return 2;
    }
    return characterLengthBefore(bytes, position, false);
}

std::vector<std::string_view> splitAtEachLineBreakCharacter(std::string_view bytes) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t position = 0;
    while (position < bytes.size()) {
        const std::size_t length = characterLengthAt(bytes, position, false);
        if (length == 0) {
            ++position;
            continue;
        }
        // The break itself belongs to neither piece. Example: "a\r\nb" gives "a", "", "b".
        pieces.push_back(bytes.substr(start, position - start));
        position += length;
        start = position;
    }
    // The last piece is always added, so empty input yields one empty piece and "a\n" yields "a"
    // and "".
    pieces.push_back(bytes.substr(start));
    return pieces;
}

std::string_view trimWhiteSpace(std::string_view bytes) {
    // Removes one whole character per step, and the view only shrinks. Example: " \tx\n" becomes
    // "x".
    while (const std::size_t length = characterLengthAt(bytes, 0, true)) {
        bytes.remove_prefix(length);
    }
    while (const std::size_t length = characterLengthBefore(bytes, bytes.size(), true)) {
        bytes.remove_suffix(length);
    }
    return bytes;
}

}  // namespace quillaro::helper::legacy_text
