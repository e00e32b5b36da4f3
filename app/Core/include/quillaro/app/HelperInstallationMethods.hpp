#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillaro/app/HelperInstallation.hpp"
#include "quillaro/app/QuillaroNativeMethods.hpp"

namespace quillaro::app {

class QuillaroNative;

// Makes the installation component for one call of the native module; called on the module's
// method queue. The component may hold collaborators of its own (the returned pointer owns them).
using HelperInstallationMaker =
    std::function<std::shared_ptr<HelperInstallation>(QuillaroNative& native)>;

// The installation component of this machine for `native`: its paths, tool runner and command
// channel, the working folder of the process, the local install command, the local service
// manager (systemd where it runs, else the helper's detached `watch` process), the local
// launch-daemon query and the local administrator prompt (root: directly; else pkexec).
std::shared_ptr<HelperInstallation> makeLocalHelperInstallation(QuillaroNative& native);

// The exported methods `getPermissionState` (18; resolves the state with "Helper status
// loaded.", never rejects) and `installHelper` (19; resolves the fresh state, or rejects
// "helper_install_failed" with the administrator command's output), bound to `maker`. The module
// registers them with `makeLocalHelperInstallation`; tests pass their own maker.
std::vector<QuillaroNativeMethodDefinition> helperInstallationMethodDefinitions(
    HelperInstallationMaker maker);

// The gate of the session operations, `helperReadyForLockedSessionWithMessage:`, for `native`
// (through `makeLocalHelperInstallation`). Runs on the module's method queue; blocking.
bool helperReadyForLockedSessionWithMessage(QuillaroNative& native, std::string* message);

}  // namespace quillaro::app
