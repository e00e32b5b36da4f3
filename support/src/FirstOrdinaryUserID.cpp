/*
 * Reads QUILLARO_FIRST_ORDINARY_UID from the given map as plain decimal digits. It returns
 * `fallback` when the value is missing or empty, has a sign or a non-digit, or is above the 32-bit
 * range.
 */
#include "quillaro/support/FirstOrdinaryUserID.hpp"

#include <limits>

namespace quillaro::support {

std::uint32_t firstOrdinaryUserIDFromEnvironment(
    const std::map<std::string, std::string>& environment, std::uint32_t fallback) {
    const auto found = environment.find("QUILLARO_FIRST_ORDINARY_UID");
    if (found == environment.end() || found->second.empty() || found->second.size() > 10) {
        return fallback;
    }
    std::uint64_t value = 0;
    for (char character : found->second) {
        if (character < '0' || character > '9') return fallback;
        value = value * 10 + static_cast<std::uint64_t>(character - '0');
    }
    // Ten digits always fit in 64 bits, so "4294967296" parses without overflow and then falls
    // back.
    return value > std::numeric_limits<std::uint32_t>::max() ? fallback
                                                             : static_cast<std::uint32_t>(value);
}

}  // namespace quillaro::support
