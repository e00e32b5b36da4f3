/*
 * Maps a running process to an application bundle by walking up from its executable path
 * (Name.app/Contents/MacOS/program), then reads the bundle's Contents/Info.plist with libplist for
 * its identifier and name. infoFor caches each result per bundle path under mutex_ and reuses it
 * only while the Info.plist's modification time and size are unchanged. recognize chains the two
 * steps and returns nothing for executables outside a bundle.
 */
#include "quillaro/platform/ApplicationBundleRecognizer.hpp"

#include <plist/plist.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace quillaro::platform {
namespace {

// Larger Info.plist files are not read; the bundle keeps only its folder name.
constexpr std::uintmax_t kMaximumInfoListBytes = 1024 * 1024;
constexpr std::string_view kBundleSuffix = ".app";

// Lets unique_ptr free the parsed plist tree on every return path.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

// Returns an empty string when the key is absent or not a string; copies exactly the reported
// length of bytes.
std::string stringForKey(plist_t dictionary, const char* key) {
    plist_t node = plist_dict_get_item(dictionary, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    return text ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

std::string bundleFolderName(const std::filesystem::path& bundle) {
    std::string name = bundle.filename().string();
    // Relies on the ".app" suffix that applicationBundleOfExecutable checks: "Mail.app" gives
    // "Mail".
    return name.substr(0, name.size() - kBundleSuffix.size());
}

}  // namespace

std::filesystem::path applicationBundleOfExecutable(const std::filesystem::path& executable) {
    const std::filesystem::path macOS = executable.parent_path();
    const std::filesystem::path contents = macOS.parent_path();
    const std::filesystem::path bundle = contents.parent_path();
    // Example: /Applications/Mail.app/Contents/MacOS/Mail gives /Applications/Mail.app; a path
    // ending in a separator has an empty filename and is refused.
    if (executable.filename().empty() || macOS.filename() != "MacOS" ||
        contents.filename() != "Contents") {
        return {};
    }
    const std::string name = bundle.filename().string();
    // The name must be longer than ".app", so a folder named just ".app" is refused. The suffix
    // match is case-sensitive.
    if (name.size() <= kBundleSuffix.size() ||
        name.compare(name.size() - kBundleSuffix.size(), kBundleSuffix.size(), kBundleSuffix) !=
            0) {
        return {};
    }
    return bundle;
}

ApplicationBundleInfo readApplicationBundleInfo(const std::filesystem::path& bundle) {
    ApplicationBundleInfo info;
    info.name = bundleFolderName(bundle);
    const std::filesystem::path list = bundle / "Contents" / "Info.plist";
    std::error_code error;
    const auto size = std::filesystem::file_size(list, error);
    // A missing, empty or oversized list leaves info holding only the folder name.
    if (error || size == 0 || size > kMaximumInfoListBytes) return info;
    std::ifstream stream(list, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(stream)),
                            std::istreambuf_iterator<char>());
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    std::unique_ptr<void, PlistDeleter> owned(root);
    // If parsing fails, root stays null, and a root that is not a dictionary is ignored; either
    // way the folder name stands.
    if (!root || plist_get_node_type(root) != PLIST_DICT) return info;
    info.bundleIdentifier = stringForKey(root, "CFBundleIdentifier");
    std::string name = stringForKey(root, "CFBundleDisplayName");
    // The name is chosen in this order: CFBundleDisplayName, then CFBundleName, then the folder
    // name.
    if (name.empty()) name = stringForKey(root, "CFBundleName");
    if (!name.empty()) info.name = std::move(name);
    return info;
}

ApplicationBundleInfo ApplicationBundleRecognizer::infoFor(
    const std::filesystem::path& bundle) const {
    const std::filesystem::path list = bundle / "Contents" / "Info.plist";
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(list, error);
    // When the stamp cannot be read, the size is 0, so a bundle without an Info.plist is still
    // cached under that stamp.
    const auto size = error ? 0 : std::filesystem::file_size(list, error);
    {
        std::lock_guard lock(mutex_);
        auto found = cache_.find(bundle);
        if (found != cache_.end() && found->second.modified == modified &&
            found->second.size == size) {
            return found->second.info;
        }
    }
    ApplicationBundleInfo info = readApplicationBundleInfo(bundle);
    std::lock_guard lock(mutex_);
    // Bounded: a machine has few bundles, but a bad actor could make many.
    if (cache_.size() > 4096) cache_.clear();
    // Stores the stamp taken before the read, so a file that changes during the read has a newer
    // stamp and is read again on the next call.
    cache_[bundle] = CachedInfo{modified, size, info};
    return info;
}

std::optional<RunningApplication> ApplicationBundleRecognizer::recognize(
    const ProcessInfo& process) const {
    const std::filesystem::path bundle = applicationBundleOfExecutable(process.executablePath);
    // bundlePath is filled only for processes inside a bundle.
    if (bundle.empty()) return std::nullopt;
    ApplicationBundleInfo info = infoFor(bundle);
    RunningApplication application;
    application.bundleIdentifier = std::move(info.bundleIdentifier);
    application.localizedName = std::move(info.name);
    application.executablePath = process.executablePath;
    application.bundlePath = bundle;
    return application;
}

}  // namespace quillaro::platform
