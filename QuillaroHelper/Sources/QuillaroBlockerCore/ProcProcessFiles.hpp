#pragma once

// Reading one process's files under /proc (Linux), the pieces of the in-process listing and of
// the identity check before a signal. Every reader takes a descriptor of the /proc folder (or a
// test's stand-in for it), reads one file with one open and a bounded read, and gives none when
// the process is gone or the file does not parse. Pure functions, usable from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillaro::helper::procfs {

// What one line of "<pid>/stat" says that the listing uses.
struct ProcessStat {
    std::string name;  // the kernel's short name of the program, between the parentheses
    char state = '?';  // 'R', 'S', 'Z' (a zombie) ...
    std::int32_t ppid = 0;
    std::uint64_t startTime = 0;  // clock ticks after boot
};

// Parses the text of "<pid>/stat" (the name may hold spaces and parentheses: it ends at the last
// ")").
std::optional<ProcessStat> parseStat(std::string_view text);

// The first number of the "Uid:" line of "<pid>/status" (the real user id).
std::optional<std::uint32_t> parseRealUserID(std::string_view statusText);

// The command line as "ps -axo command=" prints it in a UTF-8 locale, from the raw bytes of
// "<pid>/cmdline": trailing NULs dropped, the NULs between arguments and line feeds as spaces,
// every other control character (C0, DEL, C1) and every byte that is not well-formed UTF-8 as
// "?", blanks at both ends trimmed. An empty result stands for a process without a command line
// (a kernel thread, a zombie): "[" + its name + "]", and " <defunct>" after it for a zombie.
// `truncated` says the bytes were cut at the read limit: an incomplete UTF-8 sequence at their
// end is dropped rather than shown as "?".
std::string displayCommand(std::string_view commandLineBytes, bool truncated,
                           const ProcessStat& stat);

// Reads at most `maxBytes` of the file `relativePath` under the folder open at `procFd`; none
// when it cannot be opened or read. `truncated` is set when the file held more.
std::optional<std::string> readBounded(int procFd, const std::string& relativePath,
                                       std::size_t maxBytes, bool* truncated = nullptr);

std::optional<ProcessStat> readStat(int procFd, std::int32_t pid);

// Calls `visit` with each argument of "<pid>/cmdline" in order, until it returns false or the
// arguments end. Each argument is handed over up to `maxArgumentBytes` (`truncated` set when it
// was longer), and the file is read in bounded chunks, so a command line of any length costs
// bounded memory. False when the file cannot be opened or read.
bool forEachArgument(int procFd, std::int32_t pid, std::size_t maxArgumentBytes,
                     const std::function<bool(std::string_view argument, bool truncated)>& visit);

// The program file named by the text of a "<pid>/exe" link. The kernel adds " (deleted)" to a
// program file that was removed or replaced since the process started it (an update that
// replaced a running browser); the name it had is the program's, so the suffix goes, unless a
// file of the whole name exists (a program really called so).
std::string executableFromLink(std::string_view linkText);

// The program file that process `pid` runs, from its "exe" link; empty when the link cannot be
// read (a kernel thread, a process that ended, another user's process read without the right).
std::string readExecutable(int procFd, std::int32_t pid);

}  // namespace quillaro::helper::procfs
