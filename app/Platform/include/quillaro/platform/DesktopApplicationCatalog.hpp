#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillaro::platform {

// An installed desktop application: one visible desktop entry whose program exists.
struct DesktopApplication {
    // The desktop-file id (the entry's file name without ".desktop", e.g. "org.gnome.Calculator").
    std::string id;
    // The entry's "Name", localized for the user's language.
    std::string name;
    // The program the entry runs: its "Exec" program resolved through PATH, symbolic links and a
    // simple `exec /path/to/program "$@"` wrapper script (or the script it runs through a shell
    // or interpreter); an absolute, normalised path.
    std::filesystem::path program;
    // The entry's "Icon" value as written (a theme icon name or an absolute path); empty when none.
    std::string icon;
    // The entry's "Categories" and "MimeType" lists, as written; empty when it has none.
    std::vector<std::string> categories;
    std::vector<std::string> mimeTypes;

    bool operator==(const DesktopApplication&) const = default;
};

// True when the application is a web browser: its categories hold "WebBrowser", or its MIME types
// hold "x-scheme-handler/http" or "x-scheme-handler/https" (it opens web addresses).
bool isWebBrowser(const DesktopApplication& application);

// The desktop applications installed for the user. Safe to call from any thread; a call reads
// the desktop entry folders and may take a few milliseconds.
class DesktopApplicationCatalog {
  public:
    virtual ~DesktopApplicationCatalog() = default;
    // The installed applications, one per desktop-file id, in no particular order.
    virtual std::vector<DesktopApplication> installedApplications() = 0;
    // A short text that changes whenever the applications may have changed (e.g. built from the
    // modification times of the folders read), so a cache can tell cheaply when to ask again;
    // the empty string when the catalog cannot tell (then only time tells).
    virtual std::string changeStamp() { return {}; }
};

}  // namespace quillaro::platform
