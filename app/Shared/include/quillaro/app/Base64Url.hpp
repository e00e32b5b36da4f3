#pragma once

#include <string>
#include <string_view>

namespace quillaro::app {

// RFC 4648 base64url text of `bytes` (the alphabet of its section 5, no line breaks) with the
// trailing "=" characters removed. Stateless.
std::string base64URLEncode(std::string_view bytes);

}  // namespace quillaro::app
