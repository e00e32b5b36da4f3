#include "DescendantProcesses.hpp"

#include <pwd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace quillaro::testing {
namespace {

std::string readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process `pid` as /proc/<pid> shows it; false when it is gone or a zombie.
bool readEntry(pid_t pid, ProcessEntry& entry) {
    const std::filesystem::path folder = "/proc/" + std::to_string(pid);
    // The name in parentheses may hold anything, ')' included: the state follows the last one.
    const std::string stat = readWhole(folder / "stat");
    const auto close = stat.rfind(')');
    char state = 0;
    int parent = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || state == 'Z') {
        return false;
    }
    entry.pid = pid;
    entry.parent = parent;

    std::istringstream status(readWhole(folder / "status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Uid:")) {
            entry.user = static_cast<uid_t>(std::stoul(line.substr(4)));
            break;
        }
    }

    std::string command = readWhole(folder / "cmdline");
    while (!command.empty() && command.back() == '\0') command.pop_back();
    for (char& character : command) {
        if (character == '\0') character = ' ';
    }
    if (command.empty()) {
        // A kernel thread or a process that cleared its arguments: its name instead.
        const auto open = stat.find('(');
        if (open != std::string::npos && close > open) {
            command = "[" + stat.substr(open + 1, close - open - 1) + "]";
        }
    }
    entry.command = command;
    return true;
}

}  // namespace

std::vector<ProcessEntry> descendantsOf(pid_t ancestor) {
    std::multimap<pid_t, ProcessEntry> byParent;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = item.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        ProcessEntry entry;
        if (readEntry(static_cast<pid_t>(std::stol(name)), entry)) {
            byParent.emplace(entry.parent, entry);
        }
    }
    std::vector<ProcessEntry> found;
    std::vector<pid_t> parents = {ancestor};
    // Breadth first, so parents come before their children.
    for (std::size_t next = 0; next < parents.size(); ++next) {
        const auto [first, last] = byParent.equal_range(parents[next]);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            parents.push_back(it->second.pid);
        }
    }
    return found;
}

std::string describe(const ProcessEntry& process) {
    std::string user = std::to_string(process.user);
    passwd record{};
    passwd* result = nullptr;
    char buffer[4096];
    if (::getpwuid_r(process.user, &record, buffer, sizeof buffer, &result) == 0 && result) {
        user = result->pw_name;
    }
    return "pid " + std::to_string(process.pid) + " (parent " + std::to_string(process.parent) +
           "), user " + user + ": " + process.command;
}

}  // namespace quillaro::testing
