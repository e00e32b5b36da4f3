/*
 * Moves planted entries into a private folder, then deletes them gradually. The constructor makes
 * a randomly named folder in the shared folder and checks that it is a directory owned by the
 * effective user. It then opens the folder and makes it the bottom of stack_. take() renames
 * entries into that folder under numeric names. removeSome() walks depth-first through stack_, an
 * open handle per level, and counts each removal against its budget. removeIfEmpty() finally
 * deletes the folder once a full pass finds nothing left.
 */
#include "QuillaroBlockerCore/PlantedTreeQuarantine.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "quillaro/support/Uuid.hpp"

namespace quillaro::helper {
namespace {

constexpr mode_t quarantineMode = 0700;
constexpr std::size_t namesPerListing = 256;

}  // namespace

PlantedTreeQuarantine::PlantedTreeQuarantine(std::unique_ptr<HelperDirectory> shared)
    : sharedFolder_(std::move(shared)) {
    HelperDirectory& sharedFolder = *sharedFolder_;
    // The loop stops at the first name that yields a verified folder; after 8 failures it throws.
    for (int attempt = 0; attempt < 8 && stack_.empty(); ++attempt) {
        name_ = ".quillaro-quarantine-" + support::makeLowercaseUuid();
        if (sharedFolder.entryType(name_) != HelperFileType::none) continue;
        sharedFolder.createDirectory(name_);
        const auto info = sharedFolder.entryInfo(name_);
        // Made by us just now, or by nobody we trust.
        if (!info || info->type != HelperFileType::directory || info->owner != ::geteuid()) {
            continue;
        }
        Level top;
        top.folder = sharedFolder.openDirectory(name_);
        // Permissions are set through the opened handle, not by name.
        top.folder->setPermissions(quarantineMode);
        top.name = name_;
        stack_.push_back(std::move(top));
    }
    if (stack_.empty()) {
        throw std::system_error(
            EEXIST, std::generic_category(),
            "Could not make a quarantine folder in \"" + sharedFolder.path().string() + "\"");
    }
}

bool PlantedTreeQuarantine::removeIfEmpty() {
    if (!empty() || stack_.empty()) return false;
    stack_.clear();
    sharedFolder_->removeEmptyDirectory(name_);
    return true;
}

void PlantedTreeQuarantine::take(HelperDirectory& folder, const std::string& name) {
    // counter_ is pre-incremented and shared with the moves up, so names given in the top folder
    // run "1", "2", … and never repeat.
    folder.moveEntryInto(name, *stack_.front().folder, std::to_string(++counter_));
    ++pending_;
}

std::size_t PlantedTreeQuarantine::removeSome(std::size_t budget) {
    std::size_t removed = 0;
    // Example: a top holding only folder "1" with one file. The file goes (1). "1" then reads
    // empty on two passes and is removed from the top (2). The top then reads empty twice, and
    // pending_ drops to 0. The call returns 2.
    while (removed < budget) {
        Level& level = stack_.back();
        const std::vector<std::string> names =
            level.folder->listSome(*level.cursor, std::min(namesPerListing, budget - removed));
        if (names.empty()) {
            // A folder counts as empty only after a pass that saw no entries at all.
            if (level.sawEntries) {  // read through once with entries: read again from the top
                level.sawEntries = false;
                continue;
            }
            // The quarantine folder itself is never removed here; that is left to removeIfEmpty().
            if (stack_.size() == 1) {
                pending_ = 0;
                break;  // the quarantine is empty
            }
            const std::string emptied = level.name;
            stack_.pop_back();
            stack_.back().folder->removeEmptyDirectory(emptied);
            ++removed;
            continue;
        }
        level.sawEntries = true;
        bool descended = false;
        for (const std::string& name : names) {
            // Checked for each name, so one listing cannot overrun the budget.
            if (removed >= budget) break;
            const HelperFileType type = level.folder->entryType(name);
            // An entry gone since the listing is skipped without counting.
            if (type == HelperFileType::none) continue;
            if (type != HelperFileType::directory) {
                level.folder->removeFile(name);
                ++removed;
                continue;
            }
            if (stack_.size() >= maximumDepth) {
                // Too deep to hold open: moved up to the top, taken apart from there later.
                level.folder->moveEntryInto(name, *stack_.front().folder,
                                            std::to_string(++counter_));
                ++removed;
                continue;
            }
            Level inner;
            inner.folder = level.folder->openDirectory(name);
            inner.name = name;
            stack_.push_back(std::move(inner));
            descended = true;
            // The rest of this listing is dropped; the next round lists the new inner level.
            break;
        }
        (void)descended;
    }
    return removed;
}

}  // namespace quillaro::helper
