#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillaro::platform {

// The ids of the running processes whose whole command line is exactly `arguments` (argument
// zero first, every argument compared byte for byte, no more and no fewer), read from
// `processRoot` ("/proc"). Processes that end or cannot be read meanwhile are skipped; zombies
// (empty command line) never match. Reads the file system only; safe on every thread.
std::vector<pid_t> findProcessesWithCommandLine(const std::vector<std::string>& arguments,
                                                const std::filesystem::path& processRoot = "/proc");

}  // namespace quillaro::platform
