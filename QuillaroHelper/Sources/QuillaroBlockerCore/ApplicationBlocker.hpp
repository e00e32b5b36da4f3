#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillaroBlockerCore/ApplicationProgram.hpp"
#include "QuillaroBlockerCore/ControlledBrowserExemption.hpp"
#include "QuillaroBlockerCore/HelperPaths.hpp"
#include "QuillaroBlockerCore/Models.hpp"
#include "QuillaroBlockerCore/ProcessSignaller.hpp"
#include "QuillaroBlockerCore/RunningProcess.hpp"
#include "quillaro/support/ToolRunner.hpp"

namespace quillaro::helper {

// A running process attributed to one application target.
struct MatchedApplicationProcess {
    HelperApp app;
    RunningProcess process;

    MatchedApplicationProcess(HelperApp app, RunningProcess process)
        : app(std::move(app)), process(std::move(process)) {}
    friend bool operator==(const MatchedApplicationProcess&,
                           const MatchedApplicationProcess&) = default;
};

// One exemption rule: the strings the controlled browser carries as arguments. Only the real
// controlled browser carrying them is spared (ControlledBrowserExemption); matches() is the plain
// substring test of a command line.
struct AllowedProcessMatcher {
    std::vector<std::string> requiredCommandSubstrings;

    explicit AllowedProcessMatcher(std::vector<std::string> requiredCommandSubstrings)
        : requiredCommandSubstrings(std::move(requiredCommandSubstrings)) {}

    // True when at least one string is non-empty (a matcher of only empty strings spares nothing).
    bool isActive() const;
    // True when the matcher is active and `command` contains every non-empty string.
    bool matches(std::string_view command) const;

    friend bool operator==(const AllowedProcessMatcher&, const AllowedProcessMatcher&) = default;
};

// A snapshot of the process table; may throw (HelperCommandError::commandFailed, or a launch
// error). Must be callable from any thread.
using RunningProcessesProvider = std::function<std::vector<RunningProcess>()>;

// The real user id of the first ordinary account on Linux (macOS numbers them from 501); ids
// below it belong to root and the system accounts.
inline constexpr std::uint32_t defaultFirstOrdinaryUserID = 1000;

// What the exemption of the controlled browser needs besides its strings: the trusted programs
// and how a process's arguments are read.
struct ControlledBrowserCheck {
    BrowserTrust trust;
    ArgumentsCheck carriesArguments;
    std::uint32_t firstOrdinaryUserID = defaultFirstOrdinaryUserID;
};

// Stops the running processes of blocked applications.
//
// A process belongs to an application with the path P when its command line is P, begins with
// P followed by "/", or contains P followed by "/Contents/MacOS/" (an application bundle), or
// when its executable is the program P names, links resolved, or lies below the folder P names
// (see ApplicationProgram): so a program's helper processes and a program started under
// another name are recognised too, and another program in the same shared folder is not.
//
// A row that says nothing yet (BrowserTrust::isUnsettled: a process in an exec, or one of the
// trusted browser program caught before its title was confirmed) is neither claimed nor spared;
// terminate() reads it again until it settles, and judges it then.
//
// Paths, command lines and exemption strings are compared case-sensitively and by canonical
// equivalence (precomposed and decomposed spellings of a character count as the same).
//
// Holds no state between calls: every terminate() works on fresh snapshots. Runs on the calling
// thread (the daemon's enforcement thread) and blocks it until the processes it signalled are
// gone: at most a quarter second after their terminate signal, then they are killed. Signals go
// through the process signaller, which hits only the process of the listed row (never a later
// process given the same pid). Only processes of ordinary users are signalled and reported: a
// process whose real user id is unknown or below `firstOrdinaryUserID` (root, the system accounts)
// is spared whatever its command line, and so are process 1 and the helper's own process, so that a
// session naming a system folder as an application cannot stop the system's own processes.
class ApplicationBlocker {
  public:
    using Sleeper = std::function<void(std::chrono::milliseconds)>;
    // The time the watch goes by (tests pass one that the sleeper advances).
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `runningProcessesProvider` defaults to the "/bin/ps" listing; `sleeper` defaults to
    // sleeping the calling thread; `ownProcessId` 0 means this process's id, read at each call.
    // Signals go to `signaller`; without one, to "/bin/kill" through `signalRunner` when that is
    // given, else to the system call through a process descriptor (PidfdProcessSignaller).
    // `clock` defaults to the steady clock.
    explicit ApplicationBlocker(HelperPaths paths,
                                RunningProcessesProvider runningProcessesProvider = {},
                                std::shared_ptr<support::ToolRunner> signalRunner = nullptr,
                                Sleeper sleeper = {}, pid_t ownProcessId = 0,
                                std::uint32_t firstOrdinaryUserID = defaultFirstOrdinaryUserID,
                                std::shared_ptr<ProcessSignaller> signaller = nullptr,
                                BrowserTrustSettings browserTrust = {},
                                ArgumentsCheck carriesArguments = {}, Clock clock = {});

    // True when termination may signal `process`: an ordinary user's process (real user id
    // known and at least `firstOrdinaryUserID`) that is neither process 1 nor `ownProcessID`.
    // With `onlyUserID`, the process's real user id must be that one too.
    static bool maySignal(const RunningProcess& process, std::int32_t ownProcessID,
                          std::uint32_t firstOrdinaryUserID,
                          std::optional<std::uint32_t> onlyUserID = std::nullopt);

    // Stops every running process of `apps` (minus the exempt ones) with TERM, and with KILL
    // those that have not ended a quarter second later. A fresh snapshot is taken every 10 ms
    // through the sleeper: a signalled process leaves the watch once the signaller says it has
    // ended, or a settled row shows that it is claimed no more (a missing or unsettled row keeps
    // it watched, and its kill follows on time); one of `apps` that started meanwhile is signalled
    // at once; a row that says nothing yet is read again until it settles (at most a second) and
    // judged then. So the call lasts until every signalled process is gone, and at most a second
    // and a quarter. Returns one event per stopped application (all dated at the call's start).
    // In dry run only the first snapshot is judged: nothing is signalled and nothing watched.
    // What each path names is read from the file system once per call. Throws only what the
    // process provider throws.
    // With `ownerUserID` (the session's owner) only that user's processes are stopped and
    // reported; the rules for root, system accounts, process 1 and this process still hold.
    std::vector<HelperBlockedAppEvent> terminate(
        const std::vector<HelperApp>& apps, const std::string& sessionID,
        const std::vector<AllowedProcessMatcher>& allowedProcessMatchers,
        std::optional<std::uint32_t> ownerUserID = std::nullopt) const;

    // The processes claimed by `apps`, at most one application per process, ordered by pid.
    // Each path is taken as it is: a program file, not a folder (see the overload below).
    // Without a ControlledBrowserCheck no process is spared by the matchers.
    static std::vector<MatchedApplicationProcess> matchingProcesses(
        const std::vector<HelperApp>& apps, const std::vector<RunningProcess>& processes,
        const std::vector<AllowedProcessMatcher>& allowedProcessMatchers);

    // The same, with what the path of each entry of `apps` names (`programs`, index for index;
    // missing entries name nothing): a process whose executable is that program, or lies below
    // that folder, is claimed too.
    static std::vector<MatchedApplicationProcess> matchingProcesses(
        const std::vector<HelperApp>& apps, const std::vector<ApplicationProgram>& programs,
        const std::vector<RunningProcess>& processes,
        const std::vector<AllowedProcessMatcher>& allowedProcessMatchers,
        const ControlledBrowserCheck* controlledBrowser = nullptr);

    // What the path of each entry of `apps` names on this machine now (ApplicationProgram::
    // resolve), index for index.
    static std::vector<ApplicationProgram> resolvePrograms(const std::vector<HelperApp>& apps);

    // The distinct pids of matchingProcesses(), ascending.
    static std::vector<std::int32_t> matchingProcessIDs(
        const std::vector<HelperApp>& apps, const std::vector<RunningProcess>& processes,
        const std::vector<AllowedProcessMatcher>& allowedProcessMatchers);

    // One event per distinct (bundle identifier, path), in the order of `matches`, each with a
    // fresh lower-case UUID.
    static std::vector<HelperBlockedAppEvent> blockedApplicationEvents(
        const std::vector<MatchedApplicationProcess>& matches, const std::string& sessionID,
        Instant occurredAt);

    const HelperPaths& paths() const { return paths_; }

  private:
    HelperPaths paths_;
    RunningProcessesProvider runningProcessesProvider_;
    std::shared_ptr<ProcessSignaller> signaller_;
    Sleeper sleeper_;
    pid_t ownProcessId_;
    std::uint32_t firstOrdinaryUserID_;
    BrowserTrustSettings browserTrust_;
    ArgumentsCheck carriesArguments_;
    Clock clock_;
};

}  // namespace quillaro::helper
