#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillaroBlockerCore/RunningProcess.hpp"
#include "quillaro/support/ToolRunner.hpp"

namespace quillaro::helper {

// The system's process listing through "/bin/ps".
//
// The tool runs without a COLUMNS variable in its environment (ps cuts lines to that width even
// into a pipe, and a cut line loses the arguments at its end). Its output is decoded leniently
// (ill-formed UTF-8 becomes U+FFFD) and parsed line by line, so one process with an odd
// argument costs at most its own line, never the whole listing.

// Options for running ps: the inherited environment without COLUMNS.
support::ToolOptions processListingToolOptions();

// One line of "pid ppid command": blanks trimmed, two decimal 32-bit numbers separated by white
// space, then a non-empty command. Anything else gives none.
std::optional<RunningProcess> parseProcessListingLine(std::string_view line);

// Every line of `text` that parses, in listing order.
std::vector<RunningProcess> parseProcessListing(std::string_view text);

// The same with a third number, the real user id (unsigned decimal, 32 bits), between the ppid
// and the command: "pid ppid ruid command". The rows carry that id.
std::optional<RunningProcess> parseProcessListingLineWithRealUser(std::string_view line);
std::vector<RunningProcess> parseProcessListingWithRealUser(std::string_view text);

// Every line of `text` trimmed of white space, empty lines dropped.
std::vector<std::string> parseProcessCommandListing(std::string_view text);

// Runs "/bin/ps -axo pid=,ppid=,ruid=,command="; every row carries its real user id. Throws
// HelperCommandError::commandFailed (carrying the output) on a non-zero exit, std::runtime_error
// when ps cannot be started.
std::vector<RunningProcess> listRunningProcesses(support::ToolRunner& runner);

// Runs "/bin/ps -axo command=". Throws std::runtime_error when ps cannot be started; the exit
// status is not looked at.
std::vector<std::string> listRunningProcessCommands(support::ToolRunner& runner);

}  // namespace quillaro::helper
