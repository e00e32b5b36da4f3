#pragma once

// Byte-level text handling for the system files that the legacy clean-up edits (hosts file,
// pf.conf, token file). These files are not guaranteed to be UTF-8, so they are handled as
// bytes: line breaks and white space are recognised by their UTF-8 encodings, and every other
// byte, valid or not, passes through unchanged. Pure functions; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillaro::helper::legacy_text {

// The length of the line break that starts at `position`: LF, VT, FF, CR, the pair CR LF taken
// as one, NEL (U+0085), LINE SEPARATOR, PARAGRAPH SEPARATOR; 0 when none starts there.
std::size_t lineBreakLengthAt(std::string_view bytes, std::size_t position);

// The length of the line break that ends just before `position` (the pair CR LF as one);
// 0 when none ends there.
std::size_t lineBreakLengthBefore(std::string_view bytes, std::size_t position);

// Splits at every single line-break character: CR and LF are separate separators here, so a
// CR LF pair leaves an empty piece between them. The pieces view into `bytes`.
std::vector<std::string_view> splitAtEachLineBreakCharacter(std::string_view bytes);

// `bytes` without leading and trailing white space: space, tab, the line-break characters and
// the other Unicode space separators.
std::string_view trimWhiteSpace(std::string_view bytes);

}  // namespace quillaro::helper::legacy_text
