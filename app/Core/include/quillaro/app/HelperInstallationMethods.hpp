#pragma once

#include <string>

#include "quillaro/app/HelperInstallation.hpp"

namespace quillaro::app {

class QuillaroNative;

// The exported methods `getPermissionState` (18; resolves the state with "Helper status
// loaded.", never rejects) and `installHelper` (19; resolves the fresh state, or rejects
// "helper_install_failed" with the administrator command's output) register themselves with the
// module from this component's source file. Each call builds its installation component with
// `helperInstallationFor`.

// The installation component over `native`'s services: its paths, tool runner, command channel,
// launch-daemon query and administrator prompt; from its installation environment the working
// folder, the command form and the service manager; from its controller trust the program the
// daemon is to name as its controller, when the helper trusts this program (the other local
// service settings and the readiness wait keep their defaults). Builds no collaborator of its
// own: the component holds
// references to `native`'s services and must not outlive `native`. Used on the module's method
// queue.
HelperInstallation helperInstallationFor(QuillaroNative& native);

// The gate of the session operations, `helperReadyForLockedSessionWithMessage:`, for `native`
// (through `helperInstallationFor`). Runs on the module's method queue; blocking.
bool helperReadyForLockedSessionWithMessage(QuillaroNative& native, std::string* message);

}  // namespace quillaro::app
