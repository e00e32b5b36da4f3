/*
 * Tests the built-in browser table, the list of browsers to block, and the merge of two target
 * lists. browserBlockingApps resolves each table path under a given root folder and keeps the ones
 * present there. It can also take a desktop application catalog, whose browsers it appends after
 * the table's. A temporary directory serves as that root, so installs are simulated by creating
 * folders, files and links beneath it. mergeUniqueByKeys is checked with the application merge
 * keys and, for non-list input, the website ones.
 */
#include <gtest/gtest.h>

#include <set>

#include "quillaro/app/BrowserBlockingApps.hpp"
#include "quillaro/app/SessionMerge.hpp"
#include "quillaro/platform/FakeDesktopApplicationCatalog.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

// The table has 42 unique ids. All but two entries have an id equal to their bundle identifier and
// a path of "/Applications/<name>.app". The ".system" entry lives under /System/Applications, and
// the canary entry has its own path.
TEST(BrowserBlockingAppsTest, TableHasFortyTwoBrowsersInItsOrder) {
    const auto& table = builtInBrowserTable();
    ASSERT_EQ(table.size(), 42u);
    EXPECT_EQ(table.front().bundleIdentifier, "com.google.Chrome");
    EXPECT_EQ(table.back().bundleIdentifier, "com.quark.desktop");
    // Collecting ids in a set catches duplicates: any shared id would leave the final size below
    // 42.
    std::set<std::string_view> ids;
    for (const auto& browser : table) {
        ids.insert(browser.id);
        if (browser.id == "com.apple.Safari.system") {
            EXPECT_EQ(browser.path, "/System/Applications/Safari.app");
        } else if (browser.id == "com.google.Chrome.canary") {
            EXPECT_EQ(browser.path, "/Applications/Google Chrome Canary.app");
        } else {
            EXPECT_EQ(browser.id, browser.bundleIdentifier);
            EXPECT_EQ(browser.path, "/Applications/" + std::string(browser.name) + ".app");
        }
    }
    EXPECT_EQ(ids.size(), 42u);
}

// An empty root lists nothing. A table path counts as installed when something exists there, even
// a plain file, but a dangling link and names missing from the table do not. Results follow table
// order and report paths without the root prefix, with isRunning false.
TEST(BrowserBlockingAppsTest, KeepsExactlyTheInstalledBrowsersInTableOrder) {
    testing::TemporaryDirectory root("browsers");
    EXPECT_EQ(browserBlockingApps(root.path()), LooseValue::array());

    std::filesystem::create_directories(root / "System/Applications/Safari.app");
    std::filesystem::create_directories(root / "Applications/Safari.app");
    root.write("Applications/Vivaldi.app", "a file counts too");
    std::filesystem::create_directories(root / "Applications/Unknown Browser.app");
    std::filesystem::create_symlink(root / "nowhere", root / "Applications/Arc.app");

    LooseValue apps = browserBlockingApps(root.path());
    ASSERT_EQ(apps.size(), 3u);
    // The /Applications entry precedes the ".system" entry, which shares its bundle identifier but
    // keeps its own id.
    EXPECT_EQ(apps[0], (LooseValue{{"id", "com.apple.Safari"},
                                   {"bundleIdentifier", "com.apple.Safari"},
                                   {"name", "Safari"},
                                   {"path", "/Applications/Safari.app"},
                                   {"isRunning", false}}));
    EXPECT_EQ(apps[1]["id"], "com.apple.Safari.system");
    EXPECT_EQ(apps[1]["bundleIdentifier"], "com.apple.Safari");
    EXPECT_EQ(apps[1]["path"], "/System/Applications/Safari.app");
    EXPECT_EQ(apps[2]["id"], "com.vivaldi.Vivaldi");
}

// A catalog entry counts as a browser when its categories contain exactly "WebBrowser" or its MIME
// types contain an http or https scheme handler. "WebBrowsers", mail, ftp and text types alone do
// not qualify. Catalog browsers follow the table's and come out as by-http, by-https, chromium,
// which is not the catalog's order. Each uses its id as both id and bundle identifier and its
// program as path.
TEST(BrowserBlockingAppsTest, InstalledDesktopBrowsersFollowTheTableByTheirPrograms) {
    testing::TemporaryDirectory root("browsers-desktop");
    std::filesystem::create_directories(root / "Applications/Firefox.app");
    auto application = [](std::string id, std::vector<std::string> categories,
                          std::vector<std::string> mimeTypes) {
        platform::DesktopApplication entry;
        entry.id = id;
        entry.name = "Name of " + id;
        entry.program = "/opt/" + id + "/run";
        entry.categories = std::move(categories);
        entry.mimeTypes = std::move(mimeTypes);
        return entry;
    };
    platform::FakeDesktopApplicationCatalog catalog({
        application("text-editor", {"Utility", "TextEditor"}, {"text/plain"}),
        application("chromium", {"Network", "WebBrowser"}, {"text/html"}),
        application("by-https", {}, {"x-scheme-handler/https"}),
        application("by-http", {"Network"}, {"text/html", "x-scheme-handler/http"}),
        application("mail", {"Network", "Email"}, {"x-scheme-handler/mailto"}),
        application("web-browser-in-name", {"WebBrowsers"}, {"x-scheme-handler/ftp"}),
    });
    LooseValue apps = browserBlockingApps(root.path(), &catalog);
    std::vector<std::string> ids;
    for (const auto& app : apps) ids.push_back(app["id"]);
    EXPECT_EQ(ids,
              (std::vector<std::string>{"org.mozilla.firefox", "by-http", "by-https", "chromium"}));
    EXPECT_EQ(apps[3], (LooseValue{{"id", "chromium"},
                                   {"bundleIdentifier", "chromium"},
                                   {"name", "Name of chromium"},
                                   {"path", "/opt/chromium/run"},
                                   {"isRunning", false}}));
    // Read afresh on every call: a browser installed meanwhile is listed at once.
    catalog.set({application("newly-installed", {"WebBrowser"}, {})});
    // catalog.set replaces the whole list, so the new browser is the only catalog entry and lands
    // last.
    EXPECT_EQ(browserBlockingApps(root.path(), &catalog).back()["id"], "newly-installed");
}

// An element's identity is the first merge key that holds a non-empty string, and it is dropped
// when it is not a dictionary, has no such key, or its identity text was already seen under any
// key. Traced: 1 is "a"; 2 skips the empty bundle identifier for "b"; the text and 3 are dropped;
// 4 skips the number for "c"; 5 ("a") and 6 ("b") repeat; 7 is "d"; 8 repeats "d".
TEST(SessionMergeTest, FirstIdentityWinsAcrossKeys) {
    LooseValue first = {{{"bundleIdentifier", "a"}, {"n", 1}},
                        {{"bundleIdentifier", ""}, {"id", "b"}, {"n", 2}},
                        "not a dictionary",
                        {{"n", 3}},
                        {{"bundleIdentifier", 5}, {"id", "c"}, {"n", 4}}};
    LooseValue second = {{{"id", "a"}, {"n", 5}},
                         {{"bundleIdentifier", "b"}, {"n", 6}},
                         {{"bundleIdentifier", "d"}, {"n", 7}},
                         {{"bundleIdentifier", "d"}, {"n", 8}}};
    LooseValue merged = mergeUniqueByKeys(first, second, applicationMergeKeys());
    std::vector<int> kept;
    for (const auto& element : merged) kept.push_back(element["n"]);
    EXPECT_EQ(kept, (std::vector<int>{1, 2, 4, 7}));
    // Inputs that are not lists merge to an empty list.
    EXPECT_EQ(mergeUniqueByKeys("x", LooseValue(), websiteMergeKeys()), LooseValue::array());
}

}  // namespace
}  // namespace quillaro::app
