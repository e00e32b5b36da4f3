#pragma once

#include <string>
#include <string_view>

namespace quillaro::support {

// A fresh random (version 4) UUID in lower case, e.g. "3f2c…-…".
std::string makeLowercaseUuid();

// True when `text` is a UUID in the canonical 8-4-4-4-12 form with lower-case hex digits.
bool isLowercaseUuid(std::string_view text);

}  // namespace quillaro::support
