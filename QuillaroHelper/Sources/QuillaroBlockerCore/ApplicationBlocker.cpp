#include "QuillaroBlockerCore/ApplicationBlocker.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "QuillaroBlockerCore/PidfdProcessSignaller.hpp"
#include "QuillaroBlockerCore/ProcessListing.hpp"
#include "QuillaroBlockerCore/ToolProcessSignaller.hpp"
#include "QuillaroBlockerCore/UnicodeText.hpp"
#include "quillaro/support/Uuid.hpp"

namespace quillaro::helper {
namespace {

// After the terminate signal a process has this many steps of `killWatchStep` to end before the
// kill signal, and no longer than `killWatchTime` (where listings are slow, the steps take longer
// than their pauses). One call takes in newly claimed processes, and waits for unsettled rows,
// for `settleWatchSteps` and no longer than `settleWatchTime` (past the second within which the
// listing settles every row); each process it signalled is killed a quarter second later at the
// latest.
constexpr std::chrono::milliseconds killWatchStep{10};
constexpr int killWatchStepsBeforeKill = 25;
constexpr std::chrono::milliseconds killWatchTime = killWatchStep * killWatchStepsBeforeKill;
constexpr int settleWatchSteps = 100;
constexpr std::chrono::milliseconds settleWatchTime{1100};
constexpr int maximumKillWatchSteps = settleWatchSteps + killWatchStepsBeforeKill;
// init: never signalled, whatever its command line says.
constexpr std::int32_t initProcessID = 1;

std::vector<RunningProcess> systemRunningProcesses() {
    support::SystemToolRunner runner;
    return listRunningProcesses(runner);
}

void sleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool hasNonEmptyPath(const HelperApp& app) { return !app.path.empty(); }

// Texts are compared in their canonical form, so that a path or a marker written with
// precomposed characters matches a command line that spells them decomposed, and the reverse.
std::vector<std::string> canonicalForms(const std::vector<std::string>& texts) {
    std::vector<std::string> forms;
    forms.reserve(texts.size());
    for (const auto& text : texts) forms.push_back(unicode::canonicalForm(text));
    return forms;
}

// The three ways a command line runs the application at `path` (both in canonical form).
bool commandRunsApplication(std::string_view command, const std::string& path) {
    if (command == path) return true;
    if (command.size() > path.size() && command.substr(0, path.size()) == path &&
        command[path.size()] == '/') {
        return true;
    }
    return command.find(path + "/Contents/MacOS/") != std::string_view::npos;
}

// True when `command` contains every non-empty string and there is one (all in canonical form).
bool containsEveryString(std::string_view command, const std::vector<std::string>& strings) {
    bool sawNonEmpty = false;
    for (const auto& text : strings) {
        if (text.empty()) continue;
        sawNonEmpty = true;
        if (command.find(text) == std::string_view::npos) return false;
    }
    return sawNonEmpty;
}

}  // namespace

bool AllowedProcessMatcher::isActive() const {
    return std::any_of(requiredCommandSubstrings.begin(), requiredCommandSubstrings.end(),
                       [](const std::string& text) { return !text.empty(); });
}

bool AllowedProcessMatcher::matches(std::string_view command) const {
    return containsEveryString(unicode::canonicalForm(command),
                               canonicalForms(requiredCommandSubstrings));
}

ApplicationBlocker::ApplicationBlocker(
    HelperPaths paths, RunningProcessesProvider runningProcessesProvider,
    std::shared_ptr<support::ToolRunner> signalRunner, Sleeper sleeper, pid_t ownProcessId,
    std::uint32_t firstOrdinaryUserID, std::shared_ptr<ProcessSignaller> signaller,
    BrowserTrustSettings browserTrust, ArgumentsCheck carriesArguments, Clock clock)
    : paths_(std::move(paths)),
      runningProcessesProvider_(runningProcessesProvider
                                    ? std::move(runningProcessesProvider)
                                    : RunningProcessesProvider(&systemRunningProcesses)),
      signaller_(signaller ? std::move(signaller)
                 : signalRunner
                     ? std::shared_ptr<ProcessSignaller>(
                           std::make_shared<ToolProcessSignaller>(std::move(signalRunner)))
                     : std::make_shared<PidfdProcessSignaller>()),
      sleeper_(sleeper ? std::move(sleeper) : Sleeper(&sleepFor)),
      ownProcessId_(ownProcessId),
      firstOrdinaryUserID_(firstOrdinaryUserID),
      browserTrust_(std::move(browserTrust)),
      carriesArguments_(carriesArguments ? std::move(carriesArguments) : procArgumentsCheck()),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {}

bool ApplicationBlocker::maySignal(const RunningProcess& process, std::int32_t ownProcessID,
                                   std::uint32_t firstOrdinaryUserID,
                                   std::optional<std::uint32_t> onlyUserID) {
    if (process.pid == ownProcessID || process.pid == initProcessID) return false;
    if (!process.realUserID || *process.realUserID < firstOrdinaryUserID) return false;
    return !onlyUserID || *process.realUserID == *onlyUserID;
}

std::vector<MatchedApplicationProcess> ApplicationBlocker::matchingProcesses(
    const std::vector<HelperApp>& apps, const std::vector<RunningProcess>& processes,
    const std::vector<AllowedProcessMatcher>& allowedProcessMatchers) {
    std::vector<ApplicationProgram> programs;
    programs.reserve(apps.size());
    for (const auto& app : apps) programs.push_back(ApplicationProgram::literal(app.path));
    return matchingProcesses(apps, programs, processes, allowedProcessMatchers);
}

std::vector<ApplicationProgram> ApplicationBlocker::resolvePrograms(
    const std::vector<HelperApp>& apps) {
    std::vector<ApplicationProgram> programs;
    programs.reserve(apps.size());
    for (const auto& app : apps) {
        programs.push_back(hasNonEmptyPath(app) ? ApplicationProgram::resolve(app.path)
                                                : ApplicationProgram{});
    }
    return programs;
}

std::vector<MatchedApplicationProcess> ApplicationBlocker::matchingProcesses(
    const std::vector<HelperApp>& apps, const std::vector<ApplicationProgram>& programs,
    const std::vector<RunningProcess>& processes,
    const std::vector<AllowedProcessMatcher>& allowedProcessMatchers,
    const ControlledBrowserCheck* controlledBrowser) {
    std::vector<MatchedApplicationProcess> matches;
    if (std::none_of(apps.begin(), apps.end(), hasNonEmptyPath)) return matches;

    std::vector<std::string> paths;
    paths.reserve(apps.size());
    for (const auto& app : apps) paths.push_back(unicode::canonicalForm(app.path));

    std::unordered_set<std::int32_t> exempt;
    if (controlledBrowser) {
        std::vector<std::vector<std::string>> needleLists;
        for (const auto& matcher : allowedProcessMatchers) {
            needleLists.push_back(matcher.requiredCommandSubstrings);
        }
        exempt = controlledBrowserProcessIDs(processes, needleLists, controlledBrowser->trust,
                                             controlledBrowser->firstOrdinaryUserID,
                                             controlledBrowser->carriesArguments
                                                 ? controlledBrowser->carriesArguments
                                                 : ArgumentsCheck(&commandCarriesArguments));
    }
    for (std::size_t index = 0; index < processes.size(); ++index) {
        const RunningProcess& process = processes[index];
        // A row that says nothing yet is judged by a later listing.
        const bool unsettled = controlledBrowser ? controlledBrowser->trust.isUnsettled(process)
                                                 : process.commandLineUnsettled;
        if (process.pid < 1 || unsettled || exempt.count(process.pid) != 0) {
            continue;
        }
        // One process's canonical texts at a time: a pass holds no copy of the whole table.
        const std::string command = unicode::canonicalForm(process.command);
        const std::string executable = unicode::canonicalForm(process.executable);
        for (std::size_t appIndex = 0; appIndex < apps.size(); ++appIndex) {
            if (!hasNonEmptyPath(apps[appIndex])) continue;
            if (commandRunsApplication(command, paths[appIndex]) ||
                (appIndex < programs.size() && programs[appIndex].runs(process, executable))) {
                matches.emplace_back(apps[appIndex], process);
                break;
            }
        }
    }
    std::stable_sort(matches.begin(), matches.end(), [](const auto& left, const auto& right) {
        return left.process.pid < right.process.pid;
    });
    return matches;
}

std::vector<std::int32_t> ApplicationBlocker::matchingProcessIDs(
    const std::vector<HelperApp>& apps, const std::vector<RunningProcess>& processes,
    const std::vector<AllowedProcessMatcher>& allowedProcessMatchers) {
    std::set<std::int32_t> pids;
    for (const auto& match : matchingProcesses(apps, processes, allowedProcessMatchers)) {
        pids.insert(match.process.pid);
    }
    return {pids.begin(), pids.end()};
}

std::vector<HelperBlockedAppEvent> ApplicationBlocker::blockedApplicationEvents(
    const std::vector<MatchedApplicationProcess>& matches, const std::string& sessionID,
    Instant occurredAt) {
    std::vector<HelperBlockedAppEvent> events;
    std::set<std::string> seen;
    for (const auto& match : matches) {
        const std::string key = unicode::canonicalForm(match.app.bundleIdentifier) + "|" +
                                unicode::canonicalForm(match.app.path);
        if (!seen.insert(key).second) continue;
        events.push_back(HelperBlockedAppEvent{support::makeLowercaseUuid(), sessionID,
                                               match.app.bundleIdentifier, match.app.name,
                                               match.app.path, occurredAt});
    }
    return events;
}

std::vector<HelperBlockedAppEvent> ApplicationBlocker::terminate(
    const std::vector<HelperApp>& apps, const std::string& sessionID,
    const std::vector<AllowedProcessMatcher>& allowedProcessMatchers,
    std::optional<std::uint32_t> ownerUserID) const {
    const std::int32_t ownPID = ownProcessId_ != 0 ? ownProcessId_ : ::getpid();
    const std::vector<ApplicationProgram> programs = resolvePrograms(apps);
    ControlledBrowserCheck controlledBrowser;
    if (std::any_of(allowedProcessMatchers.begin(), allowedProcessMatchers.end(),
                    [](const AllowedProcessMatcher& matcher) { return matcher.isActive(); })) {
        controlledBrowser.trust = BrowserTrust::resolve(browserTrust_);
    }
    controlledBrowser.carriesArguments = carriesArguments_;
    controlledBrowser.firstOrdinaryUserID = firstOrdinaryUserID_;
    // One fresh snapshot: the processes that may be stopped, and the rows that may be stopped but
    // say nothing yet (unsettled), which a later snapshot judges.
    struct Look {
        std::vector<MatchedApplicationProcess> claimed;
        std::set<std::int32_t> unsettled;
        // Every row's start time, by pid (the first row of a pid stands for it).
        std::unordered_map<std::int32_t, std::uint64_t> listed;
    };
    auto look = [&] {
        Look result;
        const std::vector<RunningProcess> processes = runningProcessesProvider_();
        result.claimed = matchingProcesses(apps, programs, processes, allowedProcessMatchers,
                                           &controlledBrowser);
        std::erase_if(result.claimed, [&](const auto& match) {
            return !maySignal(match.process, ownPID, firstOrdinaryUserID_, ownerUserID);
        });
        for (const auto& process : processes) {
            result.listed.emplace(process.pid, process.startTime);
            if (controlledBrowser.trust.isUnsettled(process) &&
                maySignal(process, ownPID, firstOrdinaryUserID_, ownerUserID)) {
                result.unsettled.insert(process.pid);
            }
        }
        return result;
    };
    const Instant occurredAt =
        std::chrono::time_point_cast<Instant::duration>(std::chrono::system_clock::now());
    Look seen = look();
    std::vector<MatchedApplicationProcess> reported = seen.claimed;
    if (paths_.dryRun() || (reported.empty() && seen.unsettled.empty())) {
        return blockedApplicationEvents(reported, sessionID, occurredAt);
    }

    // Every process signalled so far, by pid (the first row of a pid stands for it), with the
    // steps it has had since its terminate signal; and the pids already given the kill signal.
    using TimePoint = std::chrono::steady_clock::time_point;
    const TimePoint watchStart = clock_();
    struct Signalled {
        RunningProcess process;
        TimePoint signalledAt;
        int steps = 0;
    };
    std::map<std::int32_t, Signalled> watched;
    std::set<std::int32_t> killed;
    // The processes the signaller said have ended (pid and start time): a listing that still
    // shows one of them does not make it a newcomer.
    std::set<std::pair<std::int32_t, std::uint64_t>> ended;
    // Signals the processes of `found` not signalled yet; those started since the first listing
    // are reported too.
    auto signalNewcomers = [&](const std::vector<MatchedApplicationProcess>& found, bool report) {
        for (const auto& match : found) {
            const std::int32_t pid = match.process.pid;
            if (watched.contains(pid) || killed.contains(pid) ||
                ended.contains({pid, match.process.startTime})) {
                continue;
            }
            signaller_->signal(match.process, SIGTERM);
            watched.emplace(pid, Signalled{match.process, clock_()});
            if (report) reported.push_back(match);
        }
    };
    signalNewcomers(reported, false);
    // True when the watched process has ended, or a settled row of it shows that it is claimed no
    // more (it runs another program now, or it is spared). A row that is missing or unsettled
    // says neither: the process stays watched and its kill follows on time. Where the signaller
    // cannot tell an end, a missing row (or another process under its pid) counts as one.
    auto leavesWatch = [&](const Signalled& signalled, const std::set<std::int32_t>& claimed) {
        const RunningProcess& process = signalled.process;
        const std::optional<bool> hasEnded = signaller_->hasEnded(process);
        if (hasEnded && *hasEnded) {
            ended.emplace(process.pid, process.startTime);
            return true;
        }
        const auto row = seen.listed.find(process.pid);
        const bool listed = row != seen.listed.end() &&
                            (process.startTime == 0 || row->second == process.startTime);
        if (!hasEnded && !listed) return true;
        return listed && !seen.unsettled.contains(process.pid) && !claimed.contains(process.pid);
    };

    // Watched in short steps rather than one long pause, so that the pass ends as soon as the
    // signalled processes are gone and a blocked program started meanwhile is stopped at once,
    // not a pass later. Rows that say nothing yet are read again at each step until they settle
    // (the listing settles every row within a second) and are judged then.
    const auto settling = [&](int step) {
        return step <= settleWatchSteps && clock_() - watchStart < settleWatchTime;
    };
    for (int step = 1; !watched.empty() || (!seen.unsettled.empty() && settling(step)); ++step) {
        sleeper_(killWatchStep);
        seen = look();
        std::set<std::int32_t> claimed;
        for (const auto& match : seen.claimed) claimed.insert(match.process.pid);
        const auto now = clock_();
        const bool lastStep =
            step >= maximumKillWatchSteps || now - watchStart >= settleWatchTime + killWatchTime;
        for (auto it = watched.begin(); it != watched.end();) {
            if (leavesWatch(it->second, claimed)) {
                it = watched.erase(it);
                continue;
            }
            if (++it->second.steps >= killWatchStepsBeforeKill ||
                now - it->second.signalledAt >= killWatchTime || lastStep) {
                // Still the row of the first listing: a process given the pid meanwhile is not
                // this one.
                signaller_->signal(it->second.process, SIGKILL);
                killed.insert(it->first);
                it = watched.erase(it);
                continue;
            }
            ++it;
        }
        if (settling(step)) signalNewcomers(seen.claimed, true);
        // Signalled ones are judged already.
        std::erase_if(seen.unsettled, [&](std::int32_t pid) {
            return watched.contains(pid) || killed.contains(pid);
        });
    }
    return blockedApplicationEvents(reported, sessionID, occurredAt);
}

}  // namespace quillaro::helper
