#pragma once

#include <string>
#include <string_view>

namespace quillaro::support {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// The bytes as text when they are valid UTF-8, else the empty string.
std::string decodeUtf8OrEmpty(std::string_view bytes);

// The bytes as text, every ill-formed sequence replaced by U+FFFD.
std::string decodeUtf8Lenient(std::string_view bytes);

}  // namespace quillaro::support
