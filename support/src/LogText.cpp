#include "quillaro/support/LogText.hpp"

#include <cstdint>
#include <cstdio>

#include "quillaro/support/Utf8.hpp"

namespace quillaro::support {
namespace {

void appendHexEscape(std::string& out, const char* prefix, unsigned value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, value);
    out += buffer;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, 0 when there is none.
std::size_t sequenceLength(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    // The length is guessed from the lead byte alone and then confirmed by isValidUtf8, so a stray
    // continuation byte such as 0x80 is guessed as 2 and rejected.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (length > text.size()) return 0;
    return isValidUtf8(text.substr(0, length)) ? length : 0;
}

}  // namespace

std::string escapedForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text[0]);
        if (byte < 0x80) {
            switch (byte) {
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                default:
                    if (byte < 0x20 || byte == 0x7F) {
                        appendHexEscape(out, "\\x", byte, 2);
                    } else {
                        out += static_cast<char>(byte);
                    }
            }
            text.remove_prefix(1);
            continue;
        }
        const std::size_t length = sequenceLength(text);
        if (length == 0) {
            // An invalid byte is escaped alone and the scan resumes at the next byte, so C3
            // followed by 'A' gives "\xc3A".
            appendHexEscape(out, "\\x", byte, 2);
            text.remove_prefix(1);
            continue;
        }
        const std::string_view sequence = text.substr(0, length);
        std::uint32_t codePoint = 0;
        // Only two- and three-byte sequences are decoded. Four-byte ones encode U+10000 and up,
        // which never need escaping, so codePoint stays 0 for them.
        if (length == 2) {
            codePoint = ((byte & 0x1Fu) << 6) | (static_cast<unsigned char>(sequence[1]) & 0x3Fu);
        } else if (length == 3) {
            codePoint = ((byte & 0x0Fu) << 12) |
                        ((static_cast<unsigned char>(sequence[1]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(sequence[2]) & 0x3Fu);
        }
        if ((codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x2028 ||
            codePoint == 0x2029) {
            appendHexEscape(out, "\\u", codePoint, 4);
        } else {
            out += sequence;
        }
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace quillaro::support
