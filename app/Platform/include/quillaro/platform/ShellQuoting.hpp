#pragma once

#include <string>
#include <string_view>

namespace quillaro::platform {

// Quoting for the administrator command. Pure; safe on every thread.

// `text` as one POSIX shell word: every "'" becomes the four characters "'\''" and the result is
// wrapped in single quotes. O'Hare becomes 'O'\''Hare'.
std::string shellQuotedString(std::string_view text);

// `text` as one AppleScript string literal: every backslash is doubled first, then every double
// quote gets a backslash before it, and the result is wrapped in double quotes.
std::string appleScriptQuotedString(std::string_view text);

}  // namespace quillaro::platform
