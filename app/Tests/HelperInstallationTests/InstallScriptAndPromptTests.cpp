/*
 * Checks how the helper install script is found and vetted, and how the local administrator prompt
 * runs a command. findInstallScriptPath and findTrustedInstallScript climb from each start folder
 * looking for scripts/install-helper.sh. They accept a copy only when neither the file nor any
 * folder above it can be changed by anyone but its owner. The trusted result carries the bytes
 * that were checked, and installScriptInvocation runs those bytes whatever the path points at
 * later. The prompt tests run real shell commands through SystemToolRunner and compare the exit
 * status and output.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestFiles.hpp"
#include "quillaro/app/HelperInstallScript.hpp"
#include "quillaro/platform/LocalAdministratorPrompt.hpp"
#include "quillaro/support/ToolRunner.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

// From checkout/build/app/Tests the search climbs through Tests, app and build to checkout, where
// scripts/install-helper.sh sits. Neither the empty first start nor the trailing slash stops it.
TEST(InstallScriptSearchTest, FindsTheScriptThreeFoldersUp) {
    testing::TemporaryDirectory root("script-search");
    test::writeScript(root / "checkout/scripts/install-helper.sh", "exit 0");
    std::filesystem::create_directories(root / "checkout/build/app/Tests");
    EXPECT_EQ(findInstallScriptPath({"", root / "checkout/build/app/Tests/"}),
              (root / "checkout/scripts/install-helper.sh").string());
    // The resource folder comes first.
    test::writeScript(root / "Resources/scripts/install-helper.sh", "exit 0");
    // Both starts would find a script, since checkout/build reaches checkout one folder up, so the
    // first start in the list wins.
    EXPECT_EQ(findInstallScriptPath({root / "Resources", root / "checkout/build"}),
              (root / "Resources/scripts/install-helper.sh").string());
    // Neither the root folder nor an empty start yields a script, and the answer is then an empty
    // string rather than an error.
    EXPECT_EQ(findInstallScriptPath({"/", ""}), "");
}

TEST(InstallScriptSearchTest, AtMostTwelveFoldersFromEachStart) {
    testing::TemporaryDirectory root("script-depth");
    test::writeScript(root / "scripts/install-helper.sh", "exit 0");
    std::filesystem::path eleven = root.path();
    // Builds root/d1/.../d11, so root, where scripts lives, is eleven parents above eleven and
    // twelve above twelve.
    for (int depth = 1; depth <= 11; ++depth) eleven /= "d" + std::to_string(depth);
    const auto twelve = eleven / "d12";
    std::filesystem::create_directories(twelve);
    const std::string script = (root / "scripts/install-helper.sh").string();
    // From eleven, the start plus eleven parents reach root. From twelve, root would be the
    // thirteenth folder, past the limit.
    EXPECT_EQ(findInstallScriptPath({eleven}), script);
    EXPECT_EQ(findInstallScriptPath({twelve}), "");
    // The limit holds per start folder: the second one starts afresh.
    EXPECT_EQ(findInstallScriptPath({twelve, eleven}), script);
}

TEST(InstallScriptSearchTest, RunsOnlyScriptsNobodyElseCanChange) {
    testing::TemporaryDirectory root("script-trust");
    const auto script = root / "scripts/install-helper.sh";
    // The cases run in order on one file, each prepare changing what the one before left, so
    // reordering them changes what each case tests.
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool trusted;
    };
    const Case cases[] = {
        {"owned by us, 0755", [&] { test::writeScript(script, "exit 0"); }, true},
        {"group-writable", [&] { ::chmod(script.c_str(), 0775); }, false},
        {"world-writable", [&] { ::chmod(script.c_str(), 0757); }, false},
        {"not executable", [&] { ::chmod(script.c_str(), 0644); }, false},
        {"owned by someone else",
         [&] {
             ::chmod(script.c_str(), 0755);
             // Only root can give a file away; without root the script stays ours, and trusted.
             if (::geteuid() == 0) {
                 // A failing ASSERT here only leaves the lambda. The failure is still reported,
                 // and the case then checks the file with its ownership unchanged.
                 ASSERT_EQ(::chown(script.c_str(), 65534, 65534), 0);
             }
         },
         ::geteuid() != 0},
        {"a link to a trusted script",
         [&] {
             // The link sits at the script path while its target passes every other check, so the
             // refusal comes from the link alone.
             std::filesystem::remove(script);
             test::writeScript(root / "real.sh", "exit 0");
             std::filesystem::create_symlink(root / "real.sh", script);
         },
         false},
        {"a folder",
         [&] {
             // A folder at the script path is refused even after chmod 0755 gives it permissions
             // that would otherwise pass.
             std::filesystem::remove(script);
             std::filesystem::create_directory(script);
             ::chmod(script.c_str(), 0755);
         },
         false},
    };
    for (const auto& c : cases) {
        c.prepare();
        EXPECT_EQ(isTrustedInstallScript(script), c.trusted) << c.what;
        // The search skips a refused candidate instead of returning it, so an untrusted script
        // gives an empty result.
        EXPECT_EQ(findInstallScriptPath({root.path()}), c.trusted ? script.string() : "") << c.what;
    }
}

// Every folder from "/" down to the script must be safe too: one that others may write (sticky
// or not) lets them swap the script's folder for their own.
TEST(InstallScriptSearchTest, RefusesAScriptBelowAFolderOthersMayWrite) {
    testing::TemporaryDirectory root("script-folders");
    const auto script = root / "checkout/scripts/install-helper.sh";
    test::writeScript(script, "exit 0");
    ::chmod((root / "checkout").c_str(), 0755);
    ASSERT_TRUE(isTrustedInstallScript(script));
    // Fully writable, writable with the sticky bit, and group-writable each make the checkout
    // folder unsafe for the script below it.
    for (mode_t mode : {0777, 01777, 0775}) {
        ::chmod((root / "checkout").c_str(), mode);
        EXPECT_FALSE(isTrustedInstallScript(script)) << std::oct << mode;
        EXPECT_EQ(findInstallScriptPath({root / "checkout/build"}), "") << std::oct << mode;
    }
    ::chmod((root / "checkout").c_str(), 0755);
    // The system's temporary folder is writable by everyone.
    testing::TemporaryDirectory belowTmp("/tmp/script-in-tmp");
    // The absolute path given to TemporaryDirectory puts this script below /tmp, so the search
    // refuses it.
    test::writeScript(belowTmp / "scripts/install-helper.sh", "exit 0");
    EXPECT_EQ(findInstallScriptPath({belowTmp.path()}), "");
    // Nothing relative to the working folder.
    EXPECT_EQ(findInstallScriptPath({"checkout"}), "");
}

// The script found is run from the bytes that were checked: a link above it that is flipped
// afterwards to another user's folder changes nothing that runs.
TEST(InstallScriptSearchTest, RunsTheCheckedScriptEvenWhenALinkAboveItChanges) {
    testing::TemporaryDirectory root("script-flip");
    const auto marker = root / "ran";
    test::writeScript(root / "good/install-helper.sh", "echo good > '" + marker.string() + "'");
    test::writeScript(root / "evil/install-helper.sh", "echo evil > '" + marker.string() + "'");
    std::filesystem::create_directories(root / "checkout");
    // Here the scripts folder is a link. Unlike a link at the script itself, a linked folder above
    // the script is accepted.
    std::filesystem::create_symlink(root / "good", root / "checkout/scripts");
    auto script = findTrustedInstallScript({root / "checkout"});
    ASSERT_TRUE(script);
    // path keeps the location through the link, not the folder the link resolves to.
    EXPECT_EQ(script->path, (root / "checkout/scripts/install-helper.sh").string());

    // Re-pointing the link after the check makes the stored path name the other script, whose
    // marker would read evil.
    std::filesystem::remove(root / "checkout/scripts");
    std::filesystem::create_symlink(root / "evil", root / "checkout/scripts");
    support::SystemToolRunner runner;
    // installScriptInvocation builds the shell command from the stored bytes, so sh runs the
    // checked content. The marker reading good shows the file now behind the path never ran.
    auto result = runner.run("/bin/sh", {"-c", installScriptInvocation(*script)});
    ASSERT_TRUE(result.launched);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(testing::readFile(marker), "good\n");
}

TEST(LocalAdministratorPromptTest, RootRunsDirectlyOthersThroughPkexecOrNotAtAll) {
    testing::TemporaryDirectory root("prompt");
    support::SystemToolRunner runner;
    // Prints the effective uid and an argument holding a single quote, then exits 3. Both the
    // output and the exit status show how the command was passed on.
    const std::string command = "printf '%s|' \"$(id -u)\" 'it'\"'\"'s'; exit 3";

    // With true in the first field the command runs straight through the shell, so the pkexec path
    // is never used; no file exists there yet.
    platform::LocalAdministratorPrompt asRoot(runner,
                                              {true, (root / "pkexec").string(), "/bin/sh"});
    auto direct = asRoot.runAsAdministrator(command);
    EXPECT_EQ(direct.exitStatus, 3);
    EXPECT_EQ(direct.output, std::to_string(::geteuid()) + "|it's|");

    // A pkexec stand-in that records what it was asked to run, then runs it.
    test::writeScript(root / "pkexec", "printf 'pkexec:%s;' \"$*\" | head -c 12; exec \"$@\"");
    // head -c 12 keeps only pkexec:/bin/, twelve bytes, enough to show that pkexec's first
    // argument is the shell path. The script then execs without raising privileges, so the printed
    // uid is still ours.
    platform::LocalAdministratorPrompt asUser(runner,
                                              {false, (root / "pkexec").string(), "/bin/sh"});
    auto viaPkexec = asUser.runAsAdministrator(command);
    EXPECT_EQ(viaPkexec.exitStatus, 3);
    EXPECT_EQ(viaPkexec.output, "pkexec:/bin/" + std::to_string(::geteuid()) + "|it's|");

    platform::LocalAdministratorPrompt noPrompt(runner,
                                                {false, (root / "missing").string(), "/bin/sh"});
    // The command would create ran. With pkexec missing, the result is -1 with the fixed message,
    // and the absent file shows nothing ran.
    auto refused = noPrompt.runAsAdministrator("touch '" + (root / "ran").string() + "'");
    EXPECT_EQ(refused.exitStatus, -1);
    EXPECT_EQ(refused.output, platform::LocalAdministratorPrompt::kNoPromptMessage);
    EXPECT_FALSE(std::filesystem::exists(root / "ran"));
}

}  // namespace
}  // namespace quillaro::app
