#pragma once

// The owner of a running process, for the program tests that tell the person's processes from
// everyone else's.

#include <sys/types.h>

#include <optional>
#include <sstream>
#include <string>

#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::testing {

// The real user id of `pid` ("Uid:" of "/proc/<pid>/status"), or none when the process has
// ended (also while its status was read).
inline std::optional<uid_t> userOf(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
    }
    return std::nullopt;
}

}  // namespace quillaro::testing
