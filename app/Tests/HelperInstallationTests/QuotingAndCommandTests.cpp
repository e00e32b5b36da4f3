/*
 * Tests quoting and the install commands built for macOS and for the local script.
 * shellQuotedString and appleScriptQuotedString are checked against examples and a real shell, and
 * the osascript prompt must pass the command as one AppleScript string. macOSHelperInstallCommand
 * is split into its && steps, and is also run through /bin/sh with every system tool replaced by a
 * logging recorder. That lets awkward paths, planted links and another user's shared folder be
 * checked on an ordinary machine. localHelperInstallCommand must give each location to the script
 * as one word.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "TestFiles.hpp"
#include "quillaro/app/HelperInstallCommand.hpp"
#include "quillaro/platform/OsascriptAdministratorPrompt.hpp"
#include "quillaro/platform/ShellQuoting.hpp"
#include "quillaro/support/RecordingToolRunner.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

using platform::appleScriptQuotedString;
using platform::shellQuotedString;

// Texts a shell would otherwise split, expand or substitute: quotes, backslashes, $() and
// backticks, globs, tabs, newlines, a trailing backslash and the empty string.
const std::vector<std::string> kAwkwardTexts = {
    "plain",  "O'Hare",     "with space", "back\\slash", "\"double\"",
    "''",     "$(echo no)", "`echo no`",  "semi;colon",  "new\nline",
    "*glob?", "tab\there",  "",           "end\\",       "it's \"both\" \\ ",
};

TEST(ShellQuotingTest, ExamplesOfTheQuotingRules) {
    // A single quote closes the quoted text, adds an escaped quote and reopens, so O'Hare becomes
    // 'O'\''Hare'. The empty string still gives a pair of quotes, so it stays one word.
    EXPECT_EQ(shellQuotedString("O'Hare"), "'O'\\''Hare'");
    EXPECT_EQ(shellQuotedString(""), "''");
    // AppleScript literals are wrapped in double quotes, with backslash and double quote each
    // escaped by a backslash.
    EXPECT_EQ(appleScriptQuotedString("a\\b\"c"), "\"a\\\\b\\\"c\"");
    // Backslashes first: the escape added for a quote is not doubled.
    EXPECT_EQ(appleScriptQuotedString("\""), "\"\\\"\"");
}

TEST(ShellQuotingTest, RealShellGivesBackEveryTextAsOneWord) {
    for (const auto& text : kAwkwardTexts) {
        // shellWords lets a real shell split the quoted text, and each text must come back
        // unchanged as exactly one word.
        EXPECT_EQ(test::shellWords(shellQuotedString(text)), std::vector<std::string>{text})
            << text;
    }
}

TEST(OsascriptAdministratorPromptTest, RunsOneAppleScriptStringHoldingTheCommand) {
    support::RecordingToolRunner runner;
    // The queued reply is a cancelled prompt's output and status, which the prompt passes through
    // unchanged.
    runner.enqueue(support::RecordingToolRunner::success("User canceled. (-128)\n", 1));
    platform::OsascriptAdministratorPrompt prompt(runner);
    const std::string command = "/bin/mkdir -p '/Users/Shared/Quil\"laro' 'a\\b'";
    auto result = prompt.runAsAdministrator(command);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.output, "User canceled. (-128)\n");
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].executable, "/usr/bin/osascript");
    // The whole command becomes one -e argument: a do shell script literal with its double quotes
    // and backslashes escaped, followed by with administrator privileges.
    EXPECT_EQ(runner.calls()[0].arguments,
              (std::vector<std::string>{
                  "-e",
                  "do shell script \"/bin/mkdir -p '/Users/Shared/Quil\\\"laro' 'a\\\\b'\" "
                  "with administrator privileges"}));

    support::RecordingToolRunner failing;
    support::ToolResult unlaunched;
    // A tool that could not start gives -1, with the launch error as the output.
    unlaunched.launchError = "No such file or directory";
    failing.enqueue(unlaunched);
    auto notStarted = platform::OsascriptAdministratorPrompt(failing).runAsAdministrator("true");
    EXPECT_EQ(notStarted.exitStatus, -1);
    EXPECT_EQ(notStarted.output, "No such file or directory");
}

// Field order: installed helper, installed property list, shared folder, command folder, readiness
// file.
HelperInstallTargets defaultTargets() {
    return HelperInstallTargets{"/Library/PrivilegedHelperTools/at.vorn.quillaro.helper",
                                "/Library/LaunchDaemons/at.vorn.quillaro.helper.plist",
                                "/Users/Shared/Quillaro", "/Users/Shared/Quillaro/Commands",
                                "/Users/Shared/Quillaro/helper-protocol-v1"};
}

// Splits at every occurrence of separator and keeps empty pieces, so there is always at least one
// part. split("a && b", " && ") gives a and b, while a text ending in the separator leaves an
// empty last part.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (auto at = text.find(separator); at != std::string::npos;
         at = text.find(separator, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

TEST(MacOSInstallCommandTest, StepsForTheFixedLocations) {
    const std::string resources = "/Applications/Quillaro.app/Contents/Resources/QuillaroHelper/";
    std::string command =
        macOSHelperInstallCommand(defaultTargets(), resources + "at.vorn.quillaro.helper",
                                  resources + "at.vorn.quillaro.helper.plist");
    // The steps are joined by " && ", so a failing step stops the ones after it.
    auto steps = split(command, " && ");
    ASSERT_GE(steps.size(), 15u);
    EXPECT_EQ(steps[0], "/usr/bin/install -d -o root -g wheel /Library/PrivilegedHelperTools");
    EXPECT_EQ(steps[1], "/usr/bin/install -m 755 -o root -g wheel '" + resources +
                            "at.vorn.quillaro.helper' "
                            "'/Library/PrivilegedHelperTools/at.vorn.quillaro.helper'");
    EXPECT_EQ(steps[2], "/usr/bin/install -m 644 -o root -g wheel '" + resources +
                            "at.vorn.quillaro.helper.plist' "
                            "'/Library/LaunchDaemons/at.vorn.quillaro.helper.plist'");
    EXPECT_NE(command.find(" && /bin/mkdir -p '/Users/Shared/Quillaro' "
                           "'/Users/Shared/Quillaro/Commands' && "),
              std::string::npos);
    EXPECT_NE(command.find(" && /bin/chmod -h 1777 '/Users/Shared/Quillaro' "
                           "'/Users/Shared/Quillaro/Commands' && "),
              std::string::npos);
    // The last eight steps boot out the current and older daemons, delete the older files, then
    // bootstrap and kickstart the current daemon. Each bootout is wrapped in ( ... || true), so an
    // absent service does not break the chain.
    const std::vector<std::string> tail(steps.end() - 8, steps.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "(/bin/launchctl bootout system "
                        "'/Library/LaunchDaemons/at.vorn.quillaro.helper.plist' 2>/dev/null || "
                        "true)",
                        "(/bin/launchctl bootout system "
                        "'/Library/LaunchDaemons/at.vorn.quilvane.helper.plist' 2>/dev/null || "
                        "true)",
                        "(/bin/launchctl bootout system "
                        "'/Library/LaunchDaemons/com.quilvane.helper.plist' 2>/dev/null || true)",
                        "(/bin/launchctl bootout 'system/at.vorn.quilvane.helper' 2>/dev/null || "
                        "true)",
                        "(/bin/launchctl bootout 'system/com.quilvane.helper' 2>/dev/null || true)",
                        "/bin/rm -f '/Library/PrivilegedHelperTools/at.vorn.quilvane.helper' "
                        "'/Library/LaunchDaemons/at.vorn.quilvane.helper.plist' "
                        "'/Library/PrivilegedHelperTools/com.quilvane.helper' "
                        "'/Library/LaunchDaemons/com.quilvane.helper.plist'",
                        "/bin/launchctl bootstrap system "
                        "'/Library/LaunchDaemons/at.vorn.quillaro.helper.plist'",
                        "/bin/launchctl kickstart -k 'system/at.vorn.quillaro.helper'"}));
}

// Runs the macOS command with a real /bin/sh, every system tool replaced by a recorder that logs
// its arguments (and does the file work for mkdir, chmod, mktemp, printf, mv and rm here), so
// that the words each tool receives can be compared with the awkward paths they came from.
class MacOSInstallCommandShellTest : public ::testing::Test {
  protected:
    // One recorder script, linked under each tool name, appends a line to the log with its name
    // and arguments separated by NUL. It then does the real work for a few tools, while install
    // and launchctl are only logged.
    void SetUp() override {
        bin_ = root_ / "bin";
        log_ = root_ / "tools.log";
        // chmod drops a leading -h, and stat answers with the owner's uid of its third argument.
        // mv uses only its third and fourth arguments as source and target, with -T so that a
        // folder at the target is replaced rather than moved into.
        test::writeScript(bin_ / "tool",
                          "name=$(basename \"$0\")\n"
                          "{ printf '%s\\0' \"$name\"; for w; do printf '%s\\0' \"$w\"; done; "
                          "printf '\\n'; } >> '" +
                              log_.string() +
                              "'\n"
                              "case \"$name\" in\n"
                              "  mkdir) exec /bin/mkdir \"$@\" ;;\n"
                              "  chmod) [ \"$1\" != -h ] || shift; exec /bin/chmod \"$@\" ;;\n"
                              "  mktemp) exec /bin/mktemp \"$@\" ;;\n"
                              "  printf) exec /usr/bin/printf \"$@\" ;;\n"
                              "  mv) exec /bin/mv -f -T \"$3\" \"$4\" ;;\n"
                              "  rm) exec /bin/rm \"$@\" ;;\n"
                              "  stat) exec /usr/bin/stat -c %u \"$3\" ;;\n"
                              "esac\n"
                              "exit 0");
        for (const char* name :
             {"install", "mkdir", "chmod", "mktemp", "printf", "mv", "rm", "stat", "launchctl"}) {
            std::filesystem::create_symlink(bin_ / "tool", bin_ / name);
        }
    }

    // The command with each absolute tool path replaced by the recorder of the same name.
    std::string withRecorders(std::string command) const {
        for (const char* tool :
             {"/usr/bin/install", "/usr/bin/mktemp", "/usr/bin/printf", "/usr/bin/stat",
              "/bin/mkdir", "/bin/chmod", "/bin/mv", "/bin/rm", "/bin/launchctl"}) {
            std::string name = std::filesystem::path(tool).filename().string();
            std::string replacement = (bin_ / name).string();
            // The search resumes after the inserted text, because a recorder path such as
            // .../bin/mkdir itself contains /bin/mkdir and would otherwise be replaced again and
            // again.
            for (auto at = command.find(tool); at != std::string::npos;
                 at = command.find(tool, at + replacement.size())) {
                command.replace(at, std::string(tool).size(), replacement);
            }
        }
        return command;
    }

    // Every logged call: the tool's name and its arguments.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> result;
        for (const auto& line : split(testing::readFile(log_), "\n")) {
            if (line.empty()) continue;
            // Each call is one log line whose words each end in NUL, so splitting leaves an empty
            // final piece.
            std::vector<std::string> words = split(line, std::string(1, '\0'));
            words.pop_back();  // after the last NUL
            result.push_back(words);
        }
        return result;
    }

    testing::TemporaryDirectory root_{"macos-command"};
    std::filesystem::path bin_;
    std::filesystem::path log_;
};

TEST_F(MacOSInstallCommandShellTest, AwkwardPathsReachEveryToolAsOneWordEach) {
    // The base path holds a space, an apostrophe, double quotes, a backslash and $HOME, so any
    // quoting slip would split a word or expand a variable.
    const std::filesystem::path base = root_ / "Mac HD's \"disk\" \\ $HOME";
    HelperInstallTargets targets{
        (base / "Library/Privileged Tools/at.vorn.quillaro.helper").string(),
        (base / "Library/Launch 'Daemons'/at.vorn.quillaro.helper.plist").string(),
        (base / "Users/Shared/Quill'aro").string(),
        (base / "Users/Shared/Quill'aro/Com mands").string(),
        (base / "Users/Shared/Quill'aro/helper-protocol-v1").string()};
    std::filesystem::create_directories(base / "Users/Shared");
    // A symbolic link planted where the shared folder belongs, pointing at a folder of its own.
    std::filesystem::create_directories(root_ / "victim");
    ::chmod((root_ / "victim").c_str(), 0755);
    // The shared folder's location is a link to a folder of its own, which the command must
    // replace rather than write through.
    std::filesystem::create_directory_symlink(root_ / "victim", targets.sharedDirectory);

    const std::string bundledHelper =
        (base / "Quillaro \"2\".app/Res/at.vorn.quillaro.helper").string();
    const std::string bundledPlist = (base / "Quillaro \"2\".app/Res/helper.plist").string();
    std::string command = macOSHelperInstallCommand(targets, bundledHelper, bundledPlist);

    // The command goes through AppleScript as one string literal: the literal's content, with
    // its escapes undone, is the command itself.
    std::string literal = appleScriptQuotedString(command);
    // Undoes the literal's escapes by dropping the outer quotes and each escaping backslash,
    // keeping the character after it. For the literal "a\\b" this leaves a\b.
    std::string unescaped;
    for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
        if (literal[i] == '\\') ++i;
        unescaped += literal[i];
    }
    EXPECT_EQ(unescaped, command);

    // Runs the real command in sh, with the tool paths sent to the recorders.
    auto result = support::runTool("/bin/sh", {"-c", withRecorders(command)});
    ASSERT_EQ(result.exitStatus, 0) << result.output;

    const std::string tools = (base / "Library/Privileged Tools").string();
    const std::string daemons = (base / "Library/Launch 'Daemons'").string();
    std::vector<std::vector<std::string>> interesting;
    // Keeps install, launchctl and mkdir calls, and the rm call with more than two arguments,
    // which deletes the older files.
    for (const auto& call : calls()) {
        if (call[0] == "install" || call[0] == "launchctl" || call[0] == "mkdir" ||
            (call[0] == "rm" && call.size() > 3)) {
            interesting.push_back(call);
        }
    }
    // Each path arrives as one word, exactly as given. The older files are removed from the same
    // folders as the installed ones.
    const std::vector<std::vector<std::string>> expected = {
        {"install", "-d", "-o", "root", "-g", "wheel", tools},
        {"install", "-m", "755", "-o", "root", "-g", "wheel", bundledHelper,
         targets.installedHelperPath},
        {"install", "-m", "644", "-o", "root", "-g", "wheel", bundledPlist,
         targets.installedLaunchDaemonPath},
        {"mkdir", "-p", targets.sharedDirectory, targets.commandDirectory},
        {"launchctl", "bootout", "system", targets.installedLaunchDaemonPath},
        {"launchctl", "bootout", "system", daemons + "/at.vorn.quilvane.helper.plist"},
        {"launchctl", "bootout", "system", daemons + "/com.quilvane.helper.plist"},
        {"launchctl", "bootout", "system/at.vorn.quilvane.helper"},
        {"launchctl", "bootout", "system/com.quilvane.helper"},
        {"rm", "-f", tools + "/at.vorn.quilvane.helper", daemons + "/at.vorn.quilvane.helper.plist",
         tools + "/com.quilvane.helper", daemons + "/com.quilvane.helper.plist"},
        {"launchctl", "bootstrap", "system", targets.installedLaunchDaemonPath},
        {"launchctl", "kickstart", "-k", "system/at.vorn.quillaro.helper"},
    };
    EXPECT_EQ(interesting, expected);

    // The planted link was removed, not followed: real folders with mode 1777 stand in its
    // place, the readiness file holds "3" and a line feed with mode 644, and the folder the
    // link pointed at is untouched.
    EXPECT_FALSE(std::filesystem::is_symlink(targets.sharedDirectory));
    EXPECT_EQ(test::modeOf(targets.sharedDirectory), 01777);
    EXPECT_EQ(test::modeOf(targets.commandDirectory), 01777);
    EXPECT_EQ(testing::readFile(targets.readinessFile), "3\n");
    EXPECT_EQ(test::modeOf(targets.readinessFile), 0644);
    EXPECT_EQ(test::modeOf(root_ / "victim"), 0755);
    EXPECT_TRUE(std::filesystem::is_empty(root_ / "victim"));
}

// Another user made the shared folder first (the folder above is writable by everyone), with a
// command folder and a request of their own inside: both are moved aside and made anew by the
// installing user, and nothing planted is kept.
TEST_F(MacOSInstallCommandShellTest, AnotherUsersSharedFolderIsMadeAnew) {
    // Skipped without root, because lchown to another user needs it.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    const auto users = root_ / "Users/Shared";
    const auto shared = users / "Quillaro";
    std::filesystem::create_directories(shared / "Commands");
    ::chmod(users.c_str(), 01777);
    const auto planted = root_.write("Users/Shared/Quillaro/Commands/x.request.json", "{}");
    // lchown hands the folders and the planted request to another uid without following links.
    for (const auto& entry : {shared, shared / "Commands", planted}) {
        ASSERT_EQ(::lchown(entry.c_str(), 65534, 65534), 0);
    }
    HelperInstallTargets targets{
        (root_ / "tools/helper").string(), (root_ / "daemons/helper.plist").string(),
        shared.string(), (shared / "Commands").string(), (shared / "helper-protocol-v1").string()};
    std::string command = macOSHelperInstallCommand(targets, (root_ / "res/helper").string(),
                                                    (root_ / "res/helper.plist").string());
    auto result = support::runTool("/bin/sh", {"-c", withRecorders(command)});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    // Both folders now belong to uid 0, the user running the command here, with mode 1777.
    for (const auto& entry : {shared, shared / "Commands"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(entry.c_str(), &info), 0) << entry;
        EXPECT_EQ(info.st_uid, 0u) << entry;
        EXPECT_EQ(info.st_mode & 07777, 01777u) << entry;
    }
    EXPECT_FALSE(std::filesystem::exists(planted));
    // Only the shared folder is left in Users/Shared, so the copies that were moved aside were
    // deleted as well.
    for (const auto& entry : std::filesystem::directory_iterator(users)) {
        EXPECT_EQ(entry.path(), shared) << "left behind: " << entry.path();
    }
}

TEST_F(MacOSInstallCommandShellTest, LinkPlantedAtTheTemporaryReadinessFileIsNotFollowed) {
    // Another user replaces the temporary file with a link to a file of root's the moment its
    // name is known (here: as mktemp returns it).
    const auto victim = root_ / "victim";
    root_.write("victim", "secret\n");
    ::chmod(victim.c_str(), 0600);
    // Removes the link to the recorder so that a wrapper script can take its name.
    std::filesystem::remove(bin_ / "mktemp");
    // The wrapper calls the real mktemp, then swaps the new file for a link to victim before
    // printing the name.
    test::writeScript(bin_ / "mktemp",
                      "name=$(/bin/mktemp \"$@\") || exit 1\n"
                      "/bin/rm -f \"$name\" && /bin/ln -s '" +
                          victim.string() + "' \"$name\" && printf '%s\\n' \"$name\"");
    const auto shared = root_ / "Shared";
    HelperInstallTargets targets{
        (root_ / "tools/helper").string(), (root_ / "daemons/helper.plist").string(),
        shared.string(), (shared / "Commands").string(), (shared / "helper-protocol-v1").string()};
    std::string command = macOSHelperInstallCommand(targets, (root_ / "res/helper").string(),
                                                    (root_ / "res/helper.plist").string());

    auto result = support::runTool("/bin/sh", {"-c", withRecorders(command)});
    // The command must fail rather than write through the link. victim keeps its content and mode
    // 0600, and no readiness file appears.
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_EQ(testing::readFile(victim), "secret\n");
    EXPECT_EQ(test::modeOf(victim), 0600);
    EXPECT_FALSE(std::filesystem::exists(shared / "helper-protocol-v1"));
}

TEST(LocalInstallCommandTest, ScriptWithEveryLocationAsOneWord) {
    // Every location holds a space and an apostrophe.
    HelperInstallTargets targets{"/r o'ot/helper", "/r o'ot/helper.plist", "/r o'ot/Shared",
                                 "/r o'ot/Shared/Commands", "/r o'ot/Shared/helper-protocol-v1"};
    LocalHelperServiceSettings service;
    service.serviceManager = platform::ServiceManagerKind::process;
    service.daemonEnvironment = {"QUILLARO_DRY_RUN=1"};
    std::string command = localHelperInstallCommand("/s c/install-helper.sh", targets, service,
                                                    "/res/helper", "/res/helper.plist");
    // shellWords shows that each flag and location reaches the script as one word, in this order,
    // with the service manager and daemon environment last.
    EXPECT_EQ(
        test::shellWords(command),
        (std::vector<std::string>{
            "/s c/install-helper.sh", "--helper-source", "/res/helper", "--plist-source",
            "/res/helper.plist", "--helper-path", "/r o'ot/helper", "--plist-path",
            "/r o'ot/helper.plist", "--shared-dir", "/r o'ot/Shared", "--command-dir",
            "/r o'ot/Shared/Commands", "--readiness-file", "/r o'ot/Shared/helper-protocol-v1",
            "--service-manager", "process", "--daemon-env", "QUILLARO_DRY_RUN=1"}));
    // Without a resource installer the script finds a build of its own.
    std::string development =
        localHelperInstallCommand("/s/install-helper.sh", targets, service, "", "");
    // Empty bundled sources leave out --helper-source altogether.
    EXPECT_EQ(development.find("--helper-source"), std::string::npos);
}

}  // namespace
}  // namespace quillaro::app
