#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "quillaro/platform/LinuxWorkspace.hpp"

namespace quillaro::platform {

// What an application bundle's "Contents/Info.plist" says about it.
struct ApplicationBundleInfo {
    // CFBundleIdentifier; empty when the list has none.
    std::string bundleIdentifier;
    // CFBundleDisplayName, else CFBundleName, else the bundle folder's name without ".app".
    std::string name;
};

// Reads `bundle`/Contents/Info.plist (XML or binary, with libplist; at most 1 MiB). A missing or
// unreadable list gives no identifier and the folder's name. Reads the file system only.
ApplicationBundleInfo readApplicationBundleInfo(const std::filesystem::path& bundle);

// The bundle folder ("/…/Name.app") when `executable` lies directly inside a
// "<name>.app/Contents/MacOS/" folder; else the empty path.
std::filesystem::path applicationBundleOfExecutable(const std::filesystem::path& executable);

// The rule for every application of this machine laid out as a bundle: a process is an
// application when the file it runs lies inside "<name>.app/Contents/MacOS/"; its bundle
// identifier and name come from that bundle's Info.plist. A bundle's list is read once and read
// again only when the file changed (size or modification time). Thread-safe.
class ApplicationBundleRecognizer final : public ApplicationRecognizer {
  public:
    std::optional<RunningApplication> recognize(const ProcessInfo& process) const override;

  private:
    struct CachedInfo {
        std::filesystem::file_time_type modified;
        std::uintmax_t size = 0;
        ApplicationBundleInfo info;
    };
    ApplicationBundleInfo infoFor(const std::filesystem::path& bundle) const;

    mutable std::mutex mutex_;
    mutable std::map<std::filesystem::path, CachedInfo> cache_;
};

}  // namespace quillaro::platform
