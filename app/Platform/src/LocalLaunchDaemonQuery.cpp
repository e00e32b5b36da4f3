/*
 * Tells whether a service runs: under systemd, by the exit status of systemctl is-active --quiet
 * on the label plus the unit suffix; otherwise by looking for a process whose command line is the
 * helper executable followed by "watch".
 */
#include "quillaro/platform/LocalLaunchDaemonQuery.hpp"

#include <unistd.h>

#include <utility>

#include "quillaro/platform/ProcessCommandLineFinder.hpp"

namespace quillaro::platform {

LocalLaunchDaemonQuery::LocalLaunchDaemonQuery(support::ToolRunner& runner, ServiceManagerKind kind,
                                               std::string helperExecutablePath,
                                               std::filesystem::path processRoot)
    : runner_(runner),
      kind_(kind),
      helperExecutablePath_(std::move(helperExecutablePath)),
      processRoot_(std::move(processRoot)) {}

int LocalLaunchDaemonQuery::serviceStatus(const std::string& label) {
    if (kind_ == ServiceManagerKind::systemd) {
        // /bin/systemctl is used without checking whenever /usr/bin/systemctl is not executable.
        const char* systemctl =
            ::access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
        auto result = runner_.run(
            systemctl, {"is-active", "--quiet", label + std::string(kSystemdUnitSuffix)});
        // -1 when systemctl could not be launched.
        return result.launched ? result.exitStatus : -1;
    }
    auto daemons = findProcessesWithCommandLine({helperExecutablePath_, "watch"}, processRoot_);
    // Any matching process counts as running and gives 0.
    return daemons.empty() ? kNotRunningStatus : 0;
}

}  // namespace quillaro::platform
