#pragma once

#include <string>
#include <string_view>

namespace quillaro::app {

// The standard base64 form of `bytes` (RFC 4648 alphabet, "=" padding, no line breaks).
// Pure; safe on every thread.
std::string encodeBase64(std::string_view bytes);

}  // namespace quillaro::app
