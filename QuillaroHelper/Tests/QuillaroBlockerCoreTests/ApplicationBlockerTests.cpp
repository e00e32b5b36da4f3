#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ProcessRowsTestSupport.hpp"
#include "QuillaroBlockerCore/ApplicationBlocker.hpp"
#include "QuillaroBlockerCore/DynamicLoader.hpp"
#include "QuillaroBlockerCore/RecordingProcessSignaller.hpp"
#include "quillaro/support/RecordingToolRunner.hpp"
#include "quillaro/support/Uuid.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::helper {
namespace {

using support::RecordingToolRunner;

HelperApp app(std::string bundleIdentifier, std::string path, std::string name = "App") {
    return HelperApp{"id-" + bundleIdentifier,
                     std::move(bundleIdentifier),
                     std::move(name),
                     std::move(path),
                     false,
                     std::nullopt};
}

// The trusted programs of the exemption tests, by identity.
constexpr FileIdentity browserProgram{1, 100};
constexpr FileIdentity controllerProgram{1, 200};
constexpr FileIdentity shellProgram{1, 300};
constexpr FileIdentity crashHandlerProgram{1, 400};
constexpr FileIdentity debuggerProgram{1, 500};

ControlledBrowserCheck trustedPrograms() {
    ControlledBrowserCheck check;
    check.trust.browsers = {browserProgram};
    check.trust.controllers = {controllerProgram};
    check.carriesArguments = &commandCarriesArguments;
    // A debugger is attached to the rows that say so.
    check.trust.tracerOf = [](const RunningProcess& process) -> std::optional<std::int32_t> {
        return process.command.find(" (traced)") != std::string::npos ? 1 : 0;
    };
    check.firstOrdinaryUserID = 1000;
    return check;
}

// The controlled browser's strings in the exemption tests, as its command line shows them and
// as the session's matcher lists them.
constexpr const char* controlledNeedles =
    " --user-data-dir=/p --remote-debugging-pipe --quillaro-controlled-session=u";
AllowedProcessMatcher controlledBrowserMatcher() {
    return AllowedProcessMatcher(
        {"--user-data-dir=/p", "--remote-debugging-pipe", "--quillaro-controlled-session=u"});
}

// A row of the user 1000 running the program `program`.
RunningProcess programRow(std::int32_t pid, std::int32_t ppid, std::string command,
                          FileIdentity program, std::uint32_t realUserID = 1000) {
    RunningProcess process(pid, ppid, std::move(command), realUserID);
    process.executableIdentity = program;
    return process;
}

// The row with its command line marked as cut short by the listing.
RunningProcess truncatedRow(RunningProcess process) {
    process.commandTruncated = true;
    return process;
}

std::vector<std::int32_t> matchedIDs(const std::vector<HelperApp>& apps,
                                     const std::vector<RunningProcess>& processes,
                                     const std::vector<AllowedProcessMatcher>& allowed) {
    const ControlledBrowserCheck check = trustedPrograms();
    std::vector<ApplicationProgram> programs;
    for (const auto& target : apps) programs.push_back(ApplicationProgram::literal(target.path));
    std::vector<std::int32_t> pids;
    for (const auto& match :
         ApplicationBlocker::matchingProcesses(apps, programs, processes, allowed, &check)) {
        pids.push_back(match.process.pid);
    }
    return pids;
}

HelperPaths pathsWithDryRun(bool dryRun) {
    return HelperPaths("/x/hosts", "/x/pf.conf", "/x/anchor", "/x/token", "/x/resolver", "/x/state",
                       "/x/shared/Commands", dryRun);
}

TEST(ApplicationBlockerMatchingTest, ClaimsProcessesByApplicationPath) {
    const std::vector<HelperApp> apps = {app("com.foo", "/Applications/Foo.app")};
    struct Case {
        std::string command;
        bool matches;
    };
    const Case cases[] = {
        {"/Applications/Foo.app", true},
        {"/Applications/Foo.app/Contents/MacOS/Foo --flag", true},
        {"/Applications/Foo.application", false},
        {"/Volumes/X/Applications/Foo.app/Contents/MacOS/Foo", true},
        {"/usr/bin/open /Applications/Foo.app/Contents/MacOS/Foo", true},
        {"/applications/foo.app/Contents/MacOS/Foo", false},
        {"/usr/bin/open /Applications/Foo.app", false},
        {"/Applications/Foo.app2/Contents/MacOS/Foo", false},
    };
    for (const auto& testCase : cases) {
        auto matches =
            ApplicationBlocker::matchingProcesses(apps, {RunningProcess(10, testCase.command)}, {});
        EXPECT_EQ(matches.size(), testCase.matches ? 1u : 0u) << testCase.command;
    }
}

// A path and a command line that spell a character differently (precomposed "\u00E9" against
// "e" and a combining acute accent) are the same text; another letter is not.
TEST(ApplicationBlockerMatchingTest, ComparesPathsByCanonicalEquivalence) {
    const std::string composed = "/Applications/Caf\xC3\xA9.app";
    const std::string decomposed = "/Applications/Cafe\xCC\x81.app";
    struct Case {
        std::string path;
        std::string command;
        bool matches;
    };
    const Case cases[] = {
        {composed, decomposed + "/Contents/MacOS/Cafe\xCC\x81", true},
        {decomposed, composed + "/Contents/MacOS/Caf\xC3\xA9", true},
        {composed, decomposed, true},
        {decomposed, "/usr/bin/open " + composed + "/Contents/MacOS/x", true},
        {composed, "/Applications/Cafe.app/Contents/MacOS/Cafe", false},
        {composed, "/Applications/Caf\xC3\xA8.app/Contents/MacOS/x", false},
        // "e" with an accent is not "e" followed by something: no prefix match inside a letter.
        {"/Applications/Cafe", decomposed + "/Contents/MacOS/x", false},
    };
    for (const auto& testCase : cases) {
        auto matches = ApplicationBlocker::matchingProcesses(
            {app("com.cafe", testCase.path)}, {RunningProcess(10, testCase.command)}, {});
        EXPECT_EQ(matches.size(), testCase.matches ? 1u : 0u)
            << testCase.path << " / " << testCase.command;
    }

    // The marker of the controlled browser, too.
    const AllowedProcessMatcher marker({"--user-data-dir=/Users/Ren\xC3\xA9/Chrome"});
    EXPECT_TRUE(marker.matches("chrome --user-data-dir=/Users/Rene\xCC\x81/Chrome"));
    EXPECT_TRUE(
        matchedIDs({app("com.cafe", composed)},
                   {programRow(9, 1, "/opt/Quillaro", controllerProgram),
                    programRow(10, 9, decomposed + " --user-data-dir=/Users/Rene\xCC\x81/Chrome",
                               browserProgram)},
                   {marker})
            .empty());

    // Two spellings of one target are one application: one event.
    const Instant when = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    EXPECT_EQ(ApplicationBlocker::blockedApplicationEvents(
                  {{app("com.cafe", composed), RunningProcess(10, composed)},
                   {app("com.cafe", decomposed), RunningProcess(11, decomposed)}},
                  "s", when)
                  .size(),
              1u);
}

TEST(ApplicationBlockerMatchingTest, SkipsEmptyPathsAndNonPositivePidsAndKeepsFirstClaim) {
    const std::vector<RunningProcess> processes = {
        RunningProcess(30, 1, "/A/Foo.app/Contents/MacOS/Foo"),
        RunningProcess(0, 0, "/A/Foo.app/Contents/MacOS/Foo"),
        RunningProcess(-4, 0, "/A/Foo.app/Contents/MacOS/Foo"),
        RunningProcess(20, 1, "/A/Foo.app/Contents/MacOS/Foo --helper"),
    };
    EXPECT_TRUE(
        ApplicationBlocker::matchingProcesses({app("empty", ""), app("e2", "")}, processes, {})
            .empty());

    const std::vector<HelperApp> apps = {app("empty", ""), app("com.first", "/A/Foo.app"),
                                         app("com.second", "/A")};
    auto matches = ApplicationBlocker::matchingProcesses(apps, processes, {});
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].process.pid, 20);  // ordered by pid
    EXPECT_EQ(matches[1].process.pid, 30);
    EXPECT_EQ(matches[0].app.bundleIdentifier, "com.first");
    EXPECT_EQ(matches[1].app.bundleIdentifier, "com.first");
    EXPECT_EQ(ApplicationBlocker::matchingProcessIDs(apps, processes, {}),
              (std::vector<std::int32_t>{20, 30}));
}

RunningProcess runningProgram(std::int32_t pid, std::string command, std::string executable) {
    RunningProcess process(pid, 1, std::move(command), 1000u);
    process.executable = std::move(executable);
    return process;
}

// Programs and folders on disk, as an installed application lays them out.
class ProgramMatchingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* file :
             {"apps/MyApp/myapp", "apps/MyApp/lib/helper", "apps/MyApp2/other", "shared/bin/x",
              "shared/bin/y", "Applications/Foo.app/Contents/MacOS/Foo"}) {
            root.write(file, "program");
        }
        std::filesystem::create_directories(root / "bin");
        std::filesystem::create_symlink(root / "apps/MyApp/myapp", root / "bin/myapp");
        std::filesystem::create_symlink("../apps/MyApp", root / "bin/MyAppFolder");
    }
    // The path (below the folder unless absolute) of the application, the program the process
    // runs (below the folder; empty: unknown) and its command line.
    std::vector<MatchedApplicationProcess> match(
        const std::string& path, const std::string& executable, const std::string& command,
        const std::vector<AllowedProcessMatcher>& allowed = {}) const {
        const std::vector<HelperApp> apps = {
            app("com.myapp", path.starts_with("/") ? path : (root / path).string())};
        const std::string exe = executable.empty() || executable.starts_with("/")
                                    ? executable
                                    : (root / executable).string();
        return ApplicationBlocker::matchingProcesses(apps,
                                                     ApplicationBlocker::resolvePrograms(apps),
                                                     {runningProgram(10, command, exe)}, allowed);
    }

    testing::TemporaryDirectory root{"quillaro-programs"};
};

// A process belongs to an application whose path names its executable, through links, or a
// folder above it; a program beside it, in a sibling folder or above a program, does not.
TEST_F(ProgramMatchingTest, ClaimsAProcessByItsExecutable) {
    struct Case {
        const char* name;
        std::string path;
        std::string executable;
        std::string command;
        bool matches;
    };
    const Case cases[] = {
        {"the program, renamed on its command line", "apps/MyApp/myapp", "apps/MyApp/myapp",
         "renamed 1000", true},
        {"a helper process of the program", "apps/MyApp/myapp", "apps/MyApp/myapp",
         "myapp --type=renderer", true},
        {"the path is a link to the program", "bin/myapp", "apps/MyApp/myapp", "renamed", true},
        {"a path with a redundant part", "apps/./MyApp//myapp", "apps/MyApp/myapp", "x", true},
        {"another program in the same folder", "shared/bin/x", "shared/bin/y", "y --flag", false},
        {"a program path is not a folder", "apps/MyApp/myapp", "apps/MyApp/myapp/x", "x", false},
        {"below the folder", "apps/MyApp", "apps/MyApp/lib/helper", "helper", true},
        {"the folder's own program", "apps/MyApp", "apps/MyApp/myapp", "renamed", true},
        {"below the folder, given through a link", "bin/MyAppFolder", "apps/MyApp/lib/helper",
         "helper", true},
        {"a folder with a trailing slash", "apps/MyApp/", "apps/MyApp/myapp", "renamed", true},
        {"a sibling folder sharing the prefix", "apps/MyApp", "apps/MyApp2/other", "other", false},
        {"the folder itself", "apps/MyApp", "apps/MyApp", "other", false},
        {"a bundle folder on disk", "Applications/Foo.app",
         "Applications/Foo.app/Contents/MacOS/Foo", "Foo Helper (Renderer)", true},
        {"the root folder is not every program", "/", "shared/bin/y", "y", false},
        {"unknown executable", "apps/MyApp/myapp", "", "renamed", false},
        {"a removed program keeps its name", "gone/app", "gone/app", "renamed", true},
        // The system would read the path only up to the NUL.
        {"a path holding a NUL is not cut short", std::string("shared/bin/x\0/y", 15),
         "shared/bin/x", "x", false},
        {"a folder path holding a NUL", std::string("apps/MyApp\0", 11), "apps/MyApp/myapp", "x",
         false},
        // Composed and decomposed spellings of a path that is not on disk are one path.
        {"canonical equivalence", "/nowhere/Cafe\xCC\x81", "/nowhere/Caf\xC3\xA9", "x", true},
        // The command-line tests stay as they are.
        {"a bundle by its command line", "/Applications/Bar.app", "/usr/bin/open",
         "/usr/bin/open /Applications/Bar.app/Contents/MacOS/Bar", true},
        {"the path as the command line", "shared/bin/x", "", (root / "shared/bin/x").string(),
         true},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(match(testCase.path, testCase.executable, testCase.command).size(),
                  testCase.matches ? 1u : 0u)
            << testCase.name;
    }
    // A path that does not start with "/" names no program (it would depend on the daemon's
    // working folder).
    EXPECT_TRUE(
        ApplicationBlocker::resolvePrograms({app("rel", "apps/MyApp/myapp")})[0].givenPath.empty());
}

// Without the file system a path is a program file, never a folder.
TEST_F(ProgramMatchingTest, APathTakenAsItIsNamesOnlyItsProgram) {
    const std::string folder = (root / "apps/MyApp").string();
    const std::vector<HelperApp> apps = {app("com.myapp", folder)};
    EXPECT_TRUE(ApplicationBlocker::matchingProcesses(
                    apps, {runningProgram(10, "helper", folder + "/lib/helper")}, {})
                    .empty());
    EXPECT_EQ(ApplicationBlocker::matchingProcesses(
                  {app("com.myapp", folder + "/myapp")},
                  {runningProgram(10, "renamed", folder + "/myapp")}, {})
                  .size(),
              1u);
}

// A program file is known by its identity: a hard link or any other path to the same file, and
// the loader running it, are that program; a copy, and the loader running another program, are
// not.
TEST_F(ProgramMatchingTest, ClaimsTheSameFileWhateverPathReachesIt) {
    std::filesystem::create_directories(root / "elsewhere");
    std::filesystem::create_hard_link(root / "apps/MyApp/myapp", root / "elsewhere/hardlink");
    std::filesystem::copy_file(root / "apps/MyApp/myapp", root / "elsewhere/copy");
    const auto identity = [&](const char* relative) {
        return *fileIdentityAt((root / relative).string());
    };
    const FileIdentity loader = identity("shared/bin/y");
    struct Case {
        const char* name;
        std::string executable;
        std::optional<FileIdentity> executableIdentity;
        std::optional<FileIdentity> loadedProgramIdentity;
        bool matches;
    };
    const Case cases[] = {
        {"a hard link", "elsewhere/hardlink", identity("elsewhere/hardlink"), std::nullopt, true},
        {"a path of another mount", "/mnt/other/myapp", identity("apps/MyApp/myapp"), std::nullopt,
         true},
        {"a copy", "elsewhere/copy", identity("elsewhere/copy"), std::nullopt, false},
        {"the loader running it", "shared/bin/y", loader, identity("elsewhere/hardlink"), true},
        {"the loader running a copy", "shared/bin/y", loader, identity("elsewhere/copy"), false},
        {"the loader running nothing", "shared/bin/y", loader, std::nullopt, false},
    };
    const std::vector<HelperApp> apps = {app("com.myapp", (root / "apps/MyApp/myapp").string())};
    const auto programs = ApplicationBlocker::resolvePrograms(apps);
    for (const auto& testCase : cases) {
        RunningProcess process = runningProgram(10, "x",
                                                testCase.executable.starts_with("/")
                                                    ? testCase.executable
                                                    : (root / testCase.executable).string());
        process.executableIdentity = testCase.executableIdentity;
        process.loadedProgramIdentity = testCase.loadedProgramIdentity;
        EXPECT_EQ(ApplicationBlocker::matchingProcesses(apps, programs, {process}, {}).size(),
                  testCase.matches ? 1u : 0u)
            << testCase.name;
    }
}

// The exemption spares a process that its executable would claim only when it is the trusted
// browser started by its controller; the same strings on another program spare nothing.
TEST_F(ProgramMatchingTest, ExemptionsSpareOnlyTheTrustedBrowser) {
    const AllowedProcessMatcher controlled({"--user-data-dir=/p", "--quillaro-controlled=u"});
    const ControlledBrowserCheck check = trustedPrograms();
    const std::vector<HelperApp> apps = {app("com.myapp", (root / "apps/MyApp").string())};
    const auto programs = ApplicationBlocker::resolvePrograms(apps);
    const std::string exe = (root / "apps/MyApp/myapp").string();
    auto matches = [&](RunningProcess process) {
        process.executable = exe;
        return ApplicationBlocker::matchingProcesses(
                   apps, programs,
                   {programRow(5, 1, "Quillaro", controllerProgram), std::move(process)},
                   {controlled}, &check)
            .size();
    };
    EXPECT_EQ(matches(programRow(10, 5, "renamed --user-data-dir=/p --quillaro-controlled=u",
                                 browserProgram)),
              0u);
    EXPECT_EQ(matches(programRow(10, 5, "renamed --user-data-dir=/q", browserProgram)), 1u);
    EXPECT_EQ(matches(programRow(10, 5, "renamed --user-data-dir=/p --quillaro-controlled=u",
                                 shellProgram)),
              1u);
}

// A folder that holds the system's programs claims only ordinary users' processes: root's
// and the system accounts' processes running a program in it are never signalled.
TEST_F(ProgramMatchingTest, AFolderTargetStopsOnlyOrdinaryUsersProcesses) {
    const std::string program = (root / "shared/bin/x").string();
    std::vector<RunningProcess> rows = {runningProgram(20, "x", program),
                                        runningProgram(21, "x", program),
                                        runningProgram(22, "x", program)};
    rows[0].realUserID = 0u;
    rows[1].realUserID = 999u;
    auto signals = std::make_shared<RecordingToolRunner>();
    int taken = 0;
    ApplicationBlocker blocker(
        pathsWithDryRun(false), [&] { return ++taken == 1 ? rows : std::vector<RunningProcess>{}; },
        signals, [](std::chrono::milliseconds) {}, 999);
    EXPECT_EQ(blocker.terminate({app("com.shared", (root / "shared").string())}, "s", {}).size(),
              1u);
    ASSERT_EQ(signals->calls().size(), 1u);
    EXPECT_EQ(signals->calls()[0].arguments, (std::vector<std::string>{"-TERM", "22"}));
}

TEST(AllowedProcessMatcherTest, IgnoresEmptyStrings) {
    EXPECT_FALSE(AllowedProcessMatcher({}).matches("anything"));
    EXPECT_FALSE(AllowedProcessMatcher({"", ""}).matches("anything"));
    EXPECT_FALSE(AllowedProcessMatcher({"", ""}).isActive());
    EXPECT_TRUE(AllowedProcessMatcher({"", "--x"}).matches("a --x b"));
    EXPECT_TRUE(AllowedProcessMatcher({"b", "a"}).matches("ab"));
    EXPECT_FALSE(AllowedProcessMatcher({"a", "c"}).matches("ab"));
}

// The controlled browser and its processes of the same program are spared; a process that only
// carries its strings, a browser started by another parent or on another profile, and anything
// reached through another program are not.
TEST(ApplicationBlockerMatchingTest, SparesOnlyTheControlledBrowserAndItsOwnProcesses) {
    const std::string chrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
    const std::string needles = controlledNeedles;
    const AllowedProcessMatcher controlled = controlledBrowserMatcher();
    // A row with what the fork and exec events told of it: the processes it was forked from,
    // and how many of them it is still an unchanged fork of.
    const auto forked = [](RunningProcess row, std::vector<std::int32_t> forkAncestors,
                           std::size_t unchanged, std::uint64_t startTime = 20) {
        row.forkAncestors = std::move(forkAncestors);
        row.unchangedForkAncestors = unchanged;
        row.startTime = startTime;
        return row;
    };
    // A fork handed to init by a double fork.
    const auto detachedFork = [&](std::int32_t pid, std::string command,
                                  std::vector<std::int32_t> forkAncestors, std::size_t unchanged,
                                  std::uint64_t startTime = 20) {
        return forked(programRow(pid, 1, std::move(command), browserProgram),
                      std::move(forkAncestors), unchanged, startTime);
    };
    std::vector<RunningProcess> processes = {
        programRow(50, 1, "/opt/Quillaro", controllerProgram),
        programRow(51, 1, "/bin/bash", shellProgram),
        // The controlled browser and its own processes.
        programRow(100, 50, chrome + needles, browserProgram),
        programRow(101, 100, chrome + " --type=renderer", browserProgram),
        programRow(102, 101, chrome + " --type=gpu", browserProgram),
        // Below it through another program: a shell the browser started, and what it runs.
        programRow(103, 100, "bash -c " + chrome, shellProgram),
        programRow(104, 103, chrome + " --type=renderer", browserProgram),
        // Below it, the same program but no helper of its own: another browser, and its helper.
        programRow(105, 101, chrome + " --user-data-dir=/elsewhere", browserProgram),
        programRow(106, 105, chrome + " --type=renderer", browserProgram),
        programRow(107, 100, chrome + " --no-type=renderer", browserProgram),
        // Forks that have not started a program yet: the browser's command line as it is. One
        // whose command line was cut short is not taken for a fork.
        programRow(108, 100, chrome + needles, browserProgram),
        programRow(109, 108, chrome + needles, browserProgram),
        truncatedRow(programRow(110, 100, chrome + needles, browserProgram)),
        // Forks of the browser handed to init before they start a program (as its crash handler
        // starts): spared only when the fork events tell that the browser forked them, after it
        // started, with no exec since, and they still carry its command line.
        detachedFork(111, chrome + needles, {120, 100, 50}, 2),
        detachedFork(112, chrome + needles, {}, 0),
        detachedFork(113, chrome + " --user-data-dir=/elsewhere", {100}, 1),
        detachedFork(114, chrome + needles, {100}, 1, 5),
        detachedFork(115, chrome + needles + " (traced)", {800}, 1),
        truncatedRow(detachedFork(116, chrome + needles, {100}, 1)),
        // The browser program started again with the browser's command line, handed to init: by
        // the browser's own fork, and by a program the browser started (a fork of it that ran
        // another program, whose fork started the browser program, or which started the browser
        // program itself and forked).
        detachedFork(117, chrome + needles, {100, 50}, 0),
        detachedFork(118, chrome + needles, {130, 100, 50}, 0),
        detachedFork(119, chrome + needles, {130, 100, 50}, 1),
        // Below the browser, with the fork events' record: a fork that started no program, and
        // its own fork; a fork that started the browser program again, and a fork of that one;
        // one of Chromium's helper processes, which its fork started as the browser program.
        forked(programRow(121, 100, chrome + needles, browserProgram), {100, 50}, 1),
        forked(programRow(122, 121, chrome + needles, browserProgram), {121, 100, 50}, 2),
        forked(programRow(123, 100, chrome + needles, browserProgram), {100, 50}, 0),
        forked(programRow(124, 123, chrome + needles, browserProgram), {123, 100, 50}, 1),
        forked(programRow(125, 100, chrome + " --type=zygote", browserProgram), {100, 50}, 0),
        // A fork of that zygote that has rewritten its title (caught halfway: its program's path
        // alone), as the events tell; the same title on a fork that ran a program since, and on
        // one without a record of its fork.
        forked(programRow(126, 125, chrome, browserProgram), {125, 100, 50}, 1),
        forked(programRow(127, 125, chrome, browserProgram), {125, 100, 50}, 0),
        programRow(128, 125, chrome, browserProgram),
        // The controlled browser with a debugger attached, and its helper.
        programRow(800, 50, chrome + needles + " (traced)", browserProgram),
        programRow(801, 800, chrome + " --type=renderer", browserProgram),
        // Another profile; the strings on a shell (borrowed); the browser started by a shell; the
        // browser of another user than its controller's.
        programRow(200, 50, chrome + " --user-data-dir=/other", browserProgram),
        programRow(300, 50, "bash -c '" + chrome + "; true'" + needles, shellProgram),
        programRow(301, 300, chrome, browserProgram),
        programRow(400, 51, chrome + needles, browserProgram),
        programRow(401, 400, chrome + " --type=renderer", browserProgram),
        programRow(500, 50, chrome + needles, browserProgram, 1001),
        // A parent cycle, and a walk that reaches pid 0.
        programRow(600, 601, chrome + " --cycle-a", browserProgram),
        programRow(601, 600, chrome + " --cycle-b", browserProgram),
        programRow(700, 0, chrome + " --orphan", browserProgram),
    };
    processes[2].startTime = 10;  // the controlled browser
    const std::vector<HelperApp> apps = {
        app("com.google.Chrome", "/Applications/Google Chrome.app")};

    EXPECT_EQ(matchedIDs(apps, processes, {controlled}),
              (std::vector<std::int32_t>{103, 104, 105, 106, 107, 110, 112, 113, 114, 115,
                                         116, 117, 118, 119, 123, 124, 127, 128, 200, 300,
                                         301, 400, 401, 500, 600, 601, 700, 800, 801}));
    // An inactive matcher spares nothing, and neither does any matcher without trust.
    EXPECT_EQ(matchedIDs(apps, processes, {AllowedProcessMatcher({""})}).size(), 39u);
    EXPECT_EQ(ApplicationBlocker::matchingProcessIDs(apps, processes, {controlled}).size(), 39u);
}

// Chromium's crash handler attaches to the browser as a debugger does, for a moment. It is
// excused only when it is that browser's own (forked from it, running the handler program of the
// browser's installation and only trusted code, as the browser's user); any other tracer of the
// browser ends the exemption of the browser and of everything below it.
TEST(ApplicationBlockerMatchingTest, OnlyTheBrowsersOwnCrashHandlerMayLookAtIt) {
    const std::string chrome = "/usr/lib/chromium/chromium";
    const std::string handler = "/usr/lib/chromium/chrome_crashpad_handler --database=/c";
    const std::string needles = controlledNeedles;
    const AllowedProcessMatcher controlled = controlledBrowserMatcher();
    // The tracer's row; "(preloaded)" in its command line: it runs a library of the person's.
    const auto handlerRow = [&](std::vector<std::int32_t> forkAncestors,
                                FileIdentity program = crashHandlerProgram,
                                std::string command = "", std::uint32_t user = 1000,
                                std::uint64_t startTime = 20) {
        RunningProcess row = programRow(900, 1, command.empty() ? handler : command, program, user);
        row.forkAncestors = std::move(forkAncestors);
        row.startTime = startTime;
        return row;
    };
    struct Case {
        const char* name;
        std::optional<std::int32_t> tracer;  // of the browser: 0 for none, none: unreadable
        std::optional<RunningProcess> tracerRow;
        bool spared;
    };
    const Case cases[] = {
        {"no tracer", 0, std::nullopt, true},
        {"its own crash handler, reparented after a double fork", 900, handlerRow({899, 100, 50}),
         true},
        {"its own crash handler, still below it", 900, handlerRow({100}), true},
        {"a tracer that cannot be read", std::nullopt, std::nullopt, false},
        {"a tracer the listing has no row of", 900, std::nullopt, false},
        {"the handler program started by hand", 900, handlerRow({51, 1}), false},
        {"the handler program started by hand, with a library preloaded", 900,
         handlerRow({51}, crashHandlerProgram, handler + " (preloaded)"), false},
        {"its own crash handler made to run a preloaded library", 900,
         handlerRow({100}, crashHandlerProgram, handler + " (preloaded)"), false},
        {"a copy of the handler program", 900, handlerRow({100}, shellProgram), false},
        {"a debugger", 900, handlerRow({51}, debuggerProgram, "gdb -p 100"), false},
        {"a debugger the browser started", 900, handlerRow({100}, debuggerProgram, "gdb -p 100"),
         false},
        {"the crash handler of another browser", 900, handlerRow({700, 50}), false},
        {"a handler of another user", 900, handlerRow({100}, crashHandlerProgram, "", 1001), false},
        {"a handler older than the browser (its pid reused since)", 900,
         handlerRow({100}, crashHandlerProgram, "", 1000, 5), false},
    };
    for (const Case& testCase : cases) {
        std::vector<RunningProcess> processes = {
            programRow(50, 1, "/opt/Quillaro", controllerProgram),
            programRow(51, 1, "/bin/bash", shellProgram),
            programRow(100, 50, chrome + needles, browserProgram),
            programRow(101, 100, chrome + " --type=renderer", browserProgram),
            programRow(700, 50, chrome + " --user-data-dir=/other", browserProgram),
        };
        processes[2].startTime = 10;
        for (auto& process : processes) {
            if (process.executableIdentity == browserProgram) process.executable = chrome;
        }
        if (testCase.tracerRow) processes.push_back(*testCase.tracerRow);
        ControlledBrowserCheck check = trustedPrograms();
        check.trust.tracerOf = [&](const RunningProcess& process) -> std::optional<std::int32_t> {
            return process.pid == 100 ? testCase.tracer : 0;
        };
        check.trust.crashHandlerOf = [&](const RunningProcess& browser) {
            return browser.executableIdentity == browserProgram
                       ? std::optional<FileIdentity>(crashHandlerProgram)
                       : std::nullopt;
        };
        check.trust.runsOnlyTrustedCode = [](const RunningProcess& process) {
            return process.command.find("(preloaded)") == std::string::npos;
        };
        std::vector<ApplicationProgram> programs = {ApplicationProgram::literal(chrome)};
        std::vector<std::int32_t> stopped;
        for (const auto& match : ApplicationBlocker::matchingProcesses(
                 {app("chromium", chrome)}, programs, processes, {controlled}, &check)) {
            stopped.push_back(match.process.pid);
        }
        const std::vector<std::int32_t> expected = testCase.spared
                                                       ? std::vector<std::int32_t>{700}
                                                       : std::vector<std::int32_t>{100, 101, 700};
        EXPECT_EQ(stopped, expected) << testCase.name;
    }
}

// A row whose command line is not settled (a process in an exec, or one of the trusted browser
// program clearing its title to write a new one) is judged by a later listing: neither stopped
// nor spared now. Chromium's processes go through both as they start; the browser's own is spared
// once it shows its title. A process of another program whose title is unconfirmed (a script
// started from a shell of its own interpreter) is judged as read: no title of its decides.
TEST(ApplicationBlockerMatchingTest, ARowWhoseCommandLineIsNotSettledIsJudgedLater) {
    const std::string chrome = "/usr/lib/chromium/chromium";
    const std::string needles = controlledNeedles;
    const AllowedProcessMatcher controlled = controlledBrowserMatcher();
    const auto unsettled = [](RunningProcess row) {
        row.commandLineUnsettled = true;
        return row;
    };
    const auto unconfirmed = [](RunningProcess row) {
        row.commandLineUnconfirmed = true;
        return row;
    };
    std::vector<RunningProcess> processes = {
        programRow(50, 1, "/opt/Quillaro", controllerProgram),
        programRow(51, 1, "/bin/bash", shellProgram),
        programRow(100, 50, chrome + needles, browserProgram),
        // The browser's zygote caught retitling itself, and one of its processes in an exec.
        unconfirmed(programRow(101, 100, "[chromium]", browserProgram)),
        unsettled(programRow(102, 100, "[chromium]", browserProgram)),
        // The same read settled: an empty command line taken as it is.
        programRow(103, 100, "[chromium]", browserProgram),
        // A Chromium of the person's, in its exec, retitling itself, and settled.
        unsettled(programRow(200, 51, "[chromium]", browserProgram)),
        unconfirmed(programRow(202, 51, chrome, browserProgram)),
        programRow(201, 51, chrome + " --user-data-dir=/other", browserProgram),
        // A blocked script that bash started: bash's program, like its parent's.
        unconfirmed(programRow(300, 51, "/bin/bash /A/Fake.app/Contents/MacOS/Fake", shellProgram)),
        // The same script caught in its exec.
        unsettled(programRow(301, 51, "[Fake]", shellProgram)),
    };
    for (auto& process : processes) {
        if (process.executableIdentity == browserProgram) process.executable = chrome;
    }
    const std::vector<HelperApp> apps = {app("chromium", chrome), app("fake", "/A/Fake.app")};
    EXPECT_EQ(matchedIDs(apps, processes, {controlled}),
              (std::vector<std::int32_t>{103, 201, 300}));

    // The controlled browser itself caught in the exec that starts it is not stopped either.
    processes[2] = unsettled(programRow(100, 50, "[chromium]", browserProgram));
    processes[2].executable = chrome;
    EXPECT_EQ(matchedIDs(apps, processes, {controlled}),
              (std::vector<std::int32_t>{103, 201, 300}));
}

// A process between the browser and one of its helpers, read halfway through retitling itself
// (its program's path alone), does not cut the helper off from the browser while its row is
// unsettled; once settled as it is, it does. Below another parent it spares nothing.
TEST(ApplicationBlockerMatchingTest, AnUnsettledRowDoesNotCutOffWhatIsBelowIt) {
    const std::string chrome = "/usr/lib/chromium/chromium";
    const std::string needles = controlledNeedles;
    const AllowedProcessMatcher controlled = controlledBrowserMatcher();
    std::vector<RunningProcess> processes = {
        programRow(50, 1, "/opt/Quillaro", controllerProgram),
        programRow(51, 1, "/bin/bash", shellProgram),
        programRow(100, 50, chrome + needles, browserProgram),
        programRow(101, 100, chrome, browserProgram),
        programRow(102, 101, chrome + " --type=renderer", browserProgram),
        programRow(200, 51, chrome, browserProgram),
        programRow(201, 200, chrome + " --type=renderer", browserProgram),
    };
    for (auto& process : processes) {
        if (process.executableIdentity == browserProgram) process.executable = chrome;
    }
    const std::vector<HelperApp> apps = {app("chromium", chrome)};
    EXPECT_EQ(matchedIDs(apps, processes, {controlled}),
              (std::vector<std::int32_t>{101, 102, 200, 201}));
    processes[3].commandLineUnconfirmed = true;
    processes[5].commandLineUnsettled = true;
    EXPECT_EQ(matchedIDs(apps, processes, {controlled}), (std::vector<std::int32_t>{201}));
}

// The loader's arguments as ld.so reads them: its options (with and without a value) skipped,
// "--" ending them; an inspecting or unknown option runs nothing.
TEST(LoaderArgumentScannerTest, FindsTheProgramTheLoaderRuns) {
    const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
        {{"ld.so", "/opt/app"}, "/opt/app"},
        {{"ld.so", "app", "--library-path", "/x"}, "app"},
        {{"ld.so", "--library-path", "/x", "--preload", "a.so", "--inhibit-cache", "./app"},
         "./app"},
        {{"ld.so", "--argv0", "name", "--", "--odd-name"}, "--odd-name"},
        {{"ld.so", "-x"}, "-x"},
        {{"ld.so", "--list", "/opt/app"}, std::nullopt},
        {{"ld.so", "--verify", "/opt/app"}, std::nullopt},
        {{"ld.so", "--unknown", "/opt/app"}, std::nullopt},
        {{"ld.so"}, std::nullopt},
    };
    for (const auto& [arguments, program] : cases) {
        LoaderArgumentScanner scanner;
        for (const auto& argument : arguments) {
            if (!scanner.feed(argument, false)) break;
        }
        EXPECT_EQ(scanner.program(), program) << arguments.back();
    }
    LoaderArgumentScanner cut;
    cut.feed("ld.so", false);
    cut.feed("/very/long/path", true);
    EXPECT_EQ(cut.program(), std::nullopt);
}

TEST(ApplicationBlockerEventsTest, OneEventPerApplicationAtItsLowestPid) {
    const HelperApp foo = app("com.foo", "/A/Foo.app", "Foo");
    const HelperApp fooCopy = app("com.foo", "/B/Foo.app", "Foo copy");
    const HelperApp bar = app("com.bar", "/A/Bar.app", "Bar");
    const std::vector<MatchedApplicationProcess> matches = {
        {bar, RunningProcess(5, "/A/Bar.app/Contents/MacOS/Bar")},
        {foo, RunningProcess(6, "/A/Foo.app/Contents/MacOS/Foo")},
        {foo, RunningProcess(7, "/A/Foo.app/Contents/MacOS/Foo --helper")},
        {fooCopy, RunningProcess(8, "/B/Foo.app/Contents/MacOS/Foo")},
    };
    const Instant when = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto events = ApplicationBlocker::blockedApplicationEvents(matches, "session-1", when);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].bundleIdentifier, "com.bar");
    EXPECT_EQ(events[1].path, "/A/Foo.app");
    EXPECT_EQ(events[2].path, "/B/Foo.app");
    EXPECT_EQ(events[2].name, "Foo copy");
    for (const auto& event : events) {
        EXPECT_TRUE(support::isLowercaseUuid(event.id)) << event.id;
        EXPECT_EQ(event.sessionID, "session-1");
        EXPECT_EQ(event.occurredAt, when);
    }
    EXPECT_NE(events[0].id, events[1].id);
}

// A blocker over scripted snapshots, a recording signal runner and a recording pause.
class TerminateTest : public ::testing::Test {
  protected:
    ApplicationBlocker makeBlocker(bool dryRun, pid_t ownPid = 999) {
        return ApplicationBlocker(
            pathsWithDryRun(dryRun),
            [this] {
                ++snapshotsTaken;
                if (snapshots.empty()) throw std::runtime_error("listing failed");
                auto next = snapshots.front();
                snapshots.pop_front();
                return processtesting::ownedByOrdinaryUser(next);
            },
            signals,
            [this](std::chrono::milliseconds pause) {
                pauses.push_back(pause);
                clockNow += pause;
            },
            ownPid, 1000, nullptr, {}, {}, [this] { return clockNow; });
    }
    std::vector<std::string> signalled() const {
        std::vector<std::string> result;
        for (const auto& call : signals->calls()) {
            EXPECT_EQ(call.executable, "/bin/kill");
            result.push_back(call.arguments.at(0) + " " + call.arguments.at(1));
        }
        return result;
    }

    std::deque<std::vector<RunningProcess>> snapshots;
    int snapshotsTaken = 0;
    std::shared_ptr<RecordingToolRunner> signals = std::make_shared<RecordingToolRunner>();
    std::vector<std::chrono::milliseconds> pauses;
    // The watch's time: it passes only with the pauses (and where a test says so).
    std::chrono::steady_clock::time_point clockNow{};
    const std::vector<HelperApp> apps = {app("com.foo", "/A/Foo.app", "Foo")};
};

TEST_F(TerminateTest, TermsEveryMatchThenKillsOnlyThoseStillRunning) {
    snapshots.push_back({RunningProcess(12, "/A/Foo.app/Contents/MacOS/Foo"),
                         RunningProcess(11, "/A/Foo.app/Contents/MacOS/Foo --helper"),
                         RunningProcess(50, "/bin/unrelated")});
    // A step later 11 has gone, 12 lingers and 13 has started: it is signalled at once. 13 then
    // ends; 12 lingers a quarter second and is killed.
    snapshots.push_back({RunningProcess(12, "/A/Foo.app/Contents/MacOS/Foo"),
                         RunningProcess(13, "/A/Foo.app/Contents/MacOS/Foo")});
    for (int step = 2; step <= 25; ++step) {
        snapshots.push_back({RunningProcess(12, "/A/Foo.app/Contents/MacOS/Foo")});
    }
    auto events = makeBlocker(false).terminate(apps, "s", {});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "Foo");
    EXPECT_EQ(signalled(),
              (std::vector<std::string>{"-TERM 11", "-TERM 12", "-TERM 13", "-KILL 12"}));
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(25, std::chrono::milliseconds(10)));
    EXPECT_TRUE(snapshots.empty());
}

TEST_F(TerminateTest, StopsWatchingOnceTheSignalledProcessesAreGone) {
    const std::vector<HelperApp> both = {app("com.foo", "/A/Foo.app", "Foo"),
                                         app("com.bar", "/A/Bar.app", "Bar")};
    snapshots.push_back({RunningProcess(12, "/A/Foo.app/Contents/MacOS/Foo")});
    // Bar starts while Foo ends: it is signalled and reported too.
    snapshots.push_back({RunningProcess(14, "/A/Bar.app/Contents/MacOS/Bar")});
    snapshots.push_back({});
    auto events = makeBlocker(false).terminate(both, "s", {});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "Foo");
    EXPECT_EQ(events[1].name, "Bar");
    EXPECT_EQ(events[0].occurredAt, events[1].occurredAt);
    EXPECT_EQ(signalled(), (std::vector<std::string>{"-TERM 12", "-TERM 14"}));
    EXPECT_EQ(pauses.size(), 2u);
    EXPECT_TRUE(snapshots.empty());
}

TEST_F(TerminateTest, AProcessThatKeepsComingBackIsTakenInForASecondAndKilledAQuarterLater) {
    // Every step shows a new process of Foo (a relaunch loop): each is signalled when seen for a
    // second; the last one taken in has its quarter second and is killed, and one that starts
    // after that second waits for the next pass.
    for (int step = 0; step <= 100; ++step) {
        snapshots.push_back({RunningProcess(100 + step, "/A/Foo.app/Contents/MacOS/Foo")});
    }
    for (int step = 101; step <= 125; ++step) {
        snapshots.push_back({RunningProcess(200, "/A/Foo.app/Contents/MacOS/Foo"),
                             RunningProcess(201, "/A/Foo.app/Contents/MacOS/Foo")});
    }
    EXPECT_EQ(makeBlocker(false).terminate(apps, "s", {}).size(), 1u);
    EXPECT_EQ(pauses.size(), 125u);
    const std::vector<std::string> signals = signalled();
    ASSERT_EQ(signals.size(), 102u);
    EXPECT_EQ(signals.front(), "-TERM 100");
    EXPECT_EQ(signals[100], "-TERM 200");
    EXPECT_EQ(signals.back(), "-KILL 200") << "the last one taken in";
    EXPECT_TRUE(snapshots.empty());
}

// A signalled process leaves the kill watch only when it has ended or a settled row shows it is
// claimed no more. A step whose row of it is missing or unsettled keeps it watched, and its kill
// follows on time.
TEST_F(TerminateTest, TheKillWatchLetsGoOnlyOfWhatHasEndedOrIsClaimedNoMore) {
    const std::string foo = "/A/Foo.app/Contents/MacOS/Foo";
    RunningProcess listed(12, 1, foo, 1000u);
    listed.startTime = 500;
    struct Case {
        const char* name;
        // The row of process 12 shown at step 3 (none: left out of that listing).
        std::optional<RunningProcess> atStepThree;
        // The signaller says the process has ended from step 3 on.
        bool endsAtStepThree;
        std::vector<RecordingProcessSignaller::Signal> expected;
    };
    RunningProcess unsettledRow = listed;
    unsettledRow.command = "[Foo]";
    unsettledRow.commandLineUnsettled = true;
    RunningProcess otherProgram = listed;
    otherProgram.command = "/bin/other";
    RunningProcess reusedPid = otherProgram;
    reusedPid.startTime = 900;
    const std::vector<RecordingProcessSignaller::Signal> termThenKill = {{12, SIGTERM},
                                                                         {12, SIGKILL}};
    const std::vector<RecordingProcessSignaller::Signal> termOnly = {{12, SIGTERM}};
    const std::vector<Case> cases = {
        {"unsettled in one step", unsettledRow, false, termThenKill},
        {"left out of one listing", std::nullopt, false, termThenKill},
        {"another start time under its pid, while the signaller says it runs", reusedPid, false,
         termThenKill},
        {"settled, running another program", otherProgram, false, termOnly},
        {"ended, as the signaller says", std::nullopt, true, termOnly},
        {"ended, its row still listed", listed, true, termOnly},
    };
    for (const auto& testCase : cases) {
        int step = 0;
        auto signaller = std::make_shared<RecordingProcessSignaller>(
            [&](const RunningProcess& process, const auto&) -> std::optional<bool> {
                EXPECT_EQ(process.startTime, 500u) << testCase.name;
                return testCase.endsAtStepThree && step >= 3;
            });
        int pauseCount = 0;
        ApplicationBlocker blocker(
            pathsWithDryRun(false),
            [&]() -> std::vector<RunningProcess> {
                if (step == 3)
                    return testCase.atStepThree ? std::vector{*testCase.atStepThree}
                                                : std::vector<RunningProcess>{};
                return {listed};
            },
            nullptr,
            [&](std::chrono::milliseconds pause) {
                ++step;
                ++pauseCount;
                clockNow += pause;
            },
            999, 1000, signaller, {}, {}, [this] { return clockNow; });
        EXPECT_EQ(blocker.terminate(apps, "s", {}).size(), 1u) << testCase.name;
        EXPECT_EQ(signaller->signals(), testCase.expected) << testCase.name;
        EXPECT_EQ(pauseCount, testCase.expected.size() == 2 ? 25 : 3) << testCase.name;
    }
}

// The kill follows a quarter second after the terminate signal also where each listing takes
// long (a machine under load, a flood of processes): the watch goes by the time, not only by its
// steps.
TEST_F(TerminateTest, TheKillFollowsAQuarterSecondLaterWhenListingsAreSlow) {
    auto signaller = std::make_shared<RecordingProcessSignaller>();
    int pauseCount = 0;
    ApplicationBlocker blocker(
        pathsWithDryRun(false),
        [&] {
            clockNow += std::chrono::milliseconds(90);  // each listing takes 90 ms
            return std::vector{RunningProcess(12, 1, "/A/Foo.app/Contents/MacOS/Foo", 1000u)};
        },
        nullptr,
        [&](std::chrono::milliseconds pause) {
            ++pauseCount;
            clockNow += pause;
        },
        999, 1000, signaller, {}, {}, [this] { return clockNow; });
    EXPECT_EQ(blocker.terminate(apps, "s", {}).size(), 1u);
    EXPECT_EQ(signaller->signals(),
              (std::vector<RecordingProcessSignaller::Signal>{{12, SIGTERM}, {12, SIGKILL}}));
    EXPECT_EQ(pauseCount, 3);
}

// A row that says nothing yet is read again within the same call until it settles, and judged
// then: the blocked program caught in its exec by the first listing is stopped and reported by
// this call, not left running until a later one.
TEST_F(TerminateTest, ARowThatIsNotSettledIsJudgedOnceItSettles) {
    const std::string foo = "/A/Foo.app/Contents/MacOS/Foo";
    RunningProcess inExec(12, 1, "[Foo]", 1000u);
    inExec.commandLineUnsettled = true;
    const RunningProcess settled(12, 1, foo, 1000u);
    RunningProcess other(13, 1, "[other]", 1000u);
    other.commandLineUnsettled = true;
    const RunningProcess otherSettled(13, 1, "/bin/other", 1000u);
    snapshots.push_back({inExec, other});
    snapshots.push_back({inExec, other});
    snapshots.push_back({settled, otherSettled});
    snapshots.push_back({});
    auto events = makeBlocker(false).terminate(apps, "s", {});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "Foo");
    EXPECT_EQ(signalled(), (std::vector<std::string>{"-TERM 12"}));
    EXPECT_EQ(pauses.size(), 3u);
    EXPECT_TRUE(snapshots.empty());

    // A row that never settles within the call is waited for a second, and nothing is signalled;
    // neither is a row of root's, which is never waited for.
    RunningProcess rootsInExec(14, 1, "[Foo]", 0u);
    rootsInExec.commandLineUnsettled = true;
    int taken = 0;
    std::vector<std::chrono::milliseconds> waited;
    auto nothing = std::make_shared<RecordingProcessSignaller>();
    ApplicationBlocker blocker(
        pathsWithDryRun(false),
        [&] {
            ++taken;
            return std::vector{inExec};
        },
        nullptr,
        [&](std::chrono::milliseconds pause) {
            waited.push_back(pause);
            clockNow += pause;
        },
        999, 1000, nothing, {}, {}, [this] { return clockNow; });
    EXPECT_TRUE(blocker.terminate(apps, "s", {}).empty());
    EXPECT_EQ(waited.size(), 100u);
    EXPECT_TRUE(nothing->signals().empty());
    ApplicationBlocker rootOnly(
        pathsWithDryRun(false), [&] { return std::vector{rootsInExec}; }, nullptr,
        [&](std::chrono::milliseconds pause) { waited.push_back(pause); }, 999, 1000, nothing);
    waited.clear();
    EXPECT_TRUE(rootOnly.terminate(apps, "s", {}).empty());
    EXPECT_TRUE(waited.empty());
}

TEST_F(TerminateTest, NeverSignalsOrReportsItselfOrInit) {
    snapshots.push_back({RunningProcess(1, 0, "/A/Foo.app/Contents/MacOS/Foo"),
                         RunningProcess(999, 1, "/A/Foo.app/Contents/MacOS/Foo")});
    EXPECT_TRUE(makeBlocker(false, 999).terminate(apps, "s", {}).empty());
    EXPECT_TRUE(signals->calls().empty());
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(snapshotsTaken, 1);
}

TEST_F(TerminateTest, SignalsAndReportsOnlyOrdinaryUsersProcesses) {
    const std::string foo = "/A/Foo.app/Contents/MacOS/Foo";
    const std::vector<RunningProcess> rows = {
        RunningProcess(20, 1, foo, 0u),            // root
        RunningProcess(21, 1, foo, 999u),          // a system account, just below the first user
        RunningProcess(22, 1, foo, 1000u),         // the first ordinary account
        RunningProcess(23, 1, foo, 65534u),        // nobody counts as an ordinary id here
        RunningProcess(24, 1, foo, std::nullopt),  // unknown owner: never signalled
    };
    // The scripted provider gives unknown rows an ordinary owner; this one keeps them as given.
    int taken = 0;
    ApplicationBlocker blocker(
        pathsWithDryRun(false), [&] { return ++taken == 1 ? rows : std::vector{rows[2]}; }, signals,
        [](std::chrono::milliseconds) {}, 999);
    EXPECT_EQ(blocker.terminate(apps, "s", {}).size(), 1u);
    EXPECT_EQ(signalled(), (std::vector<std::string>{"-TERM 22", "-TERM 23", "-KILL 22"}));

    // Only root and system rows: nothing reported, nothing signalled, no pause.
    auto quiet = std::make_shared<RecordingToolRunner>();
    ApplicationBlocker systemOnly(
        pathsWithDryRun(false),
        [&] {
            return std::vector{rows[0], rows[1], rows[4]};
        },
        quiet, [this](std::chrono::milliseconds pause) { pauses.push_back(pause); }, 999);
    EXPECT_TRUE(systemOnly.terminate(apps, "s", {}).empty());
    EXPECT_TRUE(quiet->calls().empty());
    EXPECT_TRUE(pauses.empty());

    // The first ordinary account is a setting.
    auto macSignals = std::make_shared<RecordingToolRunner>();
    ApplicationBlocker macStyle(
        pathsWithDryRun(false), [&] { return std::vector{RunningProcess(30, 1, foo, 501u)}; },
        macSignals, [](std::chrono::milliseconds) {}, 999, 501);
    EXPECT_EQ(macStyle.terminate(apps, "s", {}).size(), 1u);
    ASSERT_FALSE(macSignals->calls().empty());
    EXPECT_EQ(macSignals->calls().front().arguments.at(1), "30");
}

// A session with an owner stops that user's processes only; root's, a system account's and
// another ordinary user's keep running.
TEST_F(TerminateTest, WithAnOwnerOnlyTheOwnersProcessesAreSignalled) {
    const std::string foo = "/A/Foo.app/Contents/MacOS/Foo";
    const std::vector<RunningProcess> rows = {
        RunningProcess(40, 1, foo, 0u),     RunningProcess(41, 1, foo, 999u),
        RunningProcess(42, 1, foo, 1000u),  RunningProcess(43, 1, foo, 1001u),
        RunningProcess(44, 1, foo, 65534u),
    };
    ApplicationBlocker blocker(
        pathsWithDryRun(false), [&] { return rows; }, signals, [](std::chrono::milliseconds) {},
        999);
    EXPECT_EQ(blocker.terminate(apps, "s", {}, 1001u).size(), 1u);
    EXPECT_EQ(signalled(), (std::vector<std::string>{"-TERM 43", "-KILL 43"}));

    // An owner below the first ordinary account is still never signalled.
    auto none = std::make_shared<RecordingToolRunner>();
    ApplicationBlocker system(
        pathsWithDryRun(false), [&] { return rows; }, none, [](std::chrono::milliseconds) {}, 999);
    EXPECT_TRUE(system.terminate(apps, "s", {}, 999u).empty());
    EXPECT_TRUE(none->calls().empty());
}

TEST_F(TerminateTest, DryRunReportsWithoutSignallingOrPausing) {
    snapshots.push_back({RunningProcess(12, "/A/Foo.app/Contents/MacOS/Foo")});
    EXPECT_EQ(makeBlocker(true).terminate(apps, "s", {}).size(), 1u);
    EXPECT_TRUE(signals->calls().empty());
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(snapshotsTaken, 1);
}

TEST_F(TerminateTest, ListingFailuresPropagate) {
    EXPECT_THROW(makeBlocker(false).terminate(apps, "s", {}), std::runtime_error);
    EXPECT_TRUE(signals->calls().empty());

    snapshots.push_back({RunningProcess(12, "/A/Foo.app/Contents/MacOS/Foo")});
    EXPECT_THROW(makeBlocker(false).terminate(apps, "s", {}), std::runtime_error);
    EXPECT_EQ(signalled(), std::vector<std::string>{"-TERM 12"});
}

TEST_F(TerminateTest, AFailingKillToolDoesNotStopTheOthers) {
    signals->setHandler([](const RecordingToolRunner::Call& call) {
        if (call.arguments.at(1) == "11") return RecordingToolRunner::success("no such process", 1);
        support::ToolResult notLaunched;
        if (call.arguments.at(1) == "12") return notLaunched;
        return RecordingToolRunner::success();
    });
    snapshots.push_back({RunningProcess(11, "/A/Foo.app"), RunningProcess(12, "/A/Foo.app"),
                         RunningProcess(13, "/A/Foo.app")});
    snapshots.push_back({});
    EXPECT_EQ(makeBlocker(false).terminate(apps, "s", {}).size(), 1u);
    EXPECT_EQ(signalled(), (std::vector<std::string>{"-TERM 11", "-TERM 12", "-TERM 13"}));
}

}  // namespace
}  // namespace quillaro::helper
