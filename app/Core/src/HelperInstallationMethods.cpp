/*
 * Exposes helper installation to the bridge. Two registrars pair getPermissionState and
 * installHelper, each taking promise blocks, with handlers that build a HelperInstallation from
 * the native object and then resolve or reject. helperInstallationFor assembles a new installation
 * on each call from the native object's paths, environment, tool runner, helper channel, daemon
 * query and administrator prompt, so no installation state lasts between calls.
 */
#include "quillaro/app/HelperInstallationMethods.hpp"

#include <utility>

#include "quillaro/app/QuillaroNative.hpp"

namespace quillaro::app {
namespace {

// Error code for a failed install; the rejection message is the administrator command's output.
constexpr const char* kInstallFailedCode = "helper_install_failed";

HelperInstallationSettings settingsFor(QuillaroNative& native) {
    const HelperInstallationEnvironment& environment = native.helperInstallationEnvironment();
    HelperInstallationSettings settings;
    settings.paths = native.paths();
    settings.workingDirectory = environment.workingDirectory;
    settings.commandForm = environment.commandForm;
    settings.localService.serviceManager = environment.serviceManager;
    // A program the helper trusts is named to the daemon as its controller, so that a later
    // installation keeps sparing its browser.
    if (const platform::ControllerProgramTrust* trust = native.controllerProgramTrust()) {
        // With no trust object or no trusted program, controllerProgram keeps its default.
        if (auto program = trust->trustedControllerProgram()) {
            settings.localService.controllerProgram = program->string();
        }
    }
    return settings;
}

// Arguments are ignored; the payload reports the current state with the status-loaded message.
void getPermissionState(QuillaroNative& native, const LooseValue&, platform::Promise promise) {
    auto installation = helperInstallationFor(native);
    promise.resolve(
        installation.permissionStatePayloadWithMessage(HelperInstallation::kStatusLoadedMessage));
}

void installHelper(QuillaroNative& native, const LooseValue&, platform::Promise promise) {
    auto installation = helperInstallationFor(native);
    auto outcome = installation.installHelper();
    // A payload is missing only when the administrator command exits non-zero.
    if (outcome.payload) {
        promise.resolve(std::move(*outcome.payload));
    } else {
        promise.reject(kInstallFailedCode, outcome.rejectMessage);
    }
}

const QuillaroNativeMethodRegistrar registerGetPermissionState{
    {18,
     {"",
      "getPermissionState:(RCTPromiseResolveBlock)resolve "
      "reject:(RCTPromiseRejectBlock)reject"},
     &getPermissionState}};
const QuillaroNativeMethodRegistrar registerInstallHelper{
    {19,
     {"", "installHelper:(RCTPromiseResolveBlock)resolve reject:(RCTPromiseRejectBlock)reject"},
     &installHelper}};

}  // namespace

HelperInstallation helperInstallationFor(QuillaroNative& native) {
    return HelperInstallation(settingsFor(native), native.toolRunner(), native.helperCommands(),
                              native.launchDaemons(), native.administrator());
}

bool helperReadyForLockedSessionWithMessage(QuillaroNative& native, std::string* message) {
    return helperInstallationFor(native).helperReadyForLockedSessionWithMessage(message);
}

}  // namespace quillaro::app
