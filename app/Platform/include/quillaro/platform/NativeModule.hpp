#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quillaro/platform/Promise.hpp"

namespace quillaro::platform {

// How one exported method is announced to the JavaScript side.
struct ExportRecord {
    // The JavaScript name; empty means: the first part of `declaration` (the text before its
    // first colon).
    std::string jsName;
    // The method's declaration text, e.g. "saveSavedTargets:(NSDictionary *)targets
    // resolve:(RCTPromiseResolveBlock)resolve reject:(RCTPromiseRejectBlock)reject".
    std::string declaration;
    // Synchronous methods return their value directly; none of the application's are.
    bool isSync = false;

    // The name the JavaScript side calls.
    std::string exportedName() const;
};

// One exported method: its record and the code that runs it. `invoke` runs on the module's
// method queue with the call's argument list (a JSON array as the JavaScript side passed it) and
// the call's promise; it settles the promise exactly once, now or later from any thread.
struct NativeMethod {
    ExportRecord record;
    std::function<void(const nlohmann::json& arguments, Promise promise)> invoke;
};

// A native module that the JavaScript side calls. The bridge makes it once (on the main thread
// when `requiresMainQueueSetup`), gives it a serial method queue of its own and calls its methods
// there, one at a time.
class NativeModule {
  public:
    virtual ~NativeModule() = default;
    // The name given to the JavaScript side.
    virtual std::string moduleName() const = 0;
    virtual bool requiresMainQueueSetup() const { return false; }
    // The exported methods in declaration order. Asked once, when the bridge starts.
    virtual std::vector<NativeMethod> methods() = 0;
};

}  // namespace quillaro::platform
