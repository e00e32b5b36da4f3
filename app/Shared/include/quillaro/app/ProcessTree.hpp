#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "quillaro/support/ToolRunner.hpp"

namespace quillaro::app {

// Process-tree primitives over "/bin/ps". Each call starts one ps (with the inherited environment
// minus COLUMNS, so that no line is cut to a terminal's width); a failure (process gone, ps
// missing) gives the empty command line or parent 0, which ends any walk up the tree.
// Safe on every thread.

inline constexpr std::string_view kProcessListerPath = "/bin/ps";

// `ps -p <pid> -o command=`, trimmed of white space and line breaks; "" on a non-zero status.
std::string processCommandLine(pid_t pid);
std::string processCommandLine(support::ToolRunner& runner, pid_t pid);

// `ps -p <pid> -o ppid=`, trimmed and read as a leading decimal integer; 0 on a non-zero status
// or when there is no number.
pid_t parentPidOfProcess(pid_t pid);
pid_t parentPidOfProcess(support::ToolRunner& runner, pid_t pid);

// False when `text` or `needles` is empty; walking the needles in order, false at the first one
// that is empty or not a case-sensitive substring of `text`; true when all pass.
bool stringContainsAll(std::string_view text, const std::vector<std::string>& needles);

// `text` without white space and line breaks at either end (ASCII white space, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string trimWhitespaceAndNewlines(std::string_view text);

}  // namespace quillaro::app
