/*
 * Registers two promise-based native methods and provides helpers that read version strings from
 * the information list. checkForUpdates posts the check-for-updates notification on the main queue
 * and resolves true. getUpdateAvailability reads the installed versions and the feed address, then
 * resolves either an unavailable payload at once or, once the URL session's data task finishes, a
 * payload built from the response. Static registrar objects carry each method's order number and
 * signature string.
 */
#include "quillaro/app/UpdateAvailabilityMethods.hpp"

#include <utility>

#include "quillaro/app/AppDelegate.hpp"
#include "quillaro/app/QuillaroNative.hpp"
#include "quillaro/platform/InformationList.hpp"
#include "quillaro/platform/Updater.hpp"

namespace quillaro::app {
namespace {

void checkForUpdates(QuillaroNative& native, const LooseValue&, platform::Promise promise) {
    // The promise is copied into the block because the block runs after this call returns, but
    // native is captured by reference, so it must outlive the queued block.
    native.mainQueue().async([&native, promise] {
        native.notificationCenter().post(kCheckForUpdatesNotification);
        promise.resolve(true);
    });
}

void getUpdateAvailability(QuillaroNative& native, const LooseValue&, platform::Promise promise) {
    const InstalledVersion installed = installedVersion(native);
    const std::string address = infoPlistString(native, platform::kUpdateFeedURLInfoKey);
    platform::UrlSession* session = native.urlSession();
    // A missing session or unusable address still resolves rather than rejects, so the caller
    // always receives a payload.
    if (session == nullptr || !isUsableFeedAddress(address)) {
        promise.resolve(updateAvailabilityPayload(kUpdateStatusUnavailable, false,
                                                  kFeedAddressUnavailableMessage, {}, installed));
        return;
    }
    // installed is copied into the callback because the data task completes after this function
    // has returned.
    session->dataTask(address, [promise, installed](platform::UrlResponse response) {
        promise.resolve(updateAvailabilityForResponse(response, installed));
    });
}

const char* const kResolveReject =
    "(RCTPromiseResolveBlock)resolve reject:(RCTPromiseRejectBlock)reject";

QuillaroNativeMethodDefinition definition(int order, const char* name,
                                          QuillaroNativeMethodBody body) {
    // For example, "checkForUpdates" becomes "checkForUpdates:(RCTPromiseResolveBlock)resolve
    // reject:(RCTPromiseRejectBlock)reject".
    return {order, {"", std::string(name) + ":" + kResolveReject, false}, std::move(body)};
}

const QuillaroNativeMethodRegistrar registerCheckForUpdates{
    definition(24, "checkForUpdates", &checkForUpdates)};
const QuillaroNativeMethodRegistrar registerGetUpdateAvailability{
    definition(25, "getUpdateAvailability", &getUpdateAvailability)};

}  // namespace

std::string infoPlistString(QuillaroNative& native, const std::string& key) {
    return stringOrDefault(valueForKey(native.informationList(), key), "");
}

InstalledVersion installedVersion(QuillaroNative& native) {
    return InstalledVersion{infoPlistString(native, platform::kBundleVersionKey),
                            infoPlistString(native, platform::kBundleShortVersionKey)};
}

}  // namespace quillaro::app
