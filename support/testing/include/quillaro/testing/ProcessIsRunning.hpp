#pragma once

#include <sys/types.h>

#include <string>

#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::testing {

// True while process `pid` runs: its "/proc/<pid>/stat" can be read and shows no zombie (a zombie
// has ended, only its exit is not collected yet). A process that ends while its file is read has
// ended too. Throws std::system_error when the file cannot be read for another reason (see
// `readFile`). Safe on every thread.
inline bool processIsRunning(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold anything, ')' included: the state follows the last one.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace quillaro::testing
