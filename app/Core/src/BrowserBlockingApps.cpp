/*
 * Builds the list of browsers that can be blocked, as an array of records with id, bundle
 * identifier, name, path and an isRunning flag that always starts false. A fixed table of known
 * macOS browsers is checked first: each entry is reported only when its bundle exists under the
 * given root. Then, if a desktop application catalog is given, every application it reports as a
 * web browser is appended, sorted by id. Table entries always come before catalog entries, and
 * each group keeps its own order.
 */
#include "quillaro/app/BrowserBlockingApps.hpp"

#include <algorithm>
#include <string>
#include <system_error>

namespace quillaro::app {
namespace {

// Uses the bundle identifier as the id as well; the system copy of Safari needs an id of its own,
// so it is built directly in the table.
constexpr BrowserTableEntry entry(std::string_view name, std::string_view bundleIdentifier,
                                  std::string_view path) {
    return BrowserTableEntry{name, bundleIdentifier, bundleIdentifier, path};
}

}  // namespace

// Built once on the first call as a function-local static and returned by reference, so callers
// share one table that lives until the program ends.
const std::vector<BrowserTableEntry>& builtInBrowserTable() {
    static const std::vector<BrowserTableEntry> table = {
        entry("Google Chrome", "com.google.Chrome", "/Applications/Google Chrome.app"),
        entry("Google Chrome Beta", "com.google.Chrome.beta",
              "/Applications/Google Chrome Beta.app"),
        entry("Chrome Canary", "com.google.Chrome.canary",
              "/Applications/Google Chrome Canary.app"),
        entry("Microsoft Edge", "com.microsoft.edgemac", "/Applications/Microsoft Edge.app"),
        entry("Microsoft Edge Beta", "com.microsoft.edgemac.Beta",
              "/Applications/Microsoft Edge Beta.app"),
        entry("Microsoft Edge Dev", "com.microsoft.edgemac.Dev",
              "/Applications/Microsoft Edge Dev.app"),
        entry("Microsoft Edge Canary", "com.microsoft.edgemac.Canary",
              "/Applications/Microsoft Edge Canary.app"),
        entry("Safari", "com.apple.Safari", "/Applications/Safari.app"),
        BrowserTableEntry{"Safari", "com.apple.Safari", "com.apple.Safari.system",
                          "/System/Applications/Safari.app"},
        entry("Safari Technology Preview", "com.apple.SafariTechnologyPreview",
              "/Applications/Safari Technology Preview.app"),
        entry("Whale", "com.naver.Whale", "/Applications/Whale.app"),
        entry("Whale Beta", "com.naver.Whale.beta", "/Applications/Whale Beta.app"),
        entry("Firefox", "org.mozilla.firefox", "/Applications/Firefox.app"),
        entry("Firefox Developer Edition", "org.mozilla.firefoxdeveloperedition",
              "/Applications/Firefox Developer Edition.app"),
        entry("Firefox Nightly", "org.mozilla.nightly", "/Applications/Firefox Nightly.app"),
        entry("LibreWolf", "org.mozilla.librewolf", "/Applications/LibreWolf.app"),
        entry("Waterfox", "net.waterfox.waterfox", "/Applications/Waterfox.app"),
        entry("Mullvad Browser", "net.mullvad.mullvadbrowser", "/Applications/Mullvad Browser.app"),
        entry("Tor Browser", "org.torproject.torbrowser", "/Applications/Tor Browser.app"),
        entry("Zen Browser", "app.zen-browser.zen", "/Applications/Zen Browser.app"),
        entry("Brave Browser", "com.brave.Browser", "/Applications/Brave Browser.app"),
        entry("Brave Browser Beta", "com.brave.Browser.beta",
              "/Applications/Brave Browser Beta.app"),
        entry("Brave Browser Nightly", "com.brave.Browser.nightly",
              "/Applications/Brave Browser Nightly.app"),
        entry("Opera", "com.operasoftware.Opera", "/Applications/Opera.app"),
        entry("Opera Beta", "com.operasoftware.OperaNext", "/Applications/Opera Beta.app"),
        entry("Opera Developer", "com.operasoftware.OperaDeveloper",
              "/Applications/Opera Developer.app"),
        entry("Opera GX", "com.operasoftware.OperaGX", "/Applications/Opera GX.app"),
        entry("Vivaldi", "com.vivaldi.Vivaldi", "/Applications/Vivaldi.app"),
        entry("Vivaldi Snapshot", "com.vivaldi.Vivaldi.snapshot",
              "/Applications/Vivaldi Snapshot.app"),
        entry("Chromium", "org.chromium.Chromium", "/Applications/Chromium.app"),
        entry("Thorium", "org.chromium.Thorium", "/Applications/Thorium.app"),
        entry("Yandex", "ru.yandex.desktop.yandex-browser", "/Applications/Yandex.app"),
        entry("Arc", "company.thebrowser.Browser", "/Applications/Arc.app"),
        entry("Dia", "company.thebrowser.dia", "/Applications/Dia.app"),
        entry("Comet", "ai.perplexity.comet", "/Applications/Comet.app"),
        entry("DuckDuckGo", "com.duckduckgo.macos.browser", "/Applications/DuckDuckGo.app"),
        entry("Orion", "com.kagi.kagimacOS", "/Applications/Orion.app"),
        entry("Sidekick", "com.pushplaylabs.sidekick", "/Applications/Sidekick.app"),
        entry("SigmaOS", "com.sigmaos.sigmaos.macos", "/Applications/SigmaOS.app"),
        entry("Helium", "net.imput.helium", "/Applications/Helium.app"),
        entry("iCab", "de.icab.iCab", "/Applications/iCab.app"),
        entry("Quark", "com.quark.desktop", "/Applications/Quark.app"),
    };
    return table;
}

// `root` lets the table paths be probed under another tree. For example, root "/tmp/x" and path
// "/Applications/Safari.app" give "/tmp/x/Applications/Safari.app". `desktopApplications` may be
// null.
LooseValue browserBlockingApps(const std::filesystem::path& root,
                               platform::DesktopApplicationCatalog* desktopApplications) {
    LooseValue result = LooseValue::array();
    for (const auto& browser : builtInBrowserTable()) {
        if (browser.path.empty()) continue;
        // relative_path drops the leading "/"; without it, operator/ would treat the absolute
        // table path as replacing `root` entirely.
        std::filesystem::path installed =
            root / std::filesystem::path(browser.path).relative_path();
        std::error_code error;
        // The error_code overload never throws: a path that cannot be checked counts as absent,
        // and the browser is left out.
        if (!std::filesystem::exists(installed, error)) continue;
        // The reported path is the table path, not the path under `root`.
        result.push_back(LooseValue{{"id", browser.id},
                                    {"bundleIdentifier", browser.bundleIdentifier},
                                    {"name", browser.name},
                                    {"path", browser.path},
                                    {"isRunning", false}});
    }
    // With no catalog, only the table browsers that were found are returned.
    if (desktopApplications == nullptr) return result;
    std::vector<platform::DesktopApplication> browsers;
    // Elements are moved out of the list the catalog returns, so each entry must not be used after
    // it is pushed.
    for (auto& application : desktopApplications->installedApplications()) {
        // Applications without an id or a program path are skipped before the browser test.
        if (application.id.empty() || application.program.empty()) continue;
        if (platform::isWebBrowser(application)) browsers.push_back(std::move(application));
    }
    // Sorting by id makes the appended part independent of the order the catalog lists
    // applications in.
    std::sort(browsers.begin(), browsers.end(),
              [](const auto& left, const auto& right) { return left.id < right.id; });
    for (const auto& browser : browsers) {
        // A catalog application has no separate bundle identifier here, so its id fills both
        // fields, and its program path becomes "path".
        result.push_back(LooseValue{{"id", browser.id},
                                    {"bundleIdentifier", browser.id},
                                    {"name", browser.name},
                                    {"path", browser.program.string()},
                                    {"isRunning", false}});
    }
    return result;
}

}  // namespace quillaro::app
