/*
 * Counts update checks and installs and reports each one as a host event. It never fetches or
 * installs anything itself.
 */
#include "quillaro/platform/Updater.hpp"

namespace quillaro::platform {

void HostUpdaterController::checkForUpdates() {
    ++userInitiatedChecks_;
    events_.report("updateCheck", {{"userInitiated", true}});
}

void HostUpdaterController::checkForUpdatesInBackground() {
    ++backgroundChecks_;
    events_.report("updateCheck", {{"userInitiated", false}});
}

void HostUpdaterController::offerUpdate(const UpdateItem& item) {
    auto install = [this, item] {
        ++installs_;
        events_.report("updateInstalled", {{"version", item.version}});
    };
    // The delegate may postpone the relaunch. It receives the install step to run later, and the
    // update is neither counted nor reported as installed until that step runs.
    if (delegate_ != nullptr && delegate_->updaterShouldPostponeRelaunchForUpdate(item, install)) {
        events_.report("updatePostponed", {{"version", item.version}});
        return;
    }
    install();
}

}  // namespace quillaro::platform
