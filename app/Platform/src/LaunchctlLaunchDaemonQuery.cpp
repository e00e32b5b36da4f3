/*
 * Reports a system-domain launchd service as the exit status of launchctl print system/<label>, or
 * -1 when launchctl could not be launched.
 */
#include "quillaro/platform/LaunchctlLaunchDaemonQuery.hpp"

namespace quillaro::platform {

int LaunchctlLaunchDaemonQuery::serviceStatus(const std::string& label) {
    auto result = runner_.run("/bin/launchctl", {"print", "system/" + label});
    return result.launched ? result.exitStatus : -1;
}

}  // namespace quillaro::platform
