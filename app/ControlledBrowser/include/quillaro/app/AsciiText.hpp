#pragma once

#include <string>
#include <string_view>

namespace quillaro::app {

// ASCII text helpers for hosts and schemes. Stateless; safe on every thread.

// `text` with the ASCII capitals A to Z turned into small letters; every other byte is kept.
std::string lowercaseASCII(std::string_view text);

// True when `text` holds a byte outside the ASCII range.
bool containsNonASCII(std::string_view text);

}  // namespace quillaro::app
