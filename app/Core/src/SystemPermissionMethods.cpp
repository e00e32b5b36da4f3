/*
 * Registers four promise-based native methods, ordered 20 to 23, that read and request
 * notification permission and report App Management permission or open its settings pane.
 * Permission states are reported as "notDetermined", "authorized" or "denied", and settings panes
 * are opened on the main queue. The helpers outside the anonymous namespace read the bundle
 * identifier, with a fixed fallback, and use the URL opener only when the native object provides
 * one.
 */
#include "quillaro/app/SystemPermissionMethods.hpp"

#include <utility>

#include "quillaro/app/AppManagementPermission.hpp"
#include "quillaro/app/NativeError.hpp"
#include "quillaro/app/QuillaroNative.hpp"
#include "quillaro/app/SettingsPanes.hpp"
#include "quillaro/platform/InformationList.hpp"

namespace quillaro::app {
namespace {

constexpr const char* kDefaultBundleIdentifier = "at.vorn.quillaro";
constexpr const char* kPermissionFailedCode = "notification_permission_failed";
constexpr const char* kPermissionFailedMessage = "Notification permission request failed.";

// Provisional authorization is reported as authorized; denied, and any status the switch does not
// list, fall through to "denied".
std::string stateName(platform::NotificationAuthorization status) {
    switch (status) {
        case platform::NotificationAuthorization::notDetermined:
            return "notDetermined";
        case platform::NotificationAuthorization::authorized:
        case platform::NotificationAuthorization::provisional:
            return "authorized";
        case platform::NotificationAuthorization::denied:
            break;
    }
    return "denied";
}

void getNotificationPermissionState(QuillaroNative& native, const LooseValue&,
                                    platform::Promise promise) {
    promise.resolve(notificationPermissionState(native));
}

void getAppManagementPermissionState(QuillaroNative& native, const LooseValue&,
                                     platform::Promise promise) {
    const platform::AppPaths& paths = native.paths();
    // The client identifiers are built from the bundle identifier and the bundle and executable
    // paths, then looked up in the privacy database under the user's home.
    const auto clients =
        appManagementClientIdentifiers(applicationBundleIdentifier(native),
                                       paths.bundlePath.string(), paths.executablePath.string());
    promise.resolve(appManagementPermissionState(privacyDatabasePath(paths.home), clients));
}

void openAppManagementSettingsMethod(QuillaroNative& native, const LooseValue&,
                                     platform::Promise promise) {
    // The pane opens on the main queue and the promise resolves there with whether any address
    // opened; native is captured by reference, so it must still exist when the block runs.
    native.mainQueue().async(
        [&native, promise] { promise.resolve(openAppManagementSettings(native)); });
}

void requestNotificationPermission(QuillaroNative& native, const LooseValue&,
                                   platform::Promise promise) {
    // The monitor presents the notifications, so it is the centre's delegate before anything is
    // asked.
    native.monitor().becomeUserNotificationCenterDelegate();
    platform::UserNotificationCenter* center = native.userNotifications();
    // A missing notification centre counts as denied and leads to the settings branch; the centre
    // is dereferenced only for notDetermined, which a null centre never produces.
    const auto status = center != nullptr ? center->authorizationStatus()
                                          : platform::NotificationAuthorization::denied;
    if (status == platform::NotificationAuthorization::notDetermined) {
        center->requestAlertAuthorization(
            [promise](platform::NotificationAuthorizationOutcome outcome) {
                if (outcome.error) {
                    // A failure with empty text is reported with the generic message, and the same
                    // code and message go into both the rejection and its native error.
                    const std::string message =
                        outcome.error->empty() ? kPermissionFailedMessage : *outcome.error;
                    promise.reject(kPermissionFailedCode, message,
                                   nativeError(kPermissionFailedCode, message));
                    return;
                }
                promise.resolve(outcome.granted);
            });
        return;
    }
    // Provisional status also resolves true here, because stateName maps it to authorized.
    if (stateName(status) == "authorized") {
        promise.resolve(true);
        return;
    }
    // Denied: the user changes it in System Settings; the application does not ask again.
    native.mainQueue().async([&native, promise] {
        openNotificationSettings(native);
        promise.resolve(false);
    });
}

const char* const kResolveReject =
    "(RCTPromiseResolveBlock)resolve reject:(RCTPromiseRejectBlock)reject";

QuillaroNativeMethodDefinition definition(int order, const char* name,
                                          QuillaroNativeMethodBody body) {
    // The exported signature is the name, a colon and the resolve/reject parameters, e.g.
    // "openAppManagementSettings:(RCTPromiseResolveBlock)resolve reject:…".
    return {order, {"", std::string(name) + ":" + kResolveReject, false}, std::move(body)};
}

const QuillaroNativeMethodRegistrar registerGetNotificationPermissionState{
    definition(20, "getNotificationPermissionState", &getNotificationPermissionState)};
const QuillaroNativeMethodRegistrar registerGetAppManagementPermissionState{
    definition(21, "getAppManagementPermissionState", &getAppManagementPermissionState)};
const QuillaroNativeMethodRegistrar registerOpenAppManagementSettings{
    definition(22, "openAppManagementSettings", &openAppManagementSettingsMethod)};
const QuillaroNativeMethodRegistrar registerRequestNotificationPermission{
    definition(23, "requestNotificationPermission", &requestNotificationPermission)};

}  // namespace

std::string applicationBundleIdentifier(QuillaroNative& native) {
    std::string identifier =
        stringOrDefault(valueForKey(native.informationList(), platform::kBundleIdentifierKey), "");
    return identifier.empty() ? kDefaultBundleIdentifier : identifier;
}

void openNotificationSettings(QuillaroNative& native) {
    // Without an opener nothing is attempted, and a failure to open any address is not reported to
    // the caller.
    if (native.urlOpener() == nullptr) return;
    openFirstSettingsAddress(*native.urlOpener(),
                             notificationSettingsAddresses(applicationBundleIdentifier(native)));
}

bool openAppManagementSettings(QuillaroNative& native) {
    if (native.urlOpener() == nullptr) return false;
    return openFirstSettingsAddress(*native.urlOpener(), appManagementSettingsAddresses());
}

std::string notificationPermissionState(QuillaroNative& native) {
    platform::UserNotificationCenter* center = native.userNotifications();
    if (center == nullptr) return "denied";
    return stateName(center->authorizationStatus());
}

}  // namespace quillaro::app
