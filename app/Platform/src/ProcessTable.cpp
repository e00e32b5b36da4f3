/*
 * Reads process details from a /proc-style folder: parent, process group and start time from stat,
 * the executable path and file identity from exe, and the arguments from cmdline. When the
 * executable is the dynamic loader, the program it loads is found in its arguments and identified
 * by device and inode as the process sees it. A process that vanishes while being read yields no
 * entry rather than an error.
 */
#include "quillaro/platform/ProcessTable.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <iterator>
#include <sstream>
#include <string_view>
#include <utility>

#include "quillaro/support/ProcessFile.hpp"

namespace quillaro::platform {
namespace {

// The whole file; none when the process has ended (also while the file was read) or the file
// cannot be read for another reason.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    support::ProcessFile::Contents contents = support::readProcessFile(path);
    if (contents.status != support::ProcessFile::Status::read) return std::nullopt;
    return std::move(contents.text);
}

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
    // The whole text must be a number: "12x" and "" both fail, and so does a value out of range
    // for Number.
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

}  // namespace

std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    // stat follows symlinks, so for a /proc exe link this identifies the target file.
    return FileIdentity{status.st_dev, status.st_ino};
}

bool isDynamicLoader(const std::filesystem::path& executable) {
    // Matches names such as "ld-linux-x86-64.so.2" by prefix.
    return executable.filename().string().starts_with("ld-linux");
}

std::optional<std::string> loaderProgramArgument(const std::vector<std::string>& arguments) {
    // The loader's options that take the next argument as their value.
    static constexpr std::string_view kWithValue[] = {
        "--library-path",        "--preload",          "--audit", "--argv0", "--inhibit-rpath",
        "--glibc-hwcaps-prefix", "--glibc-hwcaps-mask"};
    // Index 0 is the loader itself. Example: {"ld-linux.so.2", "--library-path", "/x", "/bin/app",
    // "a"} skips "/x" as the option's value and returns "/bin/app".
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        // "--" ends the loader's options, and the next argument is the program, or none if nothing
        // follows.
        if (argument == "--")
            return index + 1 < arguments.size() ? std::optional<std::string>(arguments[index + 1])
                                                : std::nullopt;
        // The first argument not starting with "--" is the program. An empty one gives none.
        if (!argument.starts_with("--"))
            return argument.empty() ? std::nullopt : std::optional(argument);
        if (std::find(std::begin(kWithValue), std::end(kWithValue), argument) !=
            std::end(kWithValue)) {
            // Skips the option's value so it is not taken for the program.
            ++index;
        }
    }
    // Only options, or no arguments after the loader, give none.
    return std::nullopt;
}

std::optional<ProcessInfo> readProcessInfo(pid_t pid, const std::filesystem::path& processRoot) {
    if (pid <= 0) return std::nullopt;
    const std::filesystem::path folder = processRoot / std::to_string(pid);
    const std::optional<std::string> stat = readWholeFile(folder / "stat");
    if (!stat) return std::nullopt;
    // "pid (comm) state ppid pgrp ...": the name may hold spaces and parentheses, so the fields
    // are read after the last ')'.
    const std::size_t close = stat->rfind(')');
    // Without a ')' the line is not in the expected form.
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields),
                                    std::istream_iterator<std::string>()};
    // values[0] is field 3 (state); field N is values[N - 3].
    if (values.size() < 20) return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    // values[1] is field 4 (parent pid), values[2] is field 5 (process group) and values[19] is
    // field 22 (start time). A field that fails to parse rejects the whole entry.
    if (!parseNumber(values[1], info.parentPid) || !parseNumber(values[2], info.processGroupId) ||
        !parseNumber(values[19], info.startTime)) {
        return std::nullopt;
    }

    info.executablePath = readExecutablePath(pid, processRoot);
    // The identity is taken only when the link could be read, and it stays empty if stat fails.
    if (!info.executablePath.empty()) info.executableIdentity = fileIdentity(folder / "exe");

    if (const std::optional<std::string> commandLine = readWholeFile(folder / "cmdline")) {
        std::string_view rest(*commandLine);
        // Splits on NUL bytes. Example: "a\0b\0" gives {"a", "b"}, because the trailing NUL leaves
        // rest empty, while text with no final NUL still keeps its last piece.
        while (!rest.empty()) {
            const std::size_t end = rest.find('\0');
            info.arguments.emplace_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    if (isDynamicLoader(info.executablePath)) {
        if (const auto program = loaderProgramArgument(info.arguments)) {
            // Seen as the process sees it: a relative program from its working directory, an
            // absolute one from its own root (its mounts may differ from ours).
            const std::filesystem::path path = *program;
            if (path.is_absolute()) {
                // If the path cannot be reached through the process's own root, the same path in
                // this process's view is tried.
                info.loadedProgramIdentity = fileIdentity(folder / "root" / path.relative_path());
                if (!info.loadedProgramIdentity) info.loadedProgramIdentity = fileIdentity(path);
            } else {
                info.loadedProgramIdentity = fileIdentity(folder / "cwd" / path);
            }
        }
    }
    return info;
}

std::filesystem::path readExecutablePath(pid_t pid, const std::filesystem::path& processRoot) {
    const std::string link = (processRoot / std::to_string(pid) / "exe").string();
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    // A length that fills the whole buffer may be truncated, so it is rejected like a failed read.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
    std::string_view text(buffer, static_cast<std::size_t>(length));
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel appends " (deleted)" when the executable has been removed, and the suffix is
    // dropped to keep the plain path.
    if (text.ends_with(kDeleted)) text.remove_suffix(kDeleted.size());
    return std::filesystem::path(std::string(text));
}

std::vector<pid_t> listProcessIdentifiers(const std::filesystem::path& processRoot) {
    std::vector<pid_t> pids;
    DIR* folder = ::opendir(processRoot.c_str());
    if (folder == nullptr) return pids;
    while (const dirent* entry = ::readdir(folder)) {
        pid_t pid = 0;
        // parseNumber rejects ".", ".." and any name that is not all digits.
        if (parseNumber(std::string_view(entry->d_name), pid) && pid > 0) pids.push_back(pid);
    }
    ::closedir(folder);
    // Sorted so that callers see pids in ascending order.
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::vector<ProcessInfo> listProcesses(const std::filesystem::path& processRoot) {
    const std::vector<pid_t> pids = listProcessIdentifiers(processRoot);
    std::vector<ProcessInfo> processes;
    processes.reserve(pids.size());
    for (pid_t pid : pids) {
        // Processes that end between listing and reading are left out.
        if (auto info = readProcessInfo(pid, processRoot)) processes.push_back(std::move(*info));
    }
    return processes;
}

std::string joinedCommandLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& argument : arguments) {
        // Arguments are joined with single spaces and are not quoted, so an argument holding a
        // space reads like two.
        if (!line.empty()) line += ' ';
        line += argument;
    }
    return line;
}

}  // namespace quillaro::platform
