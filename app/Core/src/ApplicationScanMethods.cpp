// The native module's application scan. The body only hands the scan to the global queue, so
// the module's method queue is free again while the folders are walked.

#include "quillaro/app/ApplicationScanner.hpp"
#include "quillaro/app/QuillaroNative.hpp"

namespace quillaro::app {
namespace {

void scanApplications(QuillaroNative& native, const LooseValue&, platform::Promise promise) {
    ApplicationScanner* scanner = native.applicationScanner();
    if (scanner == nullptr) {
        promise.reject("application_scan_unavailable",
                       "The installed applications cannot be listed.");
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
