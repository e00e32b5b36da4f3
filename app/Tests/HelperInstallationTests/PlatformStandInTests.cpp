/*
 * Tests the platform parts that tell whether the helper daemon runs. These are a command-line
 * search over a folder laid out like /proc, the launchctl and systemd status queries, and a mode
 * that looks for the daemon process directly. RecordingToolRunner replays queued results and
 * records each call, so the tests see exactly which tool and arguments a query used. The last two
 * tests run the real install script and check that it refuses before changing anything.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestFiles.hpp"
#include "quillaro/platform/LaunchctlLaunchDaemonQuery.hpp"
#include "quillaro/platform/LocalLaunchDaemonQuery.hpp"
#include "quillaro/platform/ProcessCommandLineFinder.hpp"
#include "quillaro/support/RecordingToolRunner.hpp"
#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::platform {
namespace {

using std::string_literals::operator""s;

// A process table of our own: /proc-like entries with the given command lines.
void addProcess(const testing::TemporaryDirectory& proc, const std::string& pid,
                const std::string& commandLine) {
    // Each entry is a pid/cmdline file with its arguments separated by NUL, as in /proc.
    proc.write(pid + "/cmdline", commandLine);
}

TEST(ProcessCommandLineFinderTest, MatchesTheWholeCommandLineExactly) {
    testing::TemporaryDirectory proc("proc");
    addProcess(proc, "100", "/opt/helper\0watch\0"s);
    addProcess(proc, "101", "/opt/helper\0watch\0--extra\0"s);
    addProcess(proc, "102", "/opt/helper\0status\0"s);
    addProcess(proc, "103", "/opt/helper watch"s);  // one argument with a space
    addProcess(proc, "104", "");                    // a zombie
    addProcess(proc, "105", "/opt/helper\0watch\0"s);
    addProcess(proc, "self", "/opt/helper\0watch\0"s);
    addProcess(proc, "106", "/bin/sh\0/opt/helper\0watch\0"s);
    // Only an exact, whole argument list matches. Extra, different, joined or prefixed arguments,
    // an empty command line and the entry named self are all left out.
    auto found = findProcessesWithCommandLine({"/opt/helper", "watch"}, proc.path());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<pid_t>{100, 105}));
    // An empty pattern matches nothing, and a missing process folder gives an empty list rather
    // than an error.
    EXPECT_TRUE(findProcessesWithCommandLine({}, proc.path()).empty());
    EXPECT_TRUE(findProcessesWithCommandLine({"/opt/helper", "watch"}, proc / "absent").empty());
}

TEST(ProcessCommandLineFinderTest, FindsARealProcessByItsCommandLine) {
    testing::TemporaryDirectory root("finder");
    const std::string unique = (root / "not a real program").string();
    // exec -a sets argv[0] to the unique path, so the command line is that path followed by 30.
    testing::ChildProcess child({"/bin/bash", "-c", "exec -a \"$0\" sleep 30", unique});
    std::vector<pid_t> found;
    // Polls up to 100 times, 20 ms apart, because the child may not have exec'd sleep yet.
    for (int tries = 0; tries < 100 && found.empty(); ++tries) {
        found = findProcessesWithCommandLine({unique, "30"});
        if (found.empty()) ::usleep(20'000);
    }
    child.stop();
    EXPECT_EQ(found, std::vector<pid_t>{child.pid()});
}

TEST(LaunchDaemonQueryTest, LaunchctlPrintsTheSystemService) {
    support::RecordingToolRunner runner;
    // The tool's exit status, not its output, becomes the service status.
    runner.enqueue(support::RecordingToolRunner::success("Could not find service", 113));
    LaunchctlLaunchDaemonQuery query(runner);
    EXPECT_EQ(query.serviceStatus("at.vorn.quillaro.helper"), 113);
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].executable, "/bin/launchctl");
    EXPECT_EQ(runner.calls()[0].arguments,
              (std::vector<std::string>{"print", "system/at.vorn.quillaro.helper"}));
    // A result that was never launched turns into -1.
    runner.enqueue(support::ToolResult{});  // not launched
    EXPECT_EQ(query.serviceStatus("at.vorn.quillaro.helper"), -1);
}

TEST(LaunchDaemonQueryTest, SystemdAsksForTheUnitProcessModeLooksForTheDaemon) {
    support::RecordingToolRunner runner;
    runner.enqueue(support::RecordingToolRunner::success("", 3));
    // systemd mode asks is-active --quiet about the label's .service unit and returns the exit
    // status.
    LocalLaunchDaemonQuery systemd(runner, ServiceManagerKind::systemd, "/opt/helper");
    EXPECT_EQ(systemd.serviceStatus("at.vorn.quillaro.helper"), 3);
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(
        runner.calls()[0].arguments,
        (std::vector<std::string>{"is-active", "--quiet", "at.vorn.quillaro.helper.service"}));

    testing::TemporaryDirectory proc("proc");
    // Process mode reads the given process folder instead of running a tool, looking for the
    // helper path followed by watch.
    LocalLaunchDaemonQuery process(runner, ServiceManagerKind::process, "/opt/helper", proc.path());
    EXPECT_EQ(process.serviceStatus("at.vorn.quillaro.helper"),
              LocalLaunchDaemonQuery::kNotRunningStatus);
    addProcess(proc, "42", "/opt/helper\0watch\0"s);
    EXPECT_EQ(process.serviceStatus("at.vorn.quillaro.helper"), 0);
    EXPECT_EQ(runner.calls().size(), 1u);  // no tool for the process table
}

TEST(InstallScriptTest, RefusesToRunWithoutRoot) {
    // Skipped without root, because setpriv needs it to switch to another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    // Below /tmp: the unprivileged user must reach it.
    testing::TemporaryDirectory root("/tmp/script-nonroot");
    ::chmod(root.path().c_str(), 0755);
    app::test::writeScript(root / "helper", "exit 0");
    root.write("helper.plist", "<plist/>");
    ::chmod((root / "helper.plist").c_str(), 0644);
    // Runs the script in process mode as an unprivileged user. It must stop with exit 1 before
    // creating the tools or shared folders.
    auto result = support::runTool(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash", QUILLARO_INSTALL_SCRIPT,
         "--helper-source", (root / "helper").string(), "--plist-source",
         (root / "helper.plist").string(), "--helper-path", (root / "tools/helper").string(),
         "--plist-path", (root / "daemons/helper.plist").string(), "--shared-dir",
         (root / "shared").string(), "--service-manager", "process"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.output.find("must run as root"), std::string::npos) << result.output;
    EXPECT_FALSE(std::filesystem::exists(root / "tools"));
    EXPECT_FALSE(std::filesystem::exists(root / "shared"));
}

TEST(InstallScriptTest, RejectsLocationsOutsideTheSharedFolder) {
    // This test has no root skip, so a run without root must still see the location message: the
    // location check comes before the root check.
    auto result = support::runTool("/bin/bash",
                                   {QUILLARO_INSTALL_SCRIPT, "--shared-dir", "/nonexistent/Shared",
                                    "--command-dir", "/elsewhere/Commands"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.output.find("command folder must lie directly in the shared folder"),
              std::string::npos)
        << result.output;
}

}  // namespace
}  // namespace quillaro::platform
