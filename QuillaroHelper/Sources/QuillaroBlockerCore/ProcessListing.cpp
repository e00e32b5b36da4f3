/*
 * Runs /bin/ps without COLUMNS in its environment, decodes its output leniently and parses it line
 * by line into RunningProcess rows or bare command strings. listRunningProcesses asks for pid,
 * ppid, real user id and command, each with an empty header so no header line is printed, and
 * throws on a failing exit; listRunningProcessCommands asks only for commands and ignores the exit
 * status. A row's leading fields are split off at white space and checked as plain 32-bit
 * decimals; the command is what remains. A line that fails to parse is skipped, and the rest of
 * the listing is kept.
 */
#include "QuillaroBlockerCore/ProcessListing.hpp"

#include <charconv>
#include <limits>
#include <stdexcept>

#include "QuillaroBlockerCore/HelperCommandError.hpp"
#include "QuillaroBlockerCore/UnicodeText.hpp"
#include "quillaro/support/Utf8.hpp"

namespace quillaro::helper {
namespace {

constexpr const char* processListingTool = "/bin/ps";

// An optional "+" or "-", then one or more ASCII digits, nothing else, within 32 bits.
std::optional<std::int32_t> parseSignedDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign or empty text gives none.
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char character : text) {
        if (character < '0' || character > '9') return std::nullopt;
        value = value * 10 + (character - '0');
        // The magnitude may reach 2147483648, the largest a negative 32-bit value has, so
        // "-2147483648" parses while "2147483648" is rejected by the range check after the sign.
        // Stopping here also keeps a long digit run from overflowing the 64-bit accumulator.
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
            return std::nullopt;
        }
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

// Splits off the text before the first white-space character; the rest starts at it.
bool splitAtWhiteSpace(std::string_view text, std::string_view& head, std::string_view& rest) {
    std::size_t length = 0;
    const std::size_t position = unicode::findFirst(text, unicode::isWhiteSpace, length);
    if (position == std::string_view::npos) return false;
    head = text.substr(0, position);
    // The rest keeps the white-space character at its front; splitLeadingField skips it.
    rest = text.substr(position);
    return true;
}

// A launch failure throws runtime_error with the runner's message, or one naming the tool when
// that is empty. A non-zero exit, unless allowed, throws commandFailed with the output passed
// through decodeUtf8OrEmpty; otherwise the output is decoded leniently.
std::string runListing(support::ToolRunner& runner, const std::vector<std::string>& arguments,
                       bool allowFailure) {
    support::ToolResult result =
        runner.run(processListingTool, arguments, processListingToolOptions());
    if (!result.launched) {
        throw std::runtime_error(result.launchError.empty()
                                     ? std::string("Could not launch ") + processListingTool
                                     : result.launchError);
    }
    if (!allowFailure && result.exitStatus != 0) {
        throw HelperCommandError::commandFailed(support::decodeUtf8OrEmpty(result.output));
    }
    return support::decodeUtf8Lenient(result.output);
}

}  // namespace

support::ToolOptions processListingToolOptions() {
    support::ToolOptions options;
    options.unsetVariables = {"COLUMNS"};
    return options;
}

namespace {

// The number that leads `text` and the rest after the white-space character that ends it,
// trimmed of blanks; false when there is no such character.
bool splitLeadingField(std::string_view text, std::string_view& field, std::string_view& rest) {
    if (!splitAtWhiteSpace(text, field, rest)) return false;
    std::size_t separatorLength = 0;
    // The separator's byte length is measured so it is skipped whole, as it may be more than one
    // byte; then blanks are trimmed. "12  34 cmd" gives field "12" and rest "34 cmd".
    unicode::findFirst(rest, unicode::isWhiteSpace, separatorLength);
    rest = unicode::trim(rest.substr(separatorLength), unicode::isBlank);
    return true;
}

// One or more ASCII digits within 32 bits, nothing else.
std::optional<std::uint32_t> parseUnsignedDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char character : text) {
        if (character < '0' || character > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(character - '0');
        // Values above 4294967295 give none, and unlike the signed parser no sign is allowed, so
        // "-1" and "+5" give none.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// "pid ppid [ruid] command".
std::optional<RunningProcess> parseRow(std::string_view line, bool withRealUser) {
    line = unicode::trim(line, unicode::isBlank);
    if (line.empty()) return std::nullopt;
    std::string_view pidText, ppidText, realUserText, rest;
    // A line with a single field has nothing after the pid; "5 1" fails at the ppid split, since
    // no white space follows "1".
    if (!splitLeadingField(line, pidText, rest) || rest.empty()) return std::nullopt;
    if (!splitLeadingField(rest, ppidText, rest)) return std::nullopt;
    if (withRealUser && !splitLeadingField(rest, realUserText, rest)) return std::nullopt;

    const auto pid = parseSignedDecimal(pidText);
    const auto ppid = parseSignedDecimal(ppidText);
    // The command is everything after the numeric fields, inner spaces kept. "42 1 501
    // /usr/bin/foo --bar" with the real user gives pid 42, ppid 1, ruid 501, command "/usr/bin/foo
    // --bar".
    if (!pid || !ppid || rest.empty()) return std::nullopt;
    if (!withRealUser) return RunningProcess(*pid, *ppid, std::string(rest));
    const auto realUserID = parseUnsignedDecimal(realUserText);
    if (!realUserID) return std::nullopt;
    return RunningProcess(*pid, *ppid, std::string(rest), *realUserID);
}

std::vector<RunningProcess> parseRows(std::string_view text, bool withRealUser) {
    std::vector<RunningProcess> processes;
    for (std::string_view line : unicode::splitAtNewlines(text)) {
        if (auto process = parseRow(line, withRealUser)) processes.push_back(std::move(*process));
    }
    return processes;
}

}  // namespace

std::optional<RunningProcess> parseProcessListingLine(std::string_view line) {
    return parseRow(line, false);
}

std::optional<RunningProcess> parseProcessListingLineWithRealUser(std::string_view line) {
    return parseRow(line, true);
}

std::vector<RunningProcess> parseProcessListing(std::string_view text) {
    return parseRows(text, false);
}

std::vector<RunningProcess> parseProcessListingWithRealUser(std::string_view text) {
    return parseRows(text, true);
}

std::vector<std::string> parseProcessCommandListing(std::string_view text) {
    std::vector<std::string> commands;
    for (std::string_view line : unicode::splitAtNewlines(text)) {
        // Trims all white space, not only blanks as row parsing does.
        line = unicode::trim(line, unicode::isWhiteSpace);
        if (!line.empty()) commands.emplace_back(line);
    }
    return commands;
}

std::vector<RunningProcess> listRunningProcesses(support::ToolRunner& runner) {
    return parseProcessListingWithRealUser(
        runListing(runner, {"-axo", "pid=,ppid=,ruid=,command="}, false));
}

std::vector<std::string> listRunningProcessCommands(support::ToolRunner& runner) {
    // The output is used even when ps exits non-zero.
    return parseProcessCommandListing(runListing(runner, {"-axo", "command="}, true));
}

}  // namespace quillaro::helper
