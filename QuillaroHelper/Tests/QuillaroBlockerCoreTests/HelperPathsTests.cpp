// HelperPaths: every variable with its default, the dry-run switch and the derived locations.

#include <gtest/gtest.h>

#include <filesystem>

#include "QuillaroBlockerCore/HelperPaths.hpp"

namespace quillaro::helper {
namespace {

// With no variables set, each accessor returns its built-in default. The derived locations hang
// off two bases: the state files sit inside the state directory. The protocol and event files sit
// in the parent of the command directory, not inside it.
TEST(HelperPathsTest, EmptyEnvironmentGivesEveryDefault) {
    // The variables are passed in as an argument, so the result depends only on the entries listed
    // here.
    const HelperPaths paths = HelperPaths::fromEnvironment({});
    EXPECT_EQ(paths.hostsPath(), "/etc/hosts");
    EXPECT_EQ(paths.pfConfPath(), "/etc/pf.conf");
    EXPECT_EQ(paths.pfAnchorPath(), "/etc/pf.anchors/at.vorn.quillaro");
    EXPECT_EQ(paths.pfTokenPath(), "/etc/QuillaroPFToken");
    EXPECT_EQ(paths.resolverDirectory(), "/etc/resolver");
    EXPECT_EQ(paths.stateDirectory(), "/Library/Application Support/Quillaro");
    EXPECT_EQ(paths.commandDirectory(), "/Users/Shared/Quillaro/Commands");
    // Dry run is off when its variable is absent.
    EXPECT_FALSE(paths.dryRun());

    EXPECT_EQ(paths.statePath(), "/Library/Application Support/Quillaro/active-session.json");
    EXPECT_EQ(paths.hostsBackupPath(), "/Library/Application Support/Quillaro/hosts.backup");
    EXPECT_EQ(paths.resolverManifestPath(),
              "/Library/Application Support/Quillaro/resolver-manifest.json");
    EXPECT_EQ(paths.resolverBackupDirectory(),
              "/Library/Application Support/Quillaro/resolver-backups");
    EXPECT_EQ(paths.commandProtocolPath(), "/Users/Shared/Quillaro/helper-protocol-v1");
    EXPECT_EQ(paths.blockedApplicationEventsPath(),
              "/Users/Shared/Quillaro/blocked-app-events.json");
    // The id is used unchanged as the file stem: "abc" becomes "abc.request.json" inside the
    // command directory.
    EXPECT_EQ(paths.commandRequestPath("abc"), "/Users/Shared/Quillaro/Commands/abc.request.json");
    EXPECT_EQ(paths.commandResponsePath("abc"),
              "/Users/Shared/Quillaro/Commands/abc.response.json");
}

// Each variable replaces exactly one base location, and the derived paths follow it. The
// lower-case key is ignored, so names match case by case.
TEST(HelperPathsTest, EachVariableMovesItsLocationVerbatim) {
    const HelperPaths paths = HelperPaths::fromEnvironment({
        {"QUILLARO_HOSTS_PATH", "/t/hosts"},
        {"QUILLARO_PF_CONF_PATH", "/t/pf.conf"},
        {"QUILLARO_PF_ANCHOR_PATH", "/t/anchor"},
        {"QUILLARO_PF_TOKEN_PATH", "/t/token"},
        {"QUILLARO_RESOLVER_DIR", "/t/resolver"},
        {"QUILLARO_STATE_DIR", "/t/state"},
        {"QUILLARO_COMMAND_DIR", "/t/q/P"},
        {"quillaro_hosts_path", "/wrong-case"},
    });
    EXPECT_EQ(paths.hostsPath(), "/t/hosts");
    EXPECT_EQ(paths.pfConfPath(), "/t/pf.conf");
    EXPECT_EQ(paths.pfAnchorPath(), "/t/anchor");
    EXPECT_EQ(paths.pfTokenPath(), "/t/token");
    EXPECT_EQ(paths.resolverDirectory(), "/t/resolver");
    // Derived state paths follow the moved state directory: "/t/state" plus "active-session.json".
    EXPECT_EQ(paths.statePath(), "/t/state/active-session.json");
    EXPECT_EQ(paths.resolverBackupDirectory(), "/t/state/resolver-backups");
    EXPECT_EQ(paths.commandRequestPath("x"), "/t/q/P/x.request.json");
    // The command directory "/t/q/P" has the parent "/t/q", so the shared files land there.
    EXPECT_EQ(paths.commandProtocolPath(), "/t/q/helper-protocol-v1");
    EXPECT_EQ(paths.blockedApplicationEventsPath(), "/t/q/blocked-app-events.json");

    // A trailing "/" names the same shared folder.
    const HelperPaths trailing =
        HelperPaths::fromEnvironment({{"QUILLARO_COMMAND_DIR", "/t/q/P/"}});
    // With a trailing separator the parent is still "/t/q", not "/t/q/P".
    EXPECT_EQ(trailing.commandProtocolPath(), "/t/q/helper-protocol-v1");
    EXPECT_EQ(trailing.blockedApplicationEventsPath(), "/t/q/blocked-app-events.json");
    // The request and response files keep a single separator even though the directory ends in
    // "/".
    EXPECT_EQ(trailing.commandResponsePath("x"), "/t/q/P/x.response.json");
}

// A variable set to the empty string still counts as set. Relative values are resolved against the
// working directory as written, with no trimming of spaces and no expansion of "~".
TEST(HelperPathsTest, EmptyAndRelativeValues) {
    const HelperPaths empty = HelperPaths::fromEnvironment({{"QUILLARO_STATE_DIR", ""}});
    EXPECT_EQ(empty.stateDirectory(), "");  // not replaced by the default
    EXPECT_NE(empty.stateDirectory(), "/Library/Application Support/Quillaro");

    const HelperPaths relative = HelperPaths::fromEnvironment({{"QUILLARO_HOSTS_PATH", "x/hosts"}});
    // "x/hosts" becomes the current directory joined with "x/hosts", compared as a path.
    EXPECT_EQ(relative.hostsPath(), std::filesystem::current_path() / "x/hosts");
    const HelperPaths tilde = HelperPaths::fromEnvironment({{"QUILLARO_HOSTS_PATH", " ~/h "}});
    // The spaces are kept and "~" is an ordinary character, so " ~/h " is just another relative
    // path.
    EXPECT_EQ(tilde.hostsPath(), std::filesystem::current_path() / " ~/h ");
}

// Only the exact text "1" turns dry run on. Other true-looking words, padded or zero-prefixed
// forms, case variants and empty text all leave it off.
TEST(HelperPathsTest, DryRunOnlyForExactlyOne) {
    EXPECT_TRUE(HelperPaths::fromEnvironment({{"QUILLARO_DRY_RUN", "1"}}).dryRun());
    for (const char* value : {"true", "yes", " 1", "1 ", "01", "", "0", "TRUE"}) {
        // The value is printed in quotes so that a failure shows any leading or trailing space.
        EXPECT_FALSE(HelperPaths::fromEnvironment({{"QUILLARO_DRY_RUN", value}}).dryRun())
            << "\"" << value << "\"";
    }
}

}  // namespace
}  // namespace quillaro::helper
