#pragma once

// The owner of a running process, for the program tests that tell the person's processes from
// everyone else's.

#include <sys/types.h>

#include <fstream>
#include <optional>
#include <string>

namespace quillaro::testing {

// The real user id of `pid` ("Uid:" of "/proc/<pid>/status"), or none when it cannot be read.
inline std::optional<uid_t> userOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
    }
    return std::nullopt;
}

}  // namespace quillaro::testing
