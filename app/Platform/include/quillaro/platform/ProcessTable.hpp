#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillaro::platform {

// A file for good, whatever path reaches it (a link, a hard link, a bind mount): its device and
// inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the file at `path` (links followed); none when it cannot be read.
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path);

// One process as the kernel shows it under "/proc/<pid>".
struct ProcessInfo {
    pid_t pid = 0;
    pid_t parentPid = 0;
    pid_t processGroupId = 0;
    // The kernel's start time of the process (clock ticks after boot). With the pid it names one
    // process for good: a later process that reuses the pid has a different start time.
    std::uint64_t startTime = 0;
    // The file the process runs ("/proc/<pid>/exe"); empty when it cannot be read (a kernel
    // thread, a process of another user). A " (deleted)" suffix of a replaced file is removed.
    std::filesystem::path executablePath;
    // The identity of the file the process runs (the "/proc/<pid>/exe" link followed); none when
    // it cannot be read.
    std::optional<FileIdentity> executableIdentity;
    // When the process runs the dynamic loader ("ld-linux*") on a program
    // (`loaderProgramArgument`), that program's identity, a relative path taken from the process's
    // working directory; else none.
    std::optional<FileIdentity> loadedProgramIdentity;
    // The arguments, argument zero first, each one whole ("/proc/<pid>/cmdline"); empty for a
    // zombie or a kernel thread. A process may rewrite them: Chromium's helper processes show one
    // argument holding their whole command line, separated by spaces.
    std::vector<std::string> arguments;
};

// True when `executable` is the dynamic loader ("ld-linux-x86-64.so.2", "ld-linux.so.2", ...).
bool isDynamicLoader(const std::filesystem::path& executable);

// The program the dynamic loader runs when started as `loader [options] program [arguments]`:
// its first argument after argument zero that is no option (the loader's options that take a
// value skip it too); none when there is none.
std::optional<std::string> loaderProgramArgument(const std::vector<std::string>& arguments);

// Reads one process under `processRoot` ("/proc"); none when it does not exist (any more) or its
// status cannot be read. Reads the file system only; safe on every thread.
std::optional<ProcessInfo> readProcessInfo(pid_t pid,
                                           const std::filesystem::path& processRoot = "/proc");

// The pids of the processes under `processRoot`, ascending. Reads one folder; safe on every
// thread.
std::vector<pid_t> listProcessIdentifiers(const std::filesystem::path& processRoot = "/proc");

// The file process `pid` runs (see `ProcessInfo::executablePath`); empty when it cannot be read.
// One system call, no file opened; safe on every thread.
std::filesystem::path readExecutablePath(pid_t pid,
                                         const std::filesystem::path& processRoot = "/proc");

// Every process under `processRoot`, ordered by pid. Processes that end while they are read are
// left out. Safe on every thread.
std::vector<ProcessInfo> listProcesses(const std::filesystem::path& processRoot = "/proc");

// The command line of `arguments` for display and substring tests: the arguments joined with
// single spaces.
std::string joinedCommandLine(const std::vector<std::string>& arguments);

}  // namespace quillaro::platform
