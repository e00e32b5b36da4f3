/*
 * Recognises running processes as installed desktop applications listed by a
 * DesktopApplicationCatalog. refreshIfDue runs under mutex_ from both public methods and rebuilds
 * the indexes from the catalog: applications sorted by id, program path to application indices,
 * file identity to program, and the programs that are folders. It asks the catalog at most once
 * per check interval. It reloads when the change stamp differs or is empty, or when the refresh
 * interval has passed. recognize tries the exact path, then the executable identity, then the
 * loaded-program identity, then folder containment.
 */
#include "quillaro/platform/DesktopApplicationRecognizer.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace quillaro::platform {
namespace {

// True when `path` lies below the folder `folder` (not the folder itself).
bool liesBelow(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Compares whole path components. Example: /opt/app/bin/x lies below /opt/app; /opt/app itself
    // and /opt/application do not.
    auto folderPart = folder.begin();
    auto pathPart = path.begin();
    for (; folderPart != folder.end(); ++folderPart, ++pathPart) {
        // A folder such as "/opt/app/" ends in an empty component, which is skipped.
        if (folderPart->empty()) continue;  // a trailing separator
        if (pathPart == path.end() || *pathPart != *folderPart) return false;
    }
    return pathPart != path.end();
}

}  // namespace

DesktopApplicationRecognizer::DesktopApplicationRecognizer(
    std::shared_ptr<DesktopApplicationCatalog> catalog, std::chrono::milliseconds checkInterval,
    std::chrono::milliseconds refreshInterval)
    : catalog_(std::move(catalog)),
      checkInterval_(checkInterval),
      refreshInterval_(refreshInterval) {}

// Callers must hold mutex_, since this rewrites the shared indexes.
void DesktopApplicationRecognizer::refreshIfDue() const {
    const Clock::time_point now = Clock::now();
    // Within the check interval after a load, the catalog is not consulted at all.
    if (loaded_ && now - lastCheck_ < checkInterval_) return;
    lastCheck_ = now;
    std::string stamp = catalog_->changeStamp();
    const bool due =
        !loaded_ || stamp.empty() || stamp != stamp_ || now - lastRefresh_ >= refreshInterval_;
    if (!due) return;
    // Without a stamp only time tells: read again once per check interval.
    std::vector<DesktopApplication> applications = catalog_->installedApplications();
    // Sorting by id fixes the index order, and with it which application is named first for a
    // shared program.
    std::sort(applications.begin(), applications.end(),
              [](const auto& left, const auto& right) { return left.id < right.id; });
    std::map<std::filesystem::path, std::vector<std::size_t>> byProgram;
    std::vector<std::filesystem::path> folderPrograms;
    std::map<FileIdentity, std::filesystem::path> byIdentity;
    for (std::size_t index = 0; index < applications.size(); ++index) {
        const std::filesystem::path& program = applications[index].program;
        // Empty or relative programs are not indexed.
        if (program.empty() || !program.is_absolute()) continue;
        auto& indices = byProgram[program];
        indices.push_back(index);
        // The folder test and identity lookup run once per distinct program.
        if (indices.size() != 1) continue;
        std::error_code error;
        // If the folder test fails, the program is tried as a file.
        if (std::filesystem::is_directory(program, error)) {
            folderPrograms.push_back(program);
        } else if (auto identity = fileIdentity(program)) {
            // emplace keeps the program seen first in id order when two paths share an identity.
            byIdentity.emplace(*identity, program);
        }
    }
    // The indexes are replaced together and only after a full rebuild, so they stay consistent
    // with one another.
    applications_ = std::move(applications);
    byProgram_ = std::move(byProgram);
    folderPrograms_ = std::move(folderPrograms);
    byIdentity_ = std::move(byIdentity);
    stamp_ = std::move(stamp);
    lastRefresh_ = now;
    loaded_ = true;
}

std::vector<DesktopApplication> DesktopApplicationRecognizer::applications() const {
    std::lock_guard lock(mutex_);
    refreshIfDue();
    // Returns a copy, so the caller uses it outside the lock.
    return applications_;
}

std::optional<RunningApplication> DesktopApplicationRecognizer::recognize(
    const ProcessInfo& process) const {
    if (process.executablePath.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    refreshIfDue();
    const std::vector<std::size_t>* found = nullptr;
    auto byIdentity = [this](const std::optional<FileIdentity>& identity) {
        const std::vector<std::size_t>* indices = nullptr;
        if (!identity) return indices;
        if (auto match = byIdentity_.find(*identity); match != byIdentity_.end()) {
            // Every byIdentity_ value is a key of byProgram_, so at() finds it.
            indices = &byProgram_.at(match->second);
        }
        return indices;
    };
    if (auto match = byProgram_.find(process.executablePath); match != byProgram_.end()) {
        found = &match->second;
    }
    if (!found) found = byIdentity(process.executableIdentity);
    if (!found) found = byIdentity(process.loadedProgramIdentity);
    if (!found) {
        // Folders are tried in id order of their first application, and the first folder
        // containing the path wins.
        for (const std::filesystem::path& folder : folderPrograms_) {
            if (liesBelow(process.executablePath, folder)) {
                found = &byProgram_.at(folder);
                break;
            }
        }
    }
    if (!found || found->empty()) return std::nullopt;
    const DesktopApplication& first = applications_[found->front()];
    RunningApplication application;
    application.bundleIdentifier = first.id;
    application.localizedName = first.name;
    application.executablePath = process.executablePath;
    // The other applications sharing the program are listed as aliases, in id order.
    for (std::size_t index = 1; index < found->size(); ++index) {
        const DesktopApplication& other = applications_[(*found)[index]];
        application.alsoKnownAs.push_back({other.id, other.name});
    }
    return application;
}

}  // namespace quillaro::platform
