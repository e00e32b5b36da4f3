/*
 * Encodes bytes as unpadded base64url: each full group of three bytes becomes four characters, and
 * a last one or two bytes become two or three.
 */
#include "quillaro/app/Base64Url.hpp"

namespace quillaro::app {

std::string base64URLEncode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t index = 0;
    for (; index + 3 <= bytes.size(); index += 3) {
        // Casting to unsigned char keeps a high byte such as 0xFF from sign-extending into the
        // upper bits; bytes 01 02 03 give 0x010203, whose 6-bit fields 0, 16, 8, 3 read "AQID".
        unsigned value = (static_cast<unsigned char>(bytes[index]) << 16) |
                         (static_cast<unsigned char>(bytes[index + 1]) << 8) |
                         static_cast<unsigned char>(bytes[index + 2]);
        text += kAlphabet[(value >> 18) & 63];
        text += kAlphabet[(value >> 12) & 63];
        text += kAlphabet[(value >> 6) & 63];
        text += kAlphabet[value & 63];
    }
    std::size_t rest = bytes.size() - index;
    // rest is 0, 1 or 2; the missing low bytes stay zero, and no "=" is written.
    if (rest > 0) {
        unsigned value = static_cast<unsigned char>(bytes[index]) << 16;
        if (rest == 2) value |= static_cast<unsigned char>(bytes[index + 1]) << 8;
        text += kAlphabet[(value >> 18) & 63];
        text += kAlphabet[(value >> 12) & 63];
        if (rest == 2) text += kAlphabet[(value >> 6) & 63];
    }
    return text;
}

}  // namespace quillaro::app
