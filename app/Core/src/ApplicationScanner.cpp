/*
 * Lists installed applications for the native module's scan, on the global queue. It walks each
 * root folder for `.app` bundles and reads each bundle's identifier and name. Optionally it adds
 * applications from a desktop catalog with named icons. Every entry is marked as running when its
 * identifier appears among the running applications, and gets a base64 PNG data URI when an icon
 * is available. The combined list is sorted by localized, case-insensitive name, with ties broken
 * by path, and is returned as one array that resolves the promise.
 */
#include "quillaro/app/ApplicationScanner.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "quillaro/app/Base64.hpp"
#include "quillaro/app/LocalizedCaseInsensitiveOrder.hpp"
#include "quillaro/platform/BundleInfo.hpp"

namespace quillaro::app {
namespace {

namespace fs = std::filesystem;

// The extension is lower-cased first, so "Tool.APP" counts as a bundle too.
bool isApplicationBundleName(const fs::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".app";
}

// Names starting with '.' are skipped, and so is everything beneath them.
bool isHidden(const fs::path& path) {
    const std::string name = path.filename().string();
    return !name.empty() && name.front() == '.';
}

// Calls `found` with every application bundle under `root`, depth first; folders that cannot be
// read are skipped, links to folders are not followed, bundles are not entered.
template <typename Found>
void walkApplicationFolders(const fs::path& root, Found&& found) {
    // An explicit stack instead of recursion: the last folder pushed is the next one read.
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        std::error_code error;
        fs::directory_iterator entries(folder, error);
        // A folder that cannot be opened is skipped, and the walk continues with the rest.
        if (error) continue;
        std::vector<fs::path> subfolders;
        for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
            // An error while iterating ends this folder's listing. Bundles already reported and
            // subfolders already collected are kept.
            if (error) break;
            const fs::path& path = entries->path();
            if (isHidden(path)) continue;
            // A bundle is reported but never entered, so applications nested inside it are not
            // found.
            if (isApplicationBundleName(path)) {
                found(path);
                continue;
            }
            std::error_code statusError;
            // `symlink_status` does not follow links, so a link to a folder is not descended into.
            // A status error gives a type other than directory, and the entry is skipped.
            if (entries->symlink_status(statusError).type() == fs::file_type::directory) {
                subfolders.push_back(path);
            }
        }
        // Visit the subfolders in listing order.
        pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
    }
}

// `*present` is true only when the key holds a string; a missing or non-string value returns "".
std::string stringValue(const LooseValue& dictionary, const char* key, bool* present) {
    const LooseValue* value = valueForKey(dictionary, key);
    *present = value != nullptr && value->is_string();
    return *present ? value->get<std::string>() : std::string();
}

}  // namespace

ApplicationScanner::ApplicationScanner(std::vector<fs::path> roots,
                                       platform::RunningApplicationList& runningApplications,
                                       platform::ApplicationIconSource& icons,
                                       platform::GlobalQueue& globalQueue,
                                       platform::DesktopApplicationCatalog* desktopApplications,
                                       platform::DesktopIconSource* desktopIcons)
    : roots_(std::move(roots)),
      runningApplications_(runningApplications),
      icons_(icons),
      globalQueue_(globalQueue),
      desktopApplications_(desktopApplications),
      desktopIcons_(desktopIcons) {}

std::vector<fs::path> ApplicationScanner::defaultRoots(const fs::path& home) {
    return {"/Applications", "/System/Applications", home / "Applications"};
}

LooseValue ApplicationScanner::scanApplicationsPayload() {
    std::set<std::string> running;
    for (const auto& application : runningApplications_.runningApplications()) {
        if (!application.bundleIdentifier.empty()) running.insert(application.bundleIdentifier);
        for (const auto& other : application.alsoKnownAs) {
            if (!other.bundleIdentifier.empty()) running.insert(other.bundleIdentifier);
        }
    }

    // `taken` stops a bundle path found under two roots from appearing twice. Only bundles that
    // produced an entry are recorded.
    std::set<fs::path> taken;
    std::vector<LooseValue> entries;
    for (const auto& root : roots_) {
        walkApplicationFolders(root, [&](const fs::path& bundle) {
            if (taken.count(bundle) != 0) return;
            auto info = platform::readBundleInfoDictionary(bundle);
            if (!info) return;
            bool present = false;
            const std::string identifier = stringValue(*info, "CFBundleIdentifier", &present);
            // A bundle without a readable Info dictionary or a non-empty `CFBundleIdentifier` is
            // left out.
            if (identifier.empty()) return;
            // The name comes from `CFBundleDisplayName`, then `CFBundleName`, then the file name
            // without ".app". A present but empty display name is still used.
            std::string name = stringValue(*info, "CFBundleDisplayName", &present);
            if (!present) name = stringValue(*info, "CFBundleName", &present);
            if (!present) name = bundle.stem().string();

            LooseValue entry{{"id", identifier},
                             {"bundleIdentifier", identifier},
                             {"name", name},
                             {"path", bundle.string()},
                             {"isRunning", running.count(identifier) != 0}};
            // The icon is added only when the source returns a non-empty PNG at `kIconPixels`.
            const std::string png = icons_.pngIconForApplication(bundle, kIconPixels);
            if (!png.empty()) entry["iconDataUri"] = "data:image/png;base64," + encodeBase64(png);
            taken.insert(bundle);
            entries.push_back(std::move(entry));
        });
    }

    // Catalog entries need only a non-empty id. They are not checked against the bundles found
    // above, and their icon is looked up only when a desktop icon source exists.
    if (desktopApplications_) {
        for (const auto& application : desktopApplications_->installedApplications()) {
            if (application.id.empty()) continue;
            LooseValue entry{{"id", application.id},
                             {"bundleIdentifier", application.id},
                             {"name", application.name},
                             {"path", application.program.string()},
                             {"isRunning", running.count(application.id) != 0}};
            if (desktopIcons_ && !application.icon.empty()) {
                const std::string png = desktopIcons_->pngIconNamed(application.icon, kIconPixels);
                if (!png.empty()) {
                    entry["iconDataUri"] = "data:image/png;base64," + encodeBase64(png);
                }
            }
            entries.push_back(std::move(entry));
        }
    }

    LocalizedCaseInsensitiveOrder order;
    // `compareApplicationsByName` decides the order first. Two entries with equal names are
    // ordered by their path strings, so the result does not depend on scan order.
    std::sort(entries.begin(), entries.end(), [&order](const auto& left, const auto& right) {
        const int byName = compareApplicationsByName(left, right, order);
        if (byName != 0) return byName < 0;
        return left["path"].template get_ref<const std::string&>() <
               right["path"].template get_ref<const std::string&>();
    });
    return LooseValue(std::move(entries));
}

// The scan runs on the global queue, and the promise is resolved from there.
void ApplicationScanner::scanApplications(platform::Promise promise) {
    globalQueue_.async(
        [this, promise = std::move(promise)] { promise.resolve(scanApplicationsPayload()); });
}

}  // namespace quillaro::app
