#pragma once

#include <cstddef>
#include <string_view>

namespace quillaro::support {

// How deep arrays and objects may nest in JSON that this system accepts from another process.
// Values are copied and written recursively, so a text nested thousands of levels deep would
// exhaust the stack; no message of ours comes near this depth.
inline constexpr std::size_t kMaximumJSONNestingDepth = 256;

// True when `text`, read as JSON, opens more than `maximumDepth` arrays or objects inside one
// another. Brackets inside strings (escapes included) do not count. Looks only at the bracket
// structure: the text need not be valid JSON, and a false answer says nothing about validity.
bool jsonNestingExceeds(std::string_view text, std::size_t maximumDepth = kMaximumJSONNestingDepth);

}  // namespace quillaro::support
