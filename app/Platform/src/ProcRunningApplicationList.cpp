/*
 * Lists running applications by walking a /proc-style folder. A process whose executable lies
 * inside a bundle is reported with that bundle's path and its CFBundleIdentifier, read once per
 * bundle per call. Other processes are reported only when one of the configured recognizers
 * accepts them.
 */
#include "quillaro/platform/ProcRunningApplicationList.hpp"

#include <map>
#include <string>
#include <system_error>

#include "quillaro/platform/BundleInfo.hpp"

namespace quillaro::platform {
namespace {

bool isProcessIdentifier(const std::string& name) {
    // More than 10 digits cannot be a pid, and the limit keeps the later stol within range.
    if (name.empty() || name.size() > 10) return false;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

std::optional<RunningApplication> ProcRunningApplicationList::recognize(pid_t pid) const {
    // With no recognizers the process entry is not read at all.
    if (recognizers_.empty()) return std::nullopt;
    const std::optional<ProcessInfo> process = readProcessInfo(pid, processRoot_);
    if (!process) return std::nullopt;
    return recognizeProcess(recognizers_, *process);
}

std::vector<RunningApplication> ProcRunningApplicationList::runningApplications() {
    std::vector<RunningApplication> applications;
    std::map<std::filesystem::path, std::string> identifiers;  // per bundle, for this call
    std::error_code error;
    std::filesystem::directory_iterator entries(processRoot_, error);
    // An unreadable process folder yields an empty list.
    if (error) return applications;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!isProcessIdentifier(name)) continue;
        std::error_code linkError;
        const auto executable = std::filesystem::read_symlink(entry.path() / "exe", linkError);
        // A process whose exe link cannot be read, for example because permission is denied, is
        // left out entirely.
        if (linkError) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        auto bundle = bundlePathOfExecutable(executable);
        if (!bundle) {
            if (auto application = recognize(pid)) applications.push_back(std::move(*application));
            continue;
        }
        // The cache makes many processes of one bundle cost a single Info dictionary read.
        auto known = identifiers.find(*bundle);
        if (known == identifiers.end()) {
            std::string identifier;
            if (auto info = readBundleInfoDictionary(*bundle)) {
                auto value = info->find("CFBundleIdentifier");
                // A missing or non-string CFBundleIdentifier leaves the identifier empty, and the
                // empty value is cached too.
                if (value != info->end() && value->is_string()) identifier = *value;
            }
            known = identifiers.emplace(*bundle, std::move(identifier)).first;
        }
        RunningApplication application;
        application.processIdentifier = pid;
        application.bundleIdentifier = known->second;
        application.bundlePath = *bundle;
        applications.push_back(std::move(application));
    }
    return applications;
}

}  // namespace quillaro::platform
