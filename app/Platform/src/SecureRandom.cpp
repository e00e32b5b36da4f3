/*
 * Fills a caller's buffer with bytes from OpenSSL's random generator and reports any failure as
 * false.
 */
#include "quillaro/platform/SecureRandom.hpp"

#include <openssl/rand.h>

#include <climits>

namespace quillaro::platform {

bool OpenSslSecureRandom::fillRandomBytes(unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        // RAND_bytes takes an int length, so larger counts go in pieces of INT_MAX. A count of
        // zero returns true at once.
        const int chunk =
            count > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
        if (RAND_bytes(bytes, chunk) != 1) return false;
        bytes += chunk;
        count -= static_cast<std::size_t>(chunk);
    }
    return true;
}

}  // namespace quillaro::platform
