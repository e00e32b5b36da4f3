/*
 * Checks the paths AppPaths builds: for a given home, where shared, installed and per-user files
 * lie; how forCurrentUser picks home and config folder from an environment map; and how rootedAt
 * moves every literal below a root.
 */
#include <gtest/gtest.h>

#include "quillaro/platform/AppPaths.hpp"

namespace quillaro::platform {
namespace {

TEST(AppPathsTest, DefaultsAreTheApplicationsLiterals) {
    // Most paths are fixed literals and ignore both arguments; only the controlled browser profile
    // follows the home and only the defaults file follows the config folder.
    AppPaths paths = AppPaths::forHome("/home/user", "/home/user/.config");
    EXPECT_EQ(paths.sharedDirectory, "/Users/Shared/Quillaro");
    EXPECT_EQ(paths.commandDirectory, "/Users/Shared/Quillaro/Commands");
    EXPECT_EQ(paths.helperProtocolPath, "/Users/Shared/Quillaro/helper-protocol-v1");
    EXPECT_EQ(paths.blockedAppEventsPath, "/Users/Shared/Quillaro/blocked-app-events.json");
    EXPECT_EQ(paths.installedHelperPath, "/Library/PrivilegedHelperTools/at.vorn.quillaro.helper");
    EXPECT_EQ(paths.installedLaunchDaemonPath,
              "/Library/LaunchDaemons/at.vorn.quillaro.helper.plist");
    EXPECT_EQ(paths.chromeExecutablePath,
              "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
    EXPECT_EQ(paths.defaultControlledChromeProfilePath(),
              "/home/user/Library/Application Support/Quillaro/ControlledChrome/Profile");
    EXPECT_EQ(paths.userDefaultsPath, "/home/user/.config/Quillaro/at.vorn.quillaro.json");
    EXPECT_EQ(paths.commandRequestPath("abc"), "/Users/Shared/Quillaro/Commands/abc.request.json");
    EXPECT_EQ(paths.temporaryCommandRequestPath("abc"),
              "/Users/Shared/Quillaro/Commands/abc.request.json.tmp");
    EXPECT_EQ(paths.commandResponsePath("abc"),
              "/Users/Shared/Quillaro/Commands/abc.response.json");
    // No resource folder: the empty string stands in its place.
    EXPECT_EQ(paths.bundledHelperPath(), "QuillaroHelper/at.vorn.quillaro.helper");
    EXPECT_EQ(paths.bundledLaunchDaemonPath(), "QuillaroHelper/at.vorn.quillaro.helper.plist");
    EXPECT_EQ(paths.controllerRecordPath(),
              "/Library/PrivilegedHelperTools/at.vorn.quillaro.helper.controller");
}

TEST(AppPathsTest, CurrentUserReadsOnlyHomeAndAnAbsoluteConfigFolder) {
    // A relative XDG_CONFIG_HOME is ignored, so the defaults file falls back to HOME/.config.
    auto relative = AppPaths::forCurrentUser({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel/cfg"}});
    EXPECT_EQ(relative.userDefaultsPath, "/h/.config/Quillaro/at.vorn.quillaro.json");
    auto absolute = AppPaths::forCurrentUser(
        {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/cfg"}, {"QUILLARO_COMMAND_DIR", "/elsewhere"}});
    EXPECT_EQ(absolute.userDefaultsPath, "/cfg/Quillaro/at.vorn.quillaro.json");
    EXPECT_EQ(absolute.commandDirectory, "/Users/Shared/Quillaro/Commands");
    auto noHome = AppPaths::forCurrentUser({});
    // Even with no HOME in the map, a nonempty home is still found.
    EXPECT_FALSE(noHome.home.empty());
}

TEST(AppPathsTest, RootedPathsMirrorTheLiteralsBelowTheRoot) {
    // Beyond the literals, rootedAt also puts home at root/home, the config folder at root/config
    // and resources at root/Resources.
    AppPaths paths = AppPaths::rootedAt("/tmp/x");
    EXPECT_EQ(paths.commandDirectory, "/tmp/x/Users/Shared/Quillaro/Commands");
    EXPECT_EQ(paths.helperProtocolPath, "/tmp/x/Users/Shared/Quillaro/helper-protocol-v1");
    EXPECT_EQ(paths.installedHelperPath,
              "/tmp/x/Library/PrivilegedHelperTools/at.vorn.quillaro.helper");
    EXPECT_EQ(paths.home, "/tmp/x/home");
    EXPECT_EQ(paths.bundledHelperPath(), "/tmp/x/Resources/QuillaroHelper/at.vorn.quillaro.helper");
    EXPECT_EQ(paths.userDefaultsPath, "/tmp/x/config/Quillaro/at.vorn.quillaro.json");
}

}  // namespace
}  // namespace quillaro::platform
