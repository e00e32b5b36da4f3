// The native module's application scan. The body only hands the scan to the global queue, so
// the module's method queue is free again while the folders are walked.

#include "quillaro/app/ApplicationScanner.hpp"
#include "quillaro/app/QuillaroNative.hpp"

namespace quillaro::app {
namespace {

void scanApplications(QuillaroNative& native, const LooseValue&, platform::Promise promise) {
    ApplicationScanner* scanner = native.applicationScanner();
    // The program always wires a scanner; a module made without one finds nothing.
    if (scanner == nullptr) {
        promise.resolve(LooseValue::array());
        return;
    }
    scanner->scanApplications(std::move(promise));
}

const QuillaroNativeMethodRegistrar registerScanApplications{
    {1,
     {"", "scanApplications:(RCTPromiseResolveBlock)resolve reject:(RCTPromiseRejectBlock)reject"},
     &scanApplications}};

}  // namespace
}  // namespace quillaro::app
