// The native module's saved-targets and onboarding methods. They run on the module's method
// queue and never reject: stored values of the wrong kind read as nothing stored.

#include <utility>

#include "quillaro/app/QuillaroNative.hpp"
#include "quillaro/app/SavedTargets.hpp"

namespace quillaro::app {
namespace {

// The dictionary stored under `key`; a value of another kind counts as absent.
std::optional<LooseValue> storedDictionary(QuillaroNative& native, const char* key) {
    auto stored = native.userDefaults().objectForKey(key);
    if (!stored || !isDictionary(*stored)) return std::nullopt;
    // Both a missing key and a stored value that is not a dictionary give nullopt.
    return stored;
}

void loadSavedTargets(QuillaroNative& native, const LooseValue&, platform::Promise promise) {
    auto stored = storedDictionary(native, kSavedTargetsDefaultsKey);
    // A stored payload is sanitized again on each load, and its updatedAt reports the load time,
    // not the save time; nothing is written back.
    promise.resolve(stored ? savedTargetsPayloadFromDictionary(*stored, currentDate())
                           : emptySavedTargetsPayload());
}

void saveSavedTargets(QuillaroNative& native, const LooseValue& targets,
                      platform::Promise promise) {
    // A non-dictionary argument is saved as the sanitized empty object. The promise resolves with
    // exactly the payload that was stored.
    LooseValue payload = savedTargetsPayloadFromDictionary(
        isDictionary(targets) ? targets : LooseValue::object(), currentDate());
    native.userDefaults().setObject(kSavedTargetsDefaultsKey, payload);
    native.userDefaults().synchronize();
    promise.resolve(std::move(payload));
}

void loadOnboardingState(QuillaroNative& native, const LooseValue&, platform::Promise promise) {
    auto stored = storedDictionary(native, kOnboardingDefaultsKey);
    // The stored onboarding dictionary is returned as stored, without checking its fields.
    promise.resolve(stored ? std::move(*stored) : defaultOnboardingState());
}

// Ignores its argument and marks both completion and app-management review as done at the current
// time.
void saveOnboardingCompleted(QuillaroNative& native, const LooseValue&, platform::Promise promise) {
    LooseValue state = completedOnboardingState(currentDate());
    native.userDefaults().setObject(kOnboardingDefaultsKey, state);
    native.userDefaults().synchronize();
    promise.resolve(std::move(state));
}

// The order numbers place these methods among all registered methods. The second string is the
// exported selector declaration, whose parameters must match what the body reads.
const QuillaroNativeMethodRegistrar registerLoadSavedTargets{
    {2,
     {"", "loadSavedTargets:(RCTPromiseResolveBlock)resolve reject:(RCTPromiseRejectBlock)reject"},
     &loadSavedTargets}};
const QuillaroNativeMethodRegistrar registerSaveSavedTargets{
    {3,
     {"",
      "saveSavedTargets:(NSDictionary *)targets resolve:(RCTPromiseResolveBlock)resolve "
      "reject:(RCTPromiseRejectBlock)reject"},
     &saveSavedTargets}};
const QuillaroNativeMethodRegistrar registerLoadOnboardingState{
    {4,
     {"",
      "loadOnboardingState:(RCTPromiseResolveBlock)resolve "
      "reject:(RCTPromiseRejectBlock)reject"},
     &loadOnboardingState}};
const QuillaroNativeMethodRegistrar registerSaveOnboardingCompleted{
    {5,
     {"",
      "saveOnboardingCompleted:(RCTPromiseResolveBlock)resolve "
      "reject:(RCTPromiseRejectBlock)reject"},
     &saveOnboardingCompleted}};

}  // namespace
}  // namespace quillaro::app
