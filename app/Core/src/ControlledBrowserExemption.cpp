/*
 * Decides whether a process may be spared from blocking because it belongs to a browser that the
 * controller process started itself. Starting at a pid, it walks up the parent chain to a direct
 * child of the controller. That child's executable must match a trusted browser program by file
 * identity, and its arguments must carry every needle. Every process strictly between the starting
 * pid and that child must run the same executable. Trusted identities are collected in a set that
 * only grows, as each lookup resolves the configured program paths again.
 */
#include "quillaro/app/ControlledBrowserExemption.hpp"

#include <algorithm>
#include <utility>

namespace quillaro::app {

ControlledBrowserExemption::ControlledBrowserExemption(
    platform::ProcessSource& processes, std::vector<std::filesystem::path> trustedBrowserPrograms,
    pid_t controllerProcessId)
    : processes_(processes),
      trustedBrowserPrograms_(std::move(trustedBrowserPrograms)),
      controllerProcessId_(controllerProcessId) {}

// Argument 0 (the program) is skipped. A needle ending in '=' matches as a prefix, and any other
// needle must match an argument exactly. For example, "--profile=" matches "--profile=/tmp/p". No
// needles, an empty needle, or fewer than two arguments all give false.
bool ControlledBrowserExemption::carriesNeedles(const std::vector<std::string>& arguments,
                                                const std::vector<std::string>& needles) {
    if (needles.empty() || arguments.size() < 2) return false;
    return std::all_of(needles.begin(), needles.end(), [&arguments](const std::string& needle) {
        if (needle.empty()) return false;
        const bool prefix = needle.back() == '=';
        return std::any_of(arguments.begin() + 1, arguments.end(),
                           [&needle, prefix](const std::string& argument) {
                               return prefix ? argument.starts_with(needle) : argument == needle;
                           });
    });
}

// Every call resolves each trusted path again and adds what it finds. An identity once seen stays
// trusted, and a path that cannot be resolved adds nothing. An unknown identity is never trusted.
bool ControlledBrowserExemption::isTrusted(const std::optional<platform::FileIdentity>& identity) {
    if (!identity) return false;
    for (const auto& program : trustedBrowserPrograms_) {
        if (auto trusted = platform::fileIdentity(program)) trustedIdentities_.insert(*trusted);
    }
    return trustedIdentities_.contains(*identity);
}

bool ControlledBrowserExemption::spares(pid_t pid, const std::vector<std::string>& needles) {
    // Without needles or a known controller (pid 0 or below), nothing is spared.
    if (needles.empty() || controllerProcessId_ <= 0) return false;
    // The programs of the processes between `pid` and the one being looked at.
    std::vector<std::optional<platform::FileIdentity>> between;
    // Records each pid looked at, so a loop in the parent links ends the walk instead of
    // repeating.
    std::set<pid_t> visited;
    bool first = true;
    while (pid > 0 && !visited.contains(pid)) {
        visited.insert(pid);
        const auto process = processes_.process(pid);
        // A process that cannot be looked up ends the walk unspared.
        if (!process) return false;
        // This program's own browser caught in the exec that starts it: its program is in place,
        // its arguments are not yet. It is judged by them at the next look.
        if (first && process->parentPid == controllerProcessId_ &&
            std::all_of(process->arguments.begin(), process->arguments.end(),
                        [](const std::string& argument) { return argument.empty(); }) &&
            isTrusted(process->executableIdentity)) {
            return true;
        }
        if (process->parentPid == controllerProcessId_ &&
            carriesNeedles(process->arguments, needles) && isTrusted(process->executableIdentity)) {
            // Example: for the chain 300 → 200 → 100, where 100 is the controller's browser child,
            // `between` holds only 200's identity. 300, the starting process, is never checked,
            // and 200 must run 100's executable.
            return std::all_of(between.begin(), between.end(), [&process](const auto& identity) {
                return identity && *identity == *process->executableIdentity;
            });
        }
        // An unknown identity pushed here makes the check at the matching ancestor fail.
        if (!first) between.push_back(process->executableIdentity);
        first = false;
        pid = process->parentPid;
    }
    return false;
}

}  // namespace quillaro::app
