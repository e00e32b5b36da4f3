#pragma once

#include <functional>
#include <vector>

#include "quillaro/app/LooseValue.hpp"
#include "quillaro/platform/NativeModule.hpp"
#include "quillaro/platform/Promise.hpp"

namespace quillaro::app {

class QuillaroNative;

// The body of one exported method of `QuillaroNative`. It runs on the module's serial method
// queue with the call's first argument (null when the call passed none) and settles `promise`
// exactly once. It reaches its collaborators through `native` (paths, user defaults, tool runner,
// helper channel, monitor, notification centre, main queue, launch-daemon query, administrator
// prompt, helper installation environment) and builds no OS collaborator of its own.
using QuillaroNativeMethodBody = std::function<void(
    QuillaroNative& native, const LooseValue& argument, platform::Promise promise)>;

// One exported method: its place in the module's declaration order (1 to 33), its export record
// and its body.
struct QuillaroNativeMethodDefinition {
    int order = 0;
    platform::ExportRecord record;
    QuillaroNativeMethodBody body;
};

// Each feature registers its methods from its own source file with a static registrar:
//
//     namespace {
//     void getPermissionState(QuillaroNative& native, const LooseValue&, platform::Promise p) {
//         p.resolve(...);
//     }
//     const QuillaroNativeMethodRegistrar registerGetPermissionState{{18, {"",
//         "getPermissionState:(RCTPromiseResolveBlock)resolve
//         reject:(RCTPromiseRejectBlock)reject"}, &getPermissionState}};
//     }  // namespace
//
// The module lists exactly the registered methods, in declaration order; a call to any other
// name is rejected as unknown. Registration happens before `main` runs (static initialisation).
class QuillaroNativeMethodRegistrar {
  public:
    explicit QuillaroNativeMethodRegistrar(QuillaroNativeMethodDefinition definition);
};

// Every registered method, in declaration order (ties in registration order).
std::vector<QuillaroNativeMethodDefinition> registeredQuillaroNativeMethods();

}  // namespace quillaro::app
