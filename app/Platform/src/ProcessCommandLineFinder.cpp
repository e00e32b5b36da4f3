#include "quillaro/platform/ProcessCommandLineFinder.hpp"

#include <cstdlib>
#include <system_error>

#include "quillaro/support/AtomicFile.hpp"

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
        // A process that exits while its command line is read gives a read error, not a throw.
        const auto commandLine =
            support::readFileWithoutFollowing(entry.path() / "cmdline", expected.size() + 1);
        if (commandLine.status == support::SafeReadStatus::ok && commandLine.bytes == expected) {
            found.push_back(pid);
        }
    }
    return found;
}

}  // namespace quillaro::platform
