#pragma once

#include <filesystem>
#include <vector>

#include "quillaro/app/LooseValue.hpp"
#include "quillaro/platform/ApplicationIconSource.hpp"
#include "quillaro/platform/DesktopApplicationCatalog.hpp"
#include "quillaro/platform/DesktopIconSource.hpp"
#include "quillaro/platform/GlobalQueue.hpp"
#include "quillaro/platform/Promise.hpp"
#include "quillaro/platform/RunningApplicationList.hpp"

namespace quillaro::app {

// The scan of the installed applications that the user interface picks targets from. It walks
// its root folders in order (skipping hidden entries, never entering an application bundle and
// never following a link to a folder), reads each bundle's Info.plist, and lists one entry per
// bundle path that has a bundle identifier:
//
//   {"id", "bundleIdentifier": the identifier, "name", "path", "isRunning", "iconDataUri"?}
//
// The name is "CFBundleDisplayName", else "CFBundleName", else the bundle's file name without
// ".app"; `isRunning` tells whether a running application has the identifier (as its own or as
// one it is also known as); `iconDataUri` is a
// 64 x 64 PNG data address, absent when no icon could be made.
//
// After the bundles come the installed desktop applications of `desktopApplications` (when
// given), one entry each: `id` and `bundleIdentifier` the desktop-file id, `name` the entry's
// name, `path` its program, `isRunning` as above, and `iconDataUri` from `desktopIcons` (when
// given) for the entry's icon name.
//
// All entries come sorted by name in the localized case-insensitive order (ties by path).
// Unreadable folders and bundles without a readable identifier are skipped; nothing fails.
//
// The scanner keeps references (and pointers) to its collaborators, which must outlive it and
// every scan it started. Scans touch only the file system and the collaborators and build their
// result in locals, so several may run at once on any threads.
class ApplicationScanner {
  public:
    ApplicationScanner(std::vector<std::filesystem::path> roots,
                       platform::RunningApplicationList& runningApplications,
                       platform::ApplicationIconSource& icons, platform::GlobalQueue& globalQueue,
                       platform::DesktopApplicationCatalog* desktopApplications = nullptr,
                       platform::DesktopIconSource* desktopIcons = nullptr);

    // The application folders of a user whose home is `home`: "/Applications",
    // "/System/Applications" and home/"Applications", in this order.
    static std::vector<std::filesystem::path> defaultRoots(const std::filesystem::path& home);

    // The side of the icons in pixels.
    static constexpr int kIconPixels = 64;

    // The scan, on the calling thread (blocking).
    LooseValue scanApplicationsPayload();

    // Runs the scan on the global queue and settles `promise` from there; returns at once.
    void scanApplications(platform::Promise promise);

    const std::vector<std::filesystem::path>& roots() const { return roots_; }

  private:
    std::vector<std::filesystem::path> roots_;
    platform::RunningApplicationList& runningApplications_;
    platform::ApplicationIconSource& icons_;
    platform::GlobalQueue& globalQueue_;
    platform::DesktopApplicationCatalog* desktopApplications_;
    platform::DesktopIconSource* desktopIcons_;
};

}  // namespace quillaro::app
