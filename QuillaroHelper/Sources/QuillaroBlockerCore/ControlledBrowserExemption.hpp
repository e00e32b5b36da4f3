#pragma once

// Which processes belong to the controlled browser and are spared by termination.
//
// Only the real controlled browser is spared, never a process that merely carries its command
// line strings (they stand in the world-readable session):
//  (a) the browser process runs a trusted browser program: one found at the standard install
//      locations, or named in the daemon's own settings (QUILLARO_TRUSTED_BROWSERS), and in
//      either case owned by root and writable by neither group nor others;
//  (b) it carries every needle of an exemption rule as a whole argument (read afresh from
//      /proc, in bounded chunks);
//  (c) its parent is its controller: a live process of the same ordinary user that runs the
//      trusted Quillaro program (QUILLARO_CONTROLLER_PROGRAM, which the installer writes into
//      the daemon's service; without it, a root-owned program called "Quillaro" that neither
//      group nor others may write), and that runs only code the daemon trusts: no debugger is
//      attached to it and every file it maps executable is such a file of root's, so a library
//      the person preloads into the trusted program (LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT)
//      spares nothing. When the controller ends, the browser is reparented and is spared no
//      more;
//  (d) a process below that browser is spared only when it and every process between them run
//      the same browser program as the browser's own helper processes (a "--type=" switch), or
//      are forks of their parent that have not started a program yet: where the kernel's fork
//      and exec events tell (RunningProcess::unchangedForkAncestors), no exec since the fork,
//      whatever title the fork has written over its command line since; without their record,
//      their parent's command line, unchanged. A fork handed to another parent is spared only
//      when those events tell that it is such a fork of the browser, and it still carries the
//      browser's command line. So the browser program started again below the browser with the
//      browser's own arguments is judged as the program it is.
// A browser process under a debugger is spared by none of these, but for its own crash handler
// looking at it: Chromium's crash handler attaches to the browser as a debugger does for a moment
// to read its memory (a crash of one of its processes, a report without a crash). Such a tracer is
// excused only when it is provably that browser's own: it runs the crash handler program of the
// browser's installation ("chrome_crashpad_handler" beside the browser's program, that file and
// its folder root's and writable by neither group nor others), it was forked from that very
// browser process (the kernel's process events, RunningProcess::forkAncestors), it belongs to the
// browser's user and it runs only code the daemon trusts, like the controller. Any other tracer
// (the person's debugger, the handler program started by hand, with a library preloaded or not)
// ends the exemption.
// Programs are compared by identity (device and inode). Everything here is pure but for
// BrowserTrust::resolve and the default argument reader, which read the file system.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "QuillaroBlockerCore/FileIdentity.hpp"
#include "QuillaroBlockerCore/RunningProcess.hpp"

namespace quillaro::helper {

// What the daemon's root-controlled settings say about the programs it trusts.
struct BrowserTrustSettings {
    // Browser programs trusted beside the standard ones.
    std::vector<std::string> browserPrograms;
    // The Quillaro program; empty: any root-owned program whose file is called "Quillaro".
    std::string controllerProgram;

    // From QUILLARO_TRUSTED_BROWSERS (paths separated by ":") and QUILLARO_CONTROLLER_PROGRAM.
    static BrowserTrustSettings fromEnvironment(
        const std::map<std::string, std::string>& environment);
};

// The trusted programs as they stand on this machine at one moment.
struct BrowserTrust {
    std::vector<FileIdentity> browsers;
    std::vector<FileIdentity> controllers;
    // No controller program is configured: one is recognised by its file name and owner.
    bool controllerByName = false;
    // The name and owner test of such a program, given the process row (default: reads
    // "<procRoot>/<pid>/exe").
    std::function<bool(const RunningProcess&)> isNamedController;
    // Whether a process that runs a trusted controller program runs only trusted code (default:
    // runsOnlyTrustedCode on "<procRoot>"); none: not tested.
    std::function<bool(const RunningProcess&)> runsOnlyTrustedCode;
    // The pid of the debugger attached to a browser process: 0 for none; none when it cannot be
    // read (taken as a debugger no process is excused as). Default: tracerProcessID on
    // "<procRoot>"; none: not tested.
    std::function<std::optional<std::int32_t>(const RunningProcess&)> tracerOf;
    // The crash handler program of a browser process's installation (see above); none when it
    // has none the daemon trusts. Default: crashHandlerBeside on the browser's program.
    std::function<std::optional<FileIdentity>(const RunningProcess&)> crashHandlerOf;

    // The browser programs at the standard install locations.
    static const std::vector<std::string>& standardBrowserPrograms();
    // Resolves the settings now: every path whose file is root-owned and writable by neither
    // group nor others gives its identity.
    static BrowserTrust resolve(const BrowserTrustSettings& settings,
                                const std::string& procRoot = "/proc");
    // True when `path` (links followed) is a regular file owned by root that neither group nor
    // others may write.
    static std::optional<FileIdentity> trustedFileIdentity(const std::string& path);

    bool isBrowser(const RunningProcess& process) const;
    // True when the row of `process` says nothing of it yet, so it is judged by a later read: its
    // command line is unsettled (an exec), or it is a process of a trusted browser program whose
    // title no second read has confirmed (Chromium's processes retitle themselves as they start,
    // and whether one is spared depends on its title). A process of any other program is judged
    // as read.
    bool isUnsettled(const RunningProcess& process) const;
    bool isController(const RunningProcess& process) const;
    // True when `tracer` (its row, or none when the listing has none) is `browser`'s own crash
    // handler as above.
    bool isOwnCrashHandler(const RunningProcess& browser, const RunningProcess* tracer) const;
};

// The crash handler that Chromium installs beside `browserProgram` ("chrome_crashpad_handler" in
// its folder): its identity when that file is a trusted file (BrowserTrust::trustedFileIdentity)
// in a folder owned by root that neither group nor others may write; none otherwise.
std::optional<FileIdentity> crashHandlerBeside(const std::string& browserProgram);

// True when no debugger is attached to process `pid` ("TracerPid" of "<procRoot>/<pid>/status")
// and every file it maps executable ("<procRoot>/<pid>/maps") is a regular file of root's that
// neither group nor others may write. A mapped file is taken through "map_files", which names
// the very file mapped; where that cannot be read, through its path, which must still name a
// file (not one removed since). False when any of it cannot be read.
bool runsOnlyTrustedCode(const std::string& procRoot, std::int32_t pid);
// The pid of the debugger attached to process `pid` ("TracerPid" of "<procRoot>/<pid>/status"):
// 0 for none; none when it cannot be read.
std::optional<std::int32_t> tracerProcessID(const std::string& procRoot, std::int32_t pid);
// True when a debugger is attached to process `pid`, or when that cannot be read.
bool isTraced(const std::string& procRoot, std::int32_t pid);

// True when the process carries every one of `needles` as a whole argument.
using ArgumentsCheck =
    std::function<bool(const RunningProcess& process, const std::vector<std::string>& needles)>;

// The default check: reads "<procRoot>/<pid>/cmdline" in bounded chunks, comparing while it
// reads (texts compared by canonical equivalence).
ArgumentsCheck procArgumentsCheck(std::string procRoot = "/proc");
// For rows without /proc: the command split at spaces.
bool commandCarriesArguments(const RunningProcess& process,
                             const std::vector<std::string>& needles);

// The pids spared in `processes` under the rule above, for each needle list in `needleLists`
// (lists without a non-empty needle are ignored).
std::unordered_set<std::int32_t> controlledBrowserProcessIDs(
    const std::vector<RunningProcess>& processes,
    const std::vector<std::vector<std::string>>& needleLists, const BrowserTrust& trust,
    std::uint32_t firstOrdinaryUserID, const ArgumentsCheck& carriesArguments);

}  // namespace quillaro::helper
