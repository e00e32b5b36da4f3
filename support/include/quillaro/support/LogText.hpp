#pragma once

#include <string>
#include <string_view>

namespace quillaro::support {

// `text` made safe to write as one line of a log: every control character (C0, DEL, C1), the
// line and paragraph separators (U+2028, U+2029) and every byte that is not part of well-formed
// UTF-8 is written as an escape ("\n", "\r", "\t", "\x1b", "\u0085" ...), and the backslash as
// "\\", so that nothing from outside (a file name, a decoder's message) can start a line of its
// own or drive a terminal. Everything else is kept as it is.
std::string escapedForLog(std::string_view text);

}  // namespace quillaro::support
