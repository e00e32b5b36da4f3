#include "QuillaroBlockerCore/ControlledBrowserExemption.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <unordered_map>

#include "QuillaroBlockerCore/ProcProcessFiles.hpp"
#include "QuillaroBlockerCore/UnicodeText.hpp"

namespace quillaro::helper {
namespace {

constexpr std::string_view controllerFileName = "Quillaro";
constexpr std::string_view crashHandlerFileName = "chrome_crashpad_handler";
// No needle is longer: "--user-data-dir=" and a profile path.
constexpr std::size_t maximumArgumentBytes = PATH_MAX + 64;

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char character) { return static_cast<unsigned char>(character) < 0x80; });
}

std::vector<std::string> activeNeedles(const std::vector<std::string>& needles) {
    std::vector<std::string> active;
    for (const auto& needle : needles) {
        if (!needle.empty()) active.push_back(unicode::canonicalForm(needle));
    }
    return active;
}

// Marks the needles that `argument` is, as whole arguments.
void markNeedles(std::string_view argument, const std::vector<std::string>& needles,
                 std::vector<bool>& found) {
    std::string canonical;
    const bool ascii = isAscii(argument);
    for (std::size_t index = 0; index < needles.size(); ++index) {
        if (found[index]) continue;
        if (argument == needles[index]) {
            found[index] = true;
        } else if (!ascii) {
            if (canonical.empty()) canonical = unicode::canonicalForm(argument);
            if (canonical == needles[index]) found[index] = true;
        }
    }
}

// A helper process of a Chromium browser: its command line (Chromium rewrites a helper's into
// one string) carries the "--type=" switch as a word of its own.
bool isBrowserHelperProcess(const RunningProcess& process) {
    const std::string_view command = process.command;
    for (std::size_t at = command.find("--type="); at != std::string_view::npos;
         at = command.find("--type=", at + 1)) {
        if (at == 0 || command[at - 1] == ' ') return true;
    }
    return false;
}

// Where the fork events recorded where `process` came from: whether it is still a fork of
// `ancestor` that has not started a program of its own (forked from it, with no exec since,
// neither by the process nor by any process between them), so it runs the ancestor's code; none
// without such a record.
std::optional<bool> recordedUnchangedForkOf(const RunningProcess& process,
                                            const RunningProcess& ancestor) {
    if (process.forkAncestors.empty()) return std::nullopt;
    const std::size_t unchanged =
        std::min(process.unchangedForkAncestors, process.forkAncestors.size());
    const auto last = process.forkAncestors.begin() + static_cast<std::ptrdiff_t>(unchanged);
    return std::find(process.forkAncestors.begin(), last, ancestor.pid) != last;
}

// A fork of `ancestor` that has not started a program of its own, so it still runs the
// ancestor's code: the very command line of the ancestor, both read whole, and, where the fork
// events tell where the process came from, forked from the ancestor with no exec since. A program
// started again with the same arguments (an exec of the browser program by something below the
// browser) has the same command line, but not this lineage. Without a record of the fork, only
// the command line can tell, and only for `ancestor` the process's parent (`lineageRequired`
// off).
bool isUnchangedFork(const RunningProcess& process, const RunningProcess& ancestor,
                     bool lineageRequired) {
    if (process.commandTruncated || ancestor.commandTruncated ||
        process.command != ancestor.command) {
        return false;
    }
    const std::optional<bool> recorded = recordedUnchangedForkOf(process, ancestor);
    return recorded ? *recorded : !lineageRequired;
}

// A fork of one of `browsers` that has not started a program of its own and was handed to
// another parent (Chromium starts its crash handler through a fork that forks again and ends):
// an unchanged fork of that browser as the fork events told, started after the browser (so the
// pid is not a reused one), and of the same program.
bool isDetachedForkOfBrowser(const RunningProcess& process,
                             const std::unordered_map<std::int32_t, const RunningProcess*>& byID,
                             const std::unordered_set<std::int32_t>& browsers) {
    for (const std::int32_t ancestor : process.forkAncestors) {
        if (browsers.count(ancestor) == 0) continue;
        const auto browser = byID.find(ancestor);
        if (browser == byID.end()) continue;
        if (browser->second->executableIdentity == process.executableIdentity &&
            process.startTime != 0 && process.startTime >= browser->second->startTime &&
            isUnchangedFork(process, *browser->second, true)) {
            return true;
        }
    }
    return false;
}

}  // namespace

BrowserTrustSettings BrowserTrustSettings::fromEnvironment(
    const std::map<std::string, std::string>& environment) {
    BrowserTrustSettings settings;
    if (auto found = environment.find("QUILLARO_TRUSTED_BROWSERS"); found != environment.end()) {
        std::string_view rest = found->second;
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string_view path = rest.substr(0, colon);
            if (!path.empty() && path.front() == '/') settings.browserPrograms.emplace_back(path);
            rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
        }
    }
    if (auto found = environment.find("QUILLARO_CONTROLLER_PROGRAM");
        found != environment.end() && !found->second.empty() && found->second.front() == '/') {
        settings.controllerProgram = found->second;
    }
    return settings;
}

const std::vector<std::string>& BrowserTrust::standardBrowserPrograms() {
    static const std::vector<std::string> programs = {
        "/usr/lib/chromium/chromium",
        "/usr/lib/chromium-browser/chromium-browser",
        "/usr/lib64/chromium-browser/chromium-browser",
        "/opt/google/chrome/chrome",
        "/opt/google/chrome-beta/chrome",
        "/opt/google/chrome-unstable/chrome",
        "/opt/chromium.org/chromium/chromium",
    };
    return programs;
}

std::optional<FileIdentity> BrowserTrust::trustedFileIdentity(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::nullopt;
    }
    return FileIdentity::of(info);
}

BrowserTrust BrowserTrust::resolve(const BrowserTrustSettings& settings,
                                   const std::string& procRoot) {
    BrowserTrust trust;
    auto add = [](std::vector<FileIdentity>& identities, const std::string& path) {
        const auto identity = trustedFileIdentity(path);
        if (identity &&
            std::find(identities.begin(), identities.end(), *identity) == identities.end()) {
            identities.push_back(*identity);
        }
    };
    for (const auto& path : standardBrowserPrograms()) add(trust.browsers, path);
    for (const auto& path : settings.browserPrograms) add(trust.browsers, path);
    trust.runsOnlyTrustedCode = [procRoot](const RunningProcess& process) {
        return helper::runsOnlyTrustedCode(procRoot, process.pid);
    };
    trust.tracerOf = [procRoot](const RunningProcess& process) {
        return tracerProcessID(procRoot, process.pid);
    };
    trust.crashHandlerOf = [](const RunningProcess& browser) {
        return crashHandlerBeside(browser.executable);
    };
    if (!settings.controllerProgram.empty()) {
        add(trust.controllers, settings.controllerProgram);
        return trust;
    }
    trust.controllerByName = true;
    trust.isNamedController = [procRoot](const RunningProcess& process) {
        const std::string_view executable = process.executable;
        const std::size_t slash = executable.rfind('/');
        if (slash == std::string_view::npos || executable.substr(slash + 1) != controllerFileName) {
            return false;
        }
        const auto identity =
            trustedFileIdentity(procRoot + "/" + std::to_string(process.pid) + "/exe");
        return identity && process.executableIdentity && *identity == *process.executableIdentity;
    };
    return trust;
}

bool BrowserTrust::isBrowser(const RunningProcess& process) const {
    return process.executableIdentity && std::find(browsers.begin(), browsers.end(),
                                                   *process.executableIdentity) != browsers.end();
}

bool BrowserTrust::isUnsettled(const RunningProcess& process) const {
    return process.commandLineUnsettled || (process.commandLineUnconfirmed && isBrowser(process));
}

bool BrowserTrust::isController(const RunningProcess& process) const {
    if (!process.executableIdentity) return false;
    const bool trustedProgram =
        std::find(controllers.begin(), controllers.end(), *process.executableIdentity) !=
            controllers.end() ||
        (controllerByName && isNamedController && isNamedController(process));
    return trustedProgram && (!runsOnlyTrustedCode || runsOnlyTrustedCode(process));
}

bool BrowserTrust::isOwnCrashHandler(const RunningProcess& browser,
                                     const RunningProcess* tracer) const {
    if (!tracer || !crashHandlerOf || !tracer->executableIdentity || !tracer->realUserID ||
        tracer->realUserID != browser.realUserID || tracer->startTime < browser.startTime) {
        return false;
    }
    if (std::find(tracer->forkAncestors.begin(), tracer->forkAncestors.end(), browser.pid) ==
        tracer->forkAncestors.end()) {
        return false;
    }
    const std::optional<FileIdentity> handler = crashHandlerOf(browser);
    return handler && *handler == *tracer->executableIdentity &&
           (!runsOnlyTrustedCode || runsOnlyTrustedCode(*tracer));
}

std::optional<FileIdentity> crashHandlerBeside(const std::string& browserProgram) {
    const std::size_t slash = browserProgram.rfind('/');
    if (browserProgram.empty() || browserProgram.front() != '/' || slash == std::string::npos) {
        return std::nullopt;
    }
    const std::string folder = slash == 0 ? "/" : browserProgram.substr(0, slash);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::nullopt;
    }
    return BrowserTrust::trustedFileIdentity(folder + "/" + std::string(crashHandlerFileName));
}

std::optional<std::int32_t> tracerProcessID(const std::string& procRoot, std::int32_t pid) {
    if (pid < 1) return std::nullopt;
    const int procFd = ::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) return std::nullopt;
    // The number after `label` in the status file of task `task`.
    const auto statusField = [procFd](std::int32_t task,
                                      std::string_view label) -> std::optional<std::int32_t> {
        const std::optional<std::string> status =
            procfs::readBounded(procFd, std::to_string(task) + "/status", 64 * 1024);
        if (!status) return std::nullopt;
        const std::size_t at = status->find("\n" + std::string(label));
        if (at == std::string::npos) return std::nullopt;
        const std::size_t start = status->find_first_not_of(" \t", at + 1 + label.size());
        const std::size_t end = status->find('\n', at + 1);
        if (start == std::string::npos || end == std::string::npos || start >= end) {
            return std::nullopt;
        }
        std::int32_t value = 0;
        const auto result = std::from_chars(status->data() + start, status->data() + end, value);
        if (result.ec != std::errc() || result.ptr != status->data() + end || value < 0) {
            return std::nullopt;
        }
        return value;
    };
    std::optional<std::int32_t> tracer = statusField(pid, "TracerPid:");
    // The tracer is a thread; its process is the one it belongs to.
    if (tracer && *tracer != 0) {
        const std::optional<std::int32_t> process = statusField(*tracer, "Tgid:");
        tracer = process && *process > 0 ? process : std::nullopt;
    }
    ::close(procFd);
    return tracer;
}

bool isTraced(const std::string& procRoot, std::int32_t pid) {
    const std::optional<std::int32_t> tracer = tracerProcessID(procRoot, pid);
    return !tracer || *tracer != 0;
}

bool runsOnlyTrustedCode(const std::string& procRoot, std::int32_t pid) {
    if (isTraced(procRoot, pid)) return false;
    const int procFd = ::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) return false;
    const std::string folder = std::to_string(pid);
    // Far more than the mappings of any program; a longer list is not believed.
    bool truncated = false;
    const std::optional<std::string> maps =
        procfs::readBounded(procFd, folder + "/maps", 16 * 1024 * 1024, &truncated);
    ::close(procFd);
    if (!maps || truncated) return false;

    const std::string processFolder = procRoot + "/" + folder;
    std::vector<std::string_view> checkedPaths;
    std::string_view rest = *maps;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // "start-end perms offset dev inode   path"
        const std::size_t rangeEnd = line.find(' ');
        if (rangeEnd == std::string_view::npos || line.size() < rangeEnd + 5) return false;
        if (line[rangeEnd + 3] != 'x') continue;
        // An executable mapping of no file ("[vdso]", "[vsyscall]") is the kernel's own.
        const std::size_t slash = line.find('/', rangeEnd);
        if (slash == std::string_view::npos) continue;
        const std::string_view path = line.substr(slash);
        if (std::find(checkedPaths.begin(), checkedPaths.end(), path) != checkedPaths.end()) {
            continue;
        }
        const std::string mapFile =
            processFolder + "/map_files/" + std::string(line.substr(0, rangeEnd));
        if (struct stat ignored{}; ::stat(mapFile.c_str(), &ignored) == 0) {
            if (!BrowserTrust::trustedFileIdentity(mapFile)) return false;
        } else if (path.ends_with(" (deleted)") ||
                   !BrowserTrust::trustedFileIdentity(std::string(path))) {
            return false;
        }
        checkedPaths.push_back(path);
    }
    return true;
}

ArgumentsCheck procArgumentsCheck(std::string procRoot) {
    return [procRoot = std::move(procRoot)](const RunningProcess& process,
                                            const std::vector<std::string>& needles) {
        const std::vector<std::string> active = activeNeedles(needles);
        if (active.empty()) return false;
        const int procFd = ::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (procFd < 0) return false;
        std::vector<bool> found(active.size(), false);
        std::size_t missing = active.size();
        procfs::forEachArgument(
            procFd, process.pid, maximumArgumentBytes,
            [&](std::string_view argument, bool truncated) {
                if (truncated) return true;
                markNeedles(argument, active, found);
                missing = static_cast<std::size_t>(std::count(found.begin(), found.end(), false));
                return missing > 0;
            });
        ::close(procFd);
        return missing == 0;
    };
}

bool commandCarriesArguments(const RunningProcess& process,
                             const std::vector<std::string>& needles) {
    const std::vector<std::string> active = activeNeedles(needles);
    if (active.empty()) return false;
    std::vector<bool> found(active.size(), false);
    std::string_view rest = process.command;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        markNeedles(rest.substr(0, space), active, found);
        rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
    }
    return std::all_of(found.begin(), found.end(), [](bool value) { return value; });
}

std::unordered_set<std::int32_t> controlledBrowserProcessIDs(
    const std::vector<RunningProcess>& processes,
    const std::vector<std::vector<std::string>>& needleLists, const BrowserTrust& trust,
    std::uint32_t firstOrdinaryUserID, const ArgumentsCheck& carriesArguments) {
    std::vector<const std::vector<std::string>*> lists;
    for (const auto& needles : needleLists) {
        if (std::any_of(needles.begin(), needles.end(),
                        [](const std::string& needle) { return !needle.empty(); })) {
            lists.push_back(&needles);
        }
    }
    std::unordered_set<std::int32_t> spared;
    if (lists.empty() || trust.browsers.empty()) return spared;

    std::unordered_map<std::int32_t, const RunningProcess*> byID;
    byID.reserve(processes.size());
    for (const auto& process : processes) byID.emplace(process.pid, &process);

    // (a)-(c): the browser processes themselves.
    std::unordered_set<std::int32_t> browserProcesses;
    for (const auto& process : processes) {
        if (process.pid < 1 || !trust.isBrowser(process) || !process.realUserID ||
            *process.realUserID < firstOrdinaryUserID) {
            continue;
        }
        const auto parent = byID.find(process.ppid);
        if (parent == byID.end() || parent->second->realUserID != process.realUserID ||
            !trust.isController(*parent->second)) {
            continue;
        }
        // A browser under a debugger could be made to run anything as the spared browser; only
        // its own crash handler may look at it.
        for (const auto* needles : lists) {
            if (!carriesArguments(process, *needles)) continue;
            const std::optional<std::int32_t> tracer =
                trust.tracerOf ? trust.tracerOf(process) : std::optional<std::int32_t>(0);
            if (tracer && *tracer == 0) {
                browserProcesses.insert(process.pid);
            } else if (tracer) {
                const auto row = byID.find(*tracer);
                if (trust.isOwnCrashHandler(process, row == byID.end() ? nullptr : row->second)) {
                    browserProcesses.insert(process.pid);
                }
            }
            break;
        }
    }
    if (browserProcesses.empty()) return spared;

    // (d): below a browser process, through processes of the same program only, each one of the
    // browser's own helper processes (with a "--type=" switch: zygote, renderer, GPU, utility).
    // A fork that has not started a program yet (Chromium forks, then starts its zygote or its
    // crash handler) still carries its parent's command line and is spared with it, also once it
    // has been handed to another parent, when the fork events tell that it came from the browser.
    // Once it, or a process between it and the browser, has started a program, it is judged as
    // that program, whatever its command line says. A second browser started below the spared
    // one (by code made to run in it) is not spared, and neither is anything below it.
    for (const auto& process : processes) {
        if (!trust.isBrowser(process)) continue;
        const RunningProcess* current = &process;
        std::unordered_set<std::int32_t> visited;
        for (;;) {
            if (current->pid < 1 || !visited.insert(current->pid).second) break;
            if (browserProcesses.count(current->pid) != 0) {
                spared.insert(process.pid);
                break;
            }
            const auto parent = byID.find(current->ppid);
            if (parent == byID.end() ||
                parent->second->executableIdentity != process.executableIdentity) {
                if (isDetachedForkOfBrowser(*current, byID, browserProcesses)) {
                    spared.insert(process.pid);
                }
                break;
            }
            // One of the parent's own processes: a helper process, or a fork of the parent that
            // has not started a program. Where the fork events recorded the fork, they tell that
            // whatever its title says: Chromium's forks retitle themselves as they start (a
            // zygote's renderers), and a title caught halfway, for however long, changes nothing
            // of the code the fork runs. Without a record its command line must be the parent's.
            const std::optional<bool> recordedFork =
                recordedUnchangedForkOf(*current, *parent->second);
            const bool ownProcess =
                isBrowserHelperProcess(*current) ||
                (recordedFork ? *recordedFork : isUnchangedFork(*current, *parent->second, false));
            // A row caught halfway through retitling itself (unsettled) says nothing of what the
            // process is: it does not cut off what is below it, for as long as it stays unsettled.
            if (!ownProcess && !(current->pid != process.pid && trust.isUnsettled(*current))) {
                break;
            }
            current = parent->second;
        }
    }
    return spared;
}

}  // namespace quillaro::helper
