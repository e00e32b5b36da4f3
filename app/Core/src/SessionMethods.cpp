/*
 * Implements the session methods of the native module: preparing, starting, updating, reading and
 * clearing a locked session, plus reporting blocker status. The active session lives in user
 * defaults under kActiveSessionDefaultsKey, and each call builds a fresh SessionModel to turn
 * requests into sessions and helper payloads. Locking runs through the helper's apply, update,
 * restore and cleanup commands, coordinated with the controlled browser so that a failed step
 * undoes an earlier one where the code can. A session is stored and handed to the monitor only
 * after every step succeeds, and getActiveSession clears a stored session once it is no longer
 * active.
 */
#include "quillaro/app/SessionMethods.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "quillaro/app/ControlledChrome.hpp"
#include "quillaro/app/HelperCommandChannel.hpp"
#include "quillaro/app/HelperInstallationMethods.hpp"
#include "quillaro/app/ProcessOutput.hpp"
#include "quillaro/app/QuillaroNative.hpp"
#include "quillaro/app/SessionModel.hpp"
#include "quillaro/app/SessionPredicates.hpp"

namespace quillaro::app {
namespace {

using platform::Promise;

// A new model is built per call, so it sees the current browser root, profile base and desktop
// applications.
SessionModel sessionModelFor(QuillaroNative& native) {
    return SessionModel(native.browserRoot(), native.paths().controlledChromeProfileBase, {},
                        native.desktopApplications());
}

bool chromeInstalled(QuillaroNative& native) {
    return isChromeInstalled(native.paths().chromeExecutablePath);
}

// The installed helper is a regular file this user may execute.
bool helperExecutableAvailable(QuillaroNative& native) {
    const std::string path = native.paths().installedHelperPath.string();
    // stat follows symbolic links, so a link to an executable regular file also counts; access
    // checks execute permission with the real user id.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The helper spares the controlled browser this program starts (with no check wired, the
// helper alone decides).
bool helperTrustsThisProgram(QuillaroNative& native) {
    const platform::ControllerProgramTrust* trust = native.controllerProgramTrust();
    // When a trust checker is present, the program is trusted only when trustedControllerProgram()
    // returns a value.
    return trust == nullptr || trust->trustedControllerProgram().has_value();
}

std::optional<LooseValue> storedSession(QuillaroNative& native) {
    auto stored = native.userDefaults().objectForKey(kActiveSessionDefaultsKey);
    // A stored value that is not a dictionary counts as no session.
    if (!stored || !isDictionary(*stored)) return std::nullopt;
    return stored;
}

void storeSession(QuillaroNative& native, const LooseValue& session) {
    native.userDefaults().setObject(kActiveSessionDefaultsKey, session);
    native.userDefaults().synchronize();
}

void removeStoredSession(QuillaroNative& native) {
    native.userDefaults().removeObjectForKey(kActiveSessionDefaultsKey);
    native.userDefaults().synchronize();
}

// A missing key, a non-array value and an empty array all count as no elements.
bool hasElements(const LooseValue& session, const char* key) {
    const LooseValue* value = valueForKey(session, key);
    return isArray(value) && !value->empty();
}

void openInternalProfileChrome(QuillaroNative& native, const LooseValue&, Promise promise) {
    // The install check comes first, so a missing browser rejects with kChromeMissingCode before
    // the browser control is touched.
    if (!chromeInstalled(native)) {
        promise.reject(std::string(kChromeMissingCode), std::string(kProfileChromeMissingMessage));
        return;
    }
    std::string message;
    if (!native.controlledBrowser().openInternalProfileChromeAndWait(&message)) {
        promise.reject(std::string(kBrowserLaunchFailedCode), message);
        return;
    }
    promise.resolve(true);
}

void prepareControlledBrowserSession(QuillaroNative& native, const LooseValue& request,
                                     Promise promise) {
    // Prepares only a browser: the helper and the stored session are left alone, and a session
    // that needs no browser is refused.
    LooseValue session = sessionModelFor(native).sessionFromRequest(request);
    if (!sessionNeedsControlledBrowser(session)) {
        promise.reject(std::string(kBrowserNotRequiredCode),
                       std::string(kBrowserNotRequiredMessage));
        return;
    }
    if (!chromeInstalled(native)) {
        promise.reject(std::string(kChromeMissingCode), std::string(kSessionChromeMissingMessage));
        return;
    }
    std::string message;
    if (!native.controlledBrowser().prepareWithSessionAndWait(session, &message)) {
        promise.reject(std::string(kBrowserLaunchFailedCode), message);
        return;
    }
    // Resolves with the session id and its profile directory, using empty strings where the built
    // session lacks them.
    promise.resolve({{"id", stringOrDefault(valueForKey(session, "id"), "")},
                     {"controlledChromeUserDataDir",
                      stringOrDefault(valueForKey(session, "controlledChromeUserDataDir"), "")}});
}

void cancelPreparedBrowserSession(QuillaroNative& native, const LooseValue& session,
                                  Promise promise) {
    // The given session is passed through unchecked, and the call always resolves true.
    native.controlledBrowser().cancelPreparationForSession(session);
    promise.resolve(true);
}

void startSession(QuillaroNative& native, const LooseValue& request, Promise promise) {
    // A running stored session is never replaced: its lock and its controlled browser stay.
    if (auto stored = storedSession(native); stored && sessionIsActive(*stored)) {
        promise.reject(std::string(kSessionActiveCode), std::string(kSessionActiveMessage));
        return;
    }
    // Checks run in this order: no active stored session, browser installed when needed, helper
    // ready, helper trusts this program, then the helper lock, then the browser. For example, a
    // session with websites but no browser need skips the install check and the browser start but
    // still needs the helper.
    SessionModel model = sessionModelFor(native);
    LooseValue session = model.sessionFromRequest(request);
    const bool needsBrowser = sessionNeedsControlledBrowser(session);
    if (needsBrowser && !chromeInstalled(native)) {
        promise.reject(std::string(kChromeMissingCode), std::string(kSessionChromeMissingMessage));
        return;
    }
    // A session with no apps, no websites and no browser need bypasses the helper entirely and is
    // stored and monitored directly.
    if (hasElements(session, "apps") || hasElements(session, "websites") || needsBrowser) {
        std::string message;
        if (!helperReadyForLockedSessionWithMessage(native, &message)) {
            promise.reject(std::string(kHelperNeedsRepairCode), message);
            return;
        }
        // The helper would stop the browser at once: refused before the lock is applied.
        if (needsBrowser && !helperTrustsThisProgram(native)) {
            promise.reject(std::string(kBrowserLaunchFailedCode),
                           std::string(kUntrustedControllerMessage));
            return;
        }
        LooseValue helperSession = model.helperSessionFromSession(session);
        // The lock is applied before the browser starts, so the browser begins under the lock, and
        // a failure after this point has to undo it.
        auto applied = native.helperCommands().submitHelperCommand("apply", &helperSession, false);
        if (!applied.succeeded()) {
            if (needsBrowser) native.controlledBrowser().stop();
            // A failed result is expected to carry an error message, which is dereferenced here.
            promise.reject(std::string(kHelperApplyFailedCode), *applied.error);
            return;
        }
        if (needsBrowser) {
            std::string browserMessage;
            if (!native.controlledBrowser().startWithSessionAndWait(session, &browserMessage)) {
                // Undo the helper's lock; its outcome does not change the answer.
                native.helperCommands().submitHelperCommand("restore", nullptr, true);
                promise.reject(std::string(kBrowserLaunchFailedCode), browserMessage);
                return;
            }
        }
    }
    // This is reached only after every step succeeded, so a refused start leaves the previous
    // stored value untouched.
    storeSession(native, session);
    native.monitor().startMonitoringWithSession(session);
    promise.resolve(session);
}

void updateActiveSession(QuillaroNative& native, const LooseValue& request, Promise promise) {
    // Only presence is checked here. Whether the stored session may be updated is left to
    // updatedActiveSessionFromRequest, which reports its reason in mergeError.
    auto current = storedSession(native);
    if (!current) {
        promise.reject(std::string(kSessionUnavailableCode),
                       std::string(kSessionUnavailableMessage));
        return;
    }
    SessionModel model = sessionModelFor(native);
    NativeError mergeError;
    auto updated = model.updatedActiveSessionFromRequest(request, *current, &mergeError);
    if (!updated) {
        promise.reject(std::string(kSessionUpdateInvalidCode), mergeError);
        return;
    }
    const bool needsBrowser = sessionNeedsControlledBrowser(*updated);
    bool browserIsNew = false;
    if (needsBrowser) {
        if (!chromeInstalled(native)) {
            promise.reject(std::string(kChromeMissingCode),
                           std::string(kSessionChromeMissingMessage));
            return;
        }
        // This is true only when the browser is wanted now but the stored session did not use one.
        // The flag decides whether a helper failure below stops the browser.
        browserIsNew = !sessionNeedsControlledBrowser(*current);
    }
    if (hasElements(*updated, "apps") || hasElements(*updated, "websites") || needsBrowser) {
        std::string message;
        if (!helperReadyForLockedSessionWithMessage(native, &message)) {
            promise.reject(std::string(kHelperNeedsRepairCode), message);
            return;
        }
        // The helper would stop the browser at once: refused before it is launched.
        if (needsBrowser && !helperTrustsThisProgram(native)) {
            promise.reject(std::string(kBrowserLaunchFailedCode),
                           std::string(kUntrustedControllerMessage));
            return;
        }
        // Unlike startSession, the browser starts before the helper is told, so a browser failure
        // leaves the running lock unchanged and needs no undo.
        if (needsBrowser) {
            std::string browserMessage;
            if (!native.controlledBrowser().startWithSessionAndWait(*updated, &browserMessage)) {
                promise.reject(std::string(kBrowserLaunchFailedCode), browserMessage);
                return;
            }
        }
        LooseValue helperSession = model.helperSessionFromSession(*updated);
        auto result = native.helperCommands().submitHelperCommand("update", &helperSession, false);
        if (!result.succeeded()) {
            // A browser that the running session already used stays running and controlled.
            if (browserIsNew) native.controlledBrowser().stop();
            promise.reject(std::string(kHelperUpdateFailedCode), *result.error);
            return;
        }
    }
    // The stored session is replaced and monitoring restarted with the updated value only after
    // the helper accepted it.
    storeSession(native, *updated);
    native.monitor().startMonitoringWithSession(*updated);
    promise.resolve(*updated);
}

void getActiveSession(QuillaroNative& native, const LooseValue&, Promise promise) {
    auto stored = storedSession(native);
    if (!stored) {
        promise.resolve(nullptr);
        return;
    }
    // An active session restarts monitoring on every read, so reading it is enough to attach the
    // monitor again.
    if (sessionIsActive(*stored)) {
        native.monitor().startMonitoringWithSession(*stored);
        promise.resolve(*stored);
        return;
    }
    // An expired session is cleared: the browser keeps running but leaves control, and the caller
    // sees null as if nothing had been stored.
    native.controlledBrowser().releaseControlKeepingBrowser();
    removeStoredSession(native);
    promise.resolve(nullptr);
}

void getBlockerStatus(QuillaroNative& native, const LooseValue&, Promise promise) {
    if (helperExecutableAvailable(native)) {
        int status = 0;
        // The helper's own status is used when its status command exits with 0 and prints a JSON
        // dictionary. Otherwise the answer falls back to a local status built from the stored
        // session.
        std::string output = runProcessCapturingOutput(
            native.toolRunner(), native.paths().installedHelperPath.string(), {"status"}, status);
        auto parsed = jsonDictionaryFromString(output);
        if (status == 0 && parsed) {
            promise.resolve(decorateBlockerStatus(native, &*parsed));
            return;
        }
    }
    auto stored = storedSession(native);
    // A missing stored session becomes an empty object, which localBlockerStatus reports as idle.
    promise.resolve(localBlockerStatus(native, stored ? *stored : LooseValue::object(),
                                       kNativeStatusLoadedMessage));
}

void cleanupExpiredSession(QuillaroNative& native, const LooseValue&, Promise promise) {
    if (helperExecutableAvailable(native)) {
        auto result = native.helperCommands().submitHelperCommand("cleanup", nullptr, false);
        // A refused cleanup rejects and leaves the stored session and browser control untouched.
        if (!result.succeeded()) {
            promise.reject(std::string(kCleanupRefusedCode), *result.error);
            return;
        }
        // Control is released and the session removed only after the helper agreed, so local state
        // does not run ahead of the helper here.
        native.controlledBrowser().releaseControlKeepingBrowser();
        removeStoredSession(native);
        promise.resolve(decorateBlockerStatus(native, &*result.status));
        return;
    }
    // Without an installed helper there is nothing to ask, so the local session is cleared
    // unconditionally.
    native.controlledBrowser().releaseControlKeepingBrowser();
    removeStoredSession(native);
    promise.resolve(localBlockerStatus(native, LooseValue::object(), kLocalSessionClearedMessage));
}

// Builds an export record with an empty first field and the given selector declaration.
platform::ExportRecord record(const char* declaration) { return {"", declaration}; }

// Orders 26 to 33 keep these methods together, in this sequence, in the exported list.
const QuillaroNativeMethodRegistrar registerOpenInternalProfileChrome{
    {26,
     record("openInternalProfileChrome:(RCTPromiseResolveBlock)resolve "
            "reject:(RCTPromiseRejectBlock)reject"),
     &openInternalProfileChrome}};
const QuillaroNativeMethodRegistrar registerPrepareControlledBrowserSession{
    {27,
     record("prepareControlledBrowserSession:(NSDictionary *)request "
            "resolve:(RCTPromiseResolveBlock)resolve reject:(RCTPromiseRejectBlock)reject"),
     &prepareControlledBrowserSession}};
const QuillaroNativeMethodRegistrar registerCancelPreparedBrowserSession{
    {28,
     record("cancelPreparedBrowserSession:(NSDictionary *)session "
            "resolve:(RCTPromiseResolveBlock)resolve reject:(RCTPromiseRejectBlock)reject"),
     &cancelPreparedBrowserSession}};
const QuillaroNativeMethodRegistrar registerStartSession{
    {29,
     record("startSession:(NSDictionary *)request resolve:(RCTPromiseResolveBlock)resolve "
            "reject:(RCTPromiseRejectBlock)reject"),
     &startSession}};
const QuillaroNativeMethodRegistrar registerUpdateActiveSession{
    {30,
     record("updateActiveSession:(NSDictionary *)request resolve:(RCTPromiseResolveBlock)resolve "
            "reject:(RCTPromiseRejectBlock)reject"),
     &updateActiveSession}};
const QuillaroNativeMethodRegistrar registerGetActiveSession{
    {31,
     record("getActiveSession:(RCTPromiseResolveBlock)resolve "
            "reject:(RCTPromiseRejectBlock)reject"),
     &getActiveSession}};
const QuillaroNativeMethodRegistrar registerGetBlockerStatus{
    {32,
     record("getBlockerStatus:(RCTPromiseResolveBlock)resolve "
            "reject:(RCTPromiseRejectBlock)reject"),
     &getBlockerStatus}};
const QuillaroNativeMethodRegistrar registerCleanupExpiredSession{
    {33,
     record("cleanupExpiredSession:(RCTPromiseResolveBlock)resolve "
            "reject:(RCTPromiseRejectBlock)reject"),
     &cleanupExpiredSession}};

}  // namespace

LooseValue decorateBlockerStatus(QuillaroNative& native, const LooseValue* status) {
    LooseValue payload = isDictionary(status) ? *status : LooseValue::object();
    // Both flags are set to false whatever the helper reported, and the controlled browser's
    // status is attached under its own key. A non-dictionary status starts from an empty object.
    payload["hostsBlockPresent"] = false;
    payload["pfAnchorPresent"] = false;
    payload["controlledBrowser"] = native.controlledBrowser().statusPayload();
    return payload;
}

LooseValue localBlockerStatus(QuillaroNative& native, const LooseValue& session,
                              std::string_view message) {
    // A session counts as active only if it is a dictionary and sessionIsActive accepts it. An
    // empty object gives phase "idle" and a null activeSession.
    const bool active = isDictionary(session) && sessionIsActive(session);
    LooseValue status = {{"phase", active ? "active" : "idle"},
                         {"helperInstalled", helperExecutableAvailable(native)},
                         {"hostsBlockPresent", false},
                         {"pfAnchorPresent", false},
                         {"activeSession", active ? session : LooseValue(nullptr)},
                         {"message", message}};
    return decorateBlockerStatus(native, &status);
}

}  // namespace quillaro::app
