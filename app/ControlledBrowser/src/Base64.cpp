#include "quillaro/app/Base64.hpp"

#include <openssl/evp.h>

namespace quillaro::app {

std::string encodeBase64(std::string_view bytes) {
    if (bytes.empty()) return {};
    // EVP_EncodeBlock writes 4 characters per 3 bytes plus a terminating NUL and never breaks
    // lines; it takes an int length, so very long input is encoded in whole 3-byte blocks.
    constexpr std::size_t kChunk = 3 * (1u << 20);
    std::string result;
    result.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
        const std::string_view chunk = bytes.substr(at, kChunk);
        std::string encoded((chunk.size() + 2) / 3 * 4 + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                            reinterpret_cast<const unsigned char*>(chunk.data()),
                                            static_cast<int>(chunk.size()));
        encoded.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
        result += encoded;
    }
    return result;
}

}  // namespace quillaro::app
