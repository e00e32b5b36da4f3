#include "quillaro/platform/ProcessCommandLineFinder.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace quillaro::platform {
namespace {

// The process id that names a /proc entry, or 0 when the name is not all digits.
pid_t processIdFromName(const std::string& name) {
    if (name.empty() || name.size() > 10) return 0;
    for (char c : name) {
        if (c < '0' || c > '9') return 0;
    }
    return static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
}

}  // namespace

std::vector<pid_t> findProcessesWithCommandLine(const std::vector<std::string>& arguments,
                                                const std::filesystem::path& processRoot) {
    std::vector<pid_t> found;
    if (arguments.empty()) return found;
    std::string expected;
    for (const auto& argument : arguments) {
        expected += argument;
        expected += '\0';
    }

    // Advanced with an error code, not by a range loop: the process table changes while it is
    // read, and a failed step ends the walk instead of throwing into the caller.
    std::error_code error;
    std::filesystem::directory_iterator entries(processRoot, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const auto& entry = *entries;
        pid_t pid = processIdFromName(entry.path().filename().string());
        if (pid <= 0) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        if (!in) continue;
        std::string commandLine((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        if (commandLine == expected) found.push_back(pid);
    }
    return found;
}

}  // namespace quillaro::platform
