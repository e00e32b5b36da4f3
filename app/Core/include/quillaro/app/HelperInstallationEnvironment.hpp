#pragma once

#include <filesystem>

#include "quillaro/platform/ServiceManager.hpp"

namespace quillaro::app {

// Which administrator command installs the helper: the macOS command from the application's
// resources (launchd), or the install script with every location (this machine).
enum class HelperInstallCommandForm { macOS, local };

// The machine-specific settings of the helper installation, fixed for the life of the program:
// the program's wiring determines them once at start (tests give their own). A plain value,
// copied freely and safe to read from every thread.
struct HelperInstallationEnvironment {
    // The process's working folder: the second start folder of the install script search
    // (empty when it could not be read).
    std::filesystem::path workingDirectory;
    HelperInstallCommandForm commandForm = HelperInstallCommandForm::local;
    // The service manager that keeps the daemon running (the local command's
    // --service-manager); the same kind the launch-daemon query asks.
    platform::ServiceManagerKind serviceManager = platform::ServiceManagerKind::process;
};

}  // namespace quillaro::app
