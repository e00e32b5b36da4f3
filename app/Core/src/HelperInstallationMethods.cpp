#include "quillaro/app/HelperInstallationMethods.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "quillaro/app/QuillaroNative.hpp"
#include "quillaro/platform/LocalAdministratorPrompt.hpp"
#include "quillaro/platform/LocalLaunchDaemonQuery.hpp"
#include "quillaro/platform/ServiceManager.hpp"

namespace quillaro::app {
namespace {

constexpr const char* kInstallFailedCode = "helper_install_failed";

// The local stand-ins and the component that uses them, kept together.
struct LocalHelperInstallation {
    LocalHelperInstallation(QuillaroNative& native, platform::ServiceManagerKind kind,
                            HelperInstallationSettings settings)
        : launchDaemons(native.toolRunner(), kind, native.paths().installedHelperPath.string()),
          administrator(native.toolRunner()),
          installation(std::move(settings), native.toolRunner(), native.helperCommands(),
                       launchDaemons, administrator) {}

    platform::LocalLaunchDaemonQuery launchDaemons;
    platform::LocalAdministratorPrompt administrator;
    HelperInstallation installation;
};

void getPermissionState(const HelperInstallationMaker& maker, QuillaroNative& native,
                        platform::Promise promise) {
    auto installation = maker(native);
    promise.resolve(
        installation->permissionStatePayloadWithMessage(HelperInstallation::kStatusLoadedMessage));
}

void installHelper(const HelperInstallationMaker& maker, QuillaroNative& native,
                   platform::Promise promise) {
    auto installation = maker(native);
    auto outcome = installation->installHelper();
    if (outcome.payload) {
        promise.resolve(std::move(*outcome.payload));
    } else {
        promise.reject(kInstallFailedCode, outcome.rejectMessage);
    }
}

const QuillaroNativeMethodRegistrar registerGetPermissionState{
    helperInstallationMethodDefinitions(&makeLocalHelperInstallation).at(0)};
const QuillaroNativeMethodRegistrar registerInstallHelper{
    helperInstallationMethodDefinitions(&makeLocalHelperInstallation).at(1)};

}  // namespace

std::shared_ptr<HelperInstallation> makeLocalHelperInstallation(QuillaroNative& native) {
    const auto kind = platform::detectServiceManager();
    HelperInstallationSettings settings;
    settings.paths = native.paths();
    std::error_code error;
    settings.workingDirectory = std::filesystem::current_path(error);
    settings.commandForm = HelperInstallCommandForm::local;
    settings.localService.serviceManager = kind;
    auto holder = std::make_shared<LocalHelperInstallation>(native, kind, std::move(settings));
    return std::shared_ptr<HelperInstallation>(holder, &holder->installation);
}

std::vector<QuillaroNativeMethodDefinition> helperInstallationMethodDefinitions(
    HelperInstallationMaker maker) {
    return {
        QuillaroNativeMethodDefinition{
            18,
            {"",
             "getPermissionState:(RCTPromiseResolveBlock)resolve "
             "reject:(RCTPromiseRejectBlock)reject"},
            [maker](QuillaroNative& native, const LooseValue&, platform::Promise promise) {
                getPermissionState(maker, native, std::move(promise));
            }},
        QuillaroNativeMethodDefinition{
            19,
            {"",
             "installHelper:(RCTPromiseResolveBlock)resolve reject:(RCTPromiseRejectBlock)reject"},
            [maker](QuillaroNative& native, const LooseValue&, platform::Promise promise) {
                installHelper(maker, native, std::move(promise));
            }},
    };
}

bool helperReadyForLockedSessionWithMessage(QuillaroNative& native, std::string* message) {
    return makeLocalHelperInstallation(native)->helperReadyForLockedSessionWithMessage(message);
}

}  // namespace quillaro::app
