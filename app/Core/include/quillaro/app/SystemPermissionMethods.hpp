#pragma once

#include <string>

namespace quillaro::app {

class QuillaroNative;

// The native module's system permissions and settings panes. The exported methods
// (getNotificationPermissionState, getAppManagementPermissionState, openAppManagementSettings,
// requestNotificationPermission) register themselves; these are the module's internal operations.

// The application's bundle identifier ("at.vorn.quillaro" when the information list has none).
std::string applicationBundleIdentifier(QuillaroNative& native);

// Opens the first Notifications-pane address that opens. Main queue only.
void openNotificationSettings(QuillaroNative& native);

// Opens the first App Management-pane address that opens; true when one did. Main queue only.
bool openAppManagementSettings(QuillaroNative& native);

// "authorized" (also for provisional authorisation), "notDetermined" or "denied".
std::string notificationPermissionState(QuillaroNative& native);

}  // namespace quillaro::app
