#pragma once

#include <string>

#include "quillaro/app/UpdateAvailability.hpp"

namespace quillaro::app {

class QuillaroNative;

// The native module's update check and update availability. The exported methods
// (checkForUpdates, getUpdateAvailability) register themselves; these are the module's internal
// operations.

// The string under `key` in the application's information list; "" when absent or not a string.
std::string infoPlistString(QuillaroNative& native, const std::string& key);

// The running application's build and version from its information list.
InstalledVersion installedVersion(QuillaroNative& native);

}  // namespace quillaro::app
