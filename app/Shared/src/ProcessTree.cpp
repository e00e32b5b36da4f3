#include "quillaro/app/ProcessTree.hpp"

#include <cstdint>
#include <limits>

#include "quillaro/support/Utf8.hpp"

namespace quillaro::app {
namespace {

// Length of the white-space character that starts at `index`, or 0.
std::size_t whitespaceLengthAt(std::string_view text, std::size_t index) {
    auto byte = static_cast<unsigned char>(text[index]);
    if (byte == ' ' || (byte >= '\t' && byte <= '\r')) return 1;
    auto rest = text.substr(index);
    static constexpr std::string_view kMultiByte[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto candidate : kMultiByte) {
        if (rest.substr(0, candidate.size()) == candidate) return candidate.size();
    }
    return 0;
}

// Length of the white-space character that ends just before `end`, or 0.
std::size_t whitespaceLengthBefore(std::string_view text, std::size_t end) {
    for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
        if (whitespaceLengthAt(text, end - length) == length) return length;
    }
    return 0;
}

// Runs ps for one column of one process: the merged output, or "" on a launch failure or a
// non-zero status. COLUMNS is left out of ps's environment: ps cuts its lines to that width,
// which would shorten a long command line and hide the needles a process is recognised by.
std::string runPs(support::ToolRunner& runner, pid_t pid, const char* column) {
    support::ToolOptions options;
    options.unsetVariables = {"COLUMNS"};
    support::ToolResult result = runner.run(std::string(kProcessListerPath),
                                            {"-p", std::to_string(pid), "-o", column}, options);
    if (!result.launched || result.exitStatus != 0) return {};
    return trimWhitespaceAndNewlines(support::decodeUtf8OrEmpty(result.output));
}

}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = whitespaceLengthAt(text, begin);
        if (length == 0) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t length = whitespaceLengthBefore(text, end);
        if (length == 0) break;
        end -= length;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string processCommandLine(pid_t pid) {
    support::SystemToolRunner runner;
    return processCommandLine(runner, pid);
}

std::string processCommandLine(support::ToolRunner& runner, pid_t pid) {
    return runPs(runner, pid, "command=");
}

pid_t parentPidOfProcess(pid_t pid) {
    support::SystemToolRunner runner;
    return parentPidOfProcess(runner, pid);
}

pid_t parentPidOfProcess(support::ToolRunner& runner, pid_t pid) {
    std::string text = runPs(runner, pid, "ppid=");
    std::size_t index = 0;
    bool negative = false;
    if (index < text.size() && (text[index] == '+' || text[index] == '-')) {
        negative = text[index] == '-';
        ++index;
    }
    std::int64_t value = 0;
    constexpr std::int64_t limit = std::numeric_limits<pid_t>::max();
    while (index < text.size() && text[index] >= '0' && text[index] <= '9') {
        value = value * 10 + (text[index] - '0');
        if (value > limit) value = limit;
        ++index;
    }
    return static_cast<pid_t>(negative ? -value : value);
}

bool stringContainsAll(std::string_view text, const std::vector<std::string>& needles) {
    if (text.empty() || needles.empty()) return false;
    for (const auto& needle : needles) {
        if (needle.empty() || text.find(needle) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace quillaro::app
