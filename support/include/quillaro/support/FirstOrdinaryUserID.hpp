#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quillaro::support {

// The setting "QUILLARO_FIRST_ORDINARY_UID" of `environment` when it is a decimal user id, else
// `fallback`. Processes whose real user id lies below the first ordinary user id belong to root
// and the system accounts: neither the helper daemon nor the program ever stops them. Both read
// the setting through this function, so one value moves the line for both.
std::uint32_t firstOrdinaryUserIDFromEnvironment(
    const std::map<std::string, std::string>& environment, std::uint32_t fallback);

}  // namespace quillaro::support
