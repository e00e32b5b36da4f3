#pragma once

#include <boost/beast/core/detail/base64.hpp>
#include <string>
#include <string_view>

namespace quillaro::app {

// Decodes standard base64 with Beast's decoder, independent of the encoder under test. Returns
// the bytes, or "<invalid>" when the text is not base64 throughout.
inline std::string decodeBase64ForTest(std::string_view text) {
    namespace base64 = boost::beast::detail::base64;
    if (text.size() % 4 != 0) return "<invalid>";
    std::string_view body = text;
    while (body.ends_with('=') && text.size() - body.size() < 2) body.remove_suffix(1);
    std::string out(base64::decoded_size(text.size()), '\0');
    const auto [written, read] = base64::decode(out.data(), body.data(), body.size());
    if (read != body.size()) return "<invalid>";
    out.resize(written);
    return out;
}

// The HTML inside one of the generated data URLs (the text after `prefix`).
inline std::string decodeDataURLForTest(std::string_view url, std::string_view prefix) {
    if (!url.starts_with(prefix)) return "<not a generated page>";
    return decodeBase64ForTest(url.substr(prefix.size()));
}

}  // namespace quillaro::app
