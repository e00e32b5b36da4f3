#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "quillaro/app/LooseValue.hpp"
#include "quillaro/platform/DesktopApplicationCatalog.hpp"

namespace quillaro::app {

// One installed browser that must not run while the controlled browser is in use.
struct BrowserTableEntry {
    std::string_view name;
    std::string_view bundleIdentifier;
    std::string_view id;    // equals `bundleIdentifier` except for the system Safari
    std::string_view path;  // where the browser is installed ("/Applications/<name>.app" mostly)
};

// The built-in table of 42 browsers, in its fixed order. Google Chrome is in it: every Chrome is
// stopped during a session except the controlled one, which carries the session's marker.
const std::vector<BrowserTableEntry>& builtInBrowserTable();

// The browsers that must not run while the controlled browser is in use: first those of the
// built-in table that are installed, in table order (an entry is kept when a file or folder exists
// at its `path` below `root`, "/" in the application; tests pass a temporary folder); then the
// installed desktop applications of `desktopApplications` (when given) that are web browsers
// (`platform::isWebBrowser`), ordered by desktop-file id. Each is a dictionary with `id`,
// `bundleIdentifier`, `name`, `path` and `isRunning` false: for a table entry its own values (the
// table's path, not the one below `root`); for a desktop application its desktop-file id as `id`
// and `bundleIdentifier`, its name, and its program as `path`, so it is stopped by its program
// like any desktop application. The Chrome that the controlled browser runs is listed like any
// other: its controlled process is spared by the exemption, not left off the list. Computed
// afresh on every call; reads the file system only. Safe on every thread.
LooseValue browserBlockingApps(const std::filesystem::path& root,
                               platform::DesktopApplicationCatalog* desktopApplications = nullptr);

}  // namespace quillaro::app
