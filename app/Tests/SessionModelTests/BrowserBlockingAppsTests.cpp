#include <gtest/gtest.h>

#include <set>

#include "quillaro/app/BrowserBlockingApps.hpp"
#include "quillaro/app/SessionMerge.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

TEST(BrowserBlockingAppsTest, TableHasFortyTwoBrowsersInItsOrder) {
    const auto& table = builtInBrowserTable();
    ASSERT_EQ(table.size(), 42u);
    EXPECT_EQ(table.front().bundleIdentifier, "com.google.Chrome");
    EXPECT_EQ(table.back().bundleIdentifier, "com.quark.desktop");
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
    EXPECT_EQ(mergeUniqueByKeys("x", LooseValue(), websiteMergeKeys()), LooseValue::array());
}

}  // namespace
}  // namespace quillaro::app
