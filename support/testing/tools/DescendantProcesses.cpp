#include "DescendantProcesses.hpp"

#include <pwd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "quillaro/support/ProcessFile.hpp"

namespace quillaro::testing {
namespace {

using Status = support::ProcessFile::Status;

// The file `name` of the process `pid`. A read error other than the end of the process is named
// on standard error.
support::ProcessFile::Contents readProcessText(pid_t pid, const char* name) {
    auto contents = support::readProcessFile("/proc/" + std::to_string(pid) + "/" + name);
    if (contents.status == Status::failed) std::fprintf(stderr, "%s\n", contents.error.c_str());
    return contents;
}

// The process `pid` as /proc/<pid> shows it; false when it has ended (also while it was read), is
// a zombie, or its stat cannot be read (it cannot be placed below its parent then). A status or
// command line that cannot be read leaves the user id or the command as far as known.
bool readEntry(pid_t pid, ProcessEntry& entry) {
    const auto statFile = readProcessText(pid, "stat");
    if (statFile.status != Status::read) return false;
    // The name in parentheses may hold anything, ')' included: the state follows the last one.
    const std::string& stat = statFile.text;
    const auto close = stat.rfind(')');
    char state = 0;
    int parent = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || state == 'Z') {
        return false;
    }
    entry.pid = pid;
    entry.parent = parent;

    const auto statusFile = readProcessText(pid, "status");
    if (statusFile.status == Status::gone) return false;
    std::istringstream status(statusFile.text);
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Uid:")) {
            entry.user = static_cast<uid_t>(std::stoul(line.substr(4)));
            break;
        }
    }

    auto commandLine = readProcessText(pid, "cmdline");
    if (commandLine.status == Status::gone) return false;
    std::string command = std::move(commandLine.text);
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
