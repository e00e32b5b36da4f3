/*
 * Reads and parses one process's files under /proc: stat, status, cmdline and the exe link. Each
 * reader opens its file relative to a /proc descriptor with openat, then either reads it up to a
 * byte cap (readBounded) or in fixed chunks (forEachArgument), and hands the text to pure parsers.
 * displayCommand builds its text with masked, which walks the bytes with the private UTF-8 decoder
 * decodeOne. It first uses withoutIncompleteTail to drop a sequence that the read limit cut. No
 * state is kept between calls.
 */
#include "QuillaroBlockerCore/ProcProcessFiles.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "QuillaroBlockerCore/UnicodeText.hpp"

namespace quillaro::helper::procfs {
namespace {

// "<pid>/stat" is one short line; the name is at most 64 bytes.
constexpr std::size_t statReadLimit = 4096;

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
    // Succeeds only when the whole text is one number that fits `Number`: "12x", "" and an
    // overflowing value all fail.
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// The length of the well-formed UTF-8 sequence at the start of `bytes` and its code point, or
// 0 when it is not one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decodeOne(std::string_view bytes, char32_t& codePoint) {
    // Precondition: `bytes` is not empty, since byte 0 is read unchecked; masked calls it only
    // inside its non-empty loop.
    const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
    const unsigned char first = byte(0);
    if (first < 0x80) {
        codePoint = first;
        return 1;
    }
    std::size_t length = 0;
    char32_t minimum = 0;
    // The lead byte picks the length, its payload bits and the least code point allowed; e.g. C3
    // A9 gives 3, then (3 << 6) | 0x29 = 0xE9, which is at least 0x80, so the length is 2.
    if ((first & 0xE0) == 0xC0) {
        length = 2, codePoint = first & 0x1F, minimum = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3, codePoint = first & 0x0F, minimum = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4, codePoint = first & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is ill-formed here, whatever follows it.
    if (bytes.size() < length) return 0;
    for (std::size_t index = 1; index < length; ++index) {
        if ((byte(index) & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (byte(index) & 0x3F);
    }
    // Overlong forms fail here: C0 80 decodes to 0, below the minimum 0x80.
    if (codePoint < minimum || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

bool isControl(char32_t codePoint) {
    // C0 controls, DEL and the C1 range U+0080 to U+009F.
    return codePoint < 0x20 || codePoint == 0x7F || (codePoint >= 0x80 && codePoint < 0xA0);
}

// Every control character and ill-formed byte as "?".
std::string masked(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        char32_t codePoint = 0;
        const std::size_t length = decodeOne(bytes, codePoint);
        if (length == 0 || isControl(codePoint)) {
            text += '?';
            bytes.remove_prefix(length == 0 ? 1 : length);
        } else {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return text;
}

// The length of `bytes` without an incomplete UTF-8 sequence at its end.
std::size_t withoutIncompleteTail(std::string_view bytes) {
    const std::size_t size = bytes.size();
    // Looks back at most three bytes for a lead byte; e.g. a text ending E2 82 finds E2 at back 2,
    // which needs 3 bytes, so both are dropped. When the last byte is ASCII, the length is kept.
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[size - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        std::size_t needed = 1;
        if ((byte & 0xE0) == 0xC0) needed = 2;
        if ((byte & 0xF0) == 0xE0) needed = 3;
        if ((byte & 0xF8) == 0xF0) needed = 4;
        return needed > back ? size - back : size;
    }
    return size;
}

}  // namespace

std::optional<ProcessStat> parseStat(std::string_view text) {
    // The name may hold ")", so the last one ends it; a text with no "(" or ")" gives none.
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    ProcessStat stat;
    stat.name = std::string(text.substr(open + 1, close - open - 1));
    // After the name: state (field 3), ppid (4) ... starttime (22).
    std::vector<std::string_view> fields;
    std::string_view rest = text.substr(close + 1);
    // Collects only the 20 fields needed: fields[0] is the state (field 3), fields[1] the ppid (4)
    // and fields[19] the start time (22).
    while (!rest.empty() && fields.size() < 20) {
        const std::size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        // The last field runs to the end of the text.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    // The state must be exactly one character.
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    stat.state = fields[0][0];
    if (!parseNumber(fields[1], stat.ppid) || !parseNumber(fields[19], stat.startTime)) {
        return std::nullopt;
    }
    return stat;
}

std::optional<std::uint32_t> parseRealUserID(std::string_view statusText) {
    constexpr std::string_view label = "Uid:";
    std::size_t position = 0;
    while (position < statusText.size()) {
        std::size_t end = statusText.find('\n', position);
        if (end == std::string_view::npos) end = statusText.size();
        std::string_view line = statusText.substr(position, end - position);
        // The first line that starts with "Uid:" decides: "Uid:\t1000\t1000\t1000\t1000" gives
        // 1000, and a label with no number after it gives none.
        if (line.substr(0, label.size()) == label) {
            line.remove_prefix(label.size());
            const std::size_t start = line.find_first_not_of(" \t");
            if (start == std::string_view::npos) return std::nullopt;
            line.remove_prefix(start);
            std::uint32_t value = 0;
            const std::size_t stop = line.find_first_of(" \t");
            if (!parseNumber(line.substr(0, stop), value)) return std::nullopt;
            return value;
        }
        position = end + 1;
    }
    return std::nullopt;
}

std::string displayCommand(std::string_view commandLineBytes, bool truncated,
                           const ProcessStat& stat) {
    // The tail is cut before trailing NULs go, so a sequence split by the limit is dropped instead
    // of showing as "?".
    if (truncated)
        commandLineBytes = commandLineBytes.substr(0, withoutIncompleteTail(commandLineBytes));
    while (!commandLineBytes.empty() && commandLineBytes.back() == '\0') {
        commandLineBytes.remove_suffix(1);
    }
    std::string joined(commandLineBytes);
    for (char& byte : joined) {
        if (byte == '\0' || byte == '\n') byte = ' ';
    }
    // Masking comes before trimming, so a blank only counts as trimmable once control bytes are
    // already "?".
    std::string command(unicode::trim(masked(joined), unicode::isBlank));
    if (!command.empty()) return command;
    // E.g. an empty command line with name "sh" and state 'Z' gives "[sh] <defunct>".
    command = "[" + masked(stat.name) + "]";
    if (stat.state == 'Z') command += " <defunct>";
    return command;
}

std::optional<std::string> readBounded(int procFd, const std::string& relativePath,
                                       std::size_t maxBytes, bool* truncated) {
    const int descriptor = ::openat(procFd, relativePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    std::string bytes;
    // One byte past the limit tells whether the file held more.
    bytes.resize(std::min<std::size_t>(maxBytes + 1, 4096));
    std::size_t filled = 0;
    bool failed = false;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() > maxBytes) break;
            bytes.resize(std::min(bytes.size() * 2, maxBytes + 1));
        }
        const ssize_t count = ::read(descriptor, bytes.data() + filled, bytes.size() - filled);
        // A read interrupted by a signal is retried; 0 (end of file) or an error ends the loop.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) failed = true;
        if (count <= 0) break;
        filled += static_cast<std::size_t>(count);
    }
    ::close(descriptor);
    // A read error gives none even when some bytes came before it.
    if (failed) return std::nullopt;
    const bool cut = filled > maxBytes;
    bytes.resize(cut ? maxBytes : filled);
    if (truncated) *truncated = cut;
    return bytes;
}

std::optional<ProcessStat> readStat(int procFd, std::int32_t pid) {
    const auto text = readBounded(procFd, std::to_string(pid) + "/stat", statReadLimit);
    if (!text) return std::nullopt;
    return parseStat(*text);
}

bool forEachArgument(int procFd, std::int32_t pid, std::size_t maxArgumentBytes,
                     const std::function<bool(std::string_view, bool)>& visit) {
    const std::string path = std::to_string(pid) + "/cmdline";
    const int descriptor = ::openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    // A fixed 16 KiB buffer, so memory does not grow with the file.
    char chunk[16 * 1024];
    std::string argument;
    bool truncated = false;
    bool pending = false;  // bytes of an argument not yet handed over
    bool failed = false;
    bool stopped = false;
    while (!stopped) {
        const ssize_t count = ::read(descriptor, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) failed = true;
        if (count <= 0) break;
        for (ssize_t index = 0; index < count && !stopped; ++index) {
            const char byte = chunk[index];
            if (byte == '\0') {
                // Each NUL ends one argument, even an empty one; `visit` returning false stops the
                // reading.
                stopped = !visit(argument, truncated);
                argument.clear();
                truncated = false;
                pending = false;
            } else if (argument.size() < maxArgumentBytes) {
                argument += byte;
                pending = true;
            } else {
                truncated = true;
                pending = true;
            }
        }
    }
    ::close(descriptor);
    if (failed) return false;
    // A last argument with no NUL after it is still handed over, unless `visit` stopped the
    // reading; after a read error, the arguments already visited stay visited.
    if (pending && !stopped) visit(argument, truncated);
    return true;
}

std::string executableFromLink(std::string_view linkText) {
    constexpr std::string_view deleted = " (deleted)";
    // A link text that is only " (deleted)" is returned unchanged.
    if (!linkText.ends_with(deleted) || linkText.size() == deleted.size()) {
        return std::string(linkText);
    }
    const std::string whole(linkText);
    struct stat info {};
    // lstat does not follow a final link, so a link named with the suffix also counts as a file of
    // that name.
    if (::lstat(whole.c_str(), &info) == 0) return whole;
    return std::string(linkText.substr(0, linkText.size() - deleted.size()));
}

std::string readExecutable(int procFd, std::int32_t pid) {
    const std::string link = std::to_string(pid) + "/exe";
    char target[PATH_MAX + 1];
    // readlinkat adds no terminating NUL, so only the returned length bounds the text.
    const ssize_t length = ::readlinkat(procFd, link.c_str(), target, sizeof target);
    // A name that filled the buffer may have been cut: better unknown than wrong.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return {};
    return executableFromLink(std::string_view(target, static_cast<std::size_t>(length)));
}

}  // namespace quillaro::helper::procfs
