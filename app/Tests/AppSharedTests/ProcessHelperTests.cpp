/*
 * Exercises the process helpers. runProcessCapturingOutput starts an executable, merges standard
 * output and standard error into one string and reports the exit status, or -1 with a reason when
 * the executable cannot start. processCommandLine and parentPidOfProcess ask /bin/ps about a pid,
 * either directly or through a tool runner; the recording runner hands back queued results in call
 * order and keeps every call for inspection. The file also covers white-space trimming and the
 * controlled-Chrome needle, profile path and installation helpers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "quillaro/app/ControlledChrome.hpp"
#include "quillaro/app/ProcessOutput.hpp"
#include "quillaro/app/ProcessTree.hpp"
#include "quillaro/support/RecordingToolRunner.hpp"
#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app {
namespace {

// The status is -1 and the returned text is not empty: it carries the reason the start failed
// instead of program output.
TEST(ProcessOutputTest, MissingExecutableGivesMinusOneAndAReason) {
    int status = 0;
    std::string output = runProcessCapturingOutput("/nonexistent/quillaro-tool", {}, status);
    EXPECT_EQ(status, -1);
    EXPECT_FALSE(output.empty());
}

TEST(ProcessOutputTest, MergesBothStreamsAndReportsTheExitStatus) {
    int status = 0;
    std::string output =
        runProcessCapturingOutput("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}, status);
    EXPECT_EQ(status, 3);
    EXPECT_NE(output.find("out"), std::string::npos);
    EXPECT_NE(output.find("err"), std::string::npos);
    // "out" plus "err" is 6 bytes, so nothing such as a newline or separator is added between the
    // streams.
    EXPECT_EQ(output.size(), 6u);
}

// 400000 bytes on standard error alone is far more than a pipe buffer holds, so the child can only
// finish if its output is drained while it runs; status starts at -5 so the test sees it
// overwritten.
TEST(ProcessOutputTest, ReadsLargeStandardErrorWithoutBlocking) {
    int status = -5;
    std::string output = runProcessCapturingOutput(
        "/bin/sh", {"-c", "head -c 400000 /dev/zero | tr '\\000' a >&2"}, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output.size(), 400000u);
    EXPECT_EQ(output.find_first_not_of('a'), std::string::npos);
}

// The bytes FF FE are not valid UTF-8, so the whole output becomes empty even though the exit
// status is 0.
TEST(ProcessOutputTest, InvalidUtf8GivesEmptyText) {
    int status = -5;
    std::string output =
        runProcessCapturingOutput("/bin/sh", {"-c", "printf '\\377\\376'"}, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "");
}

TEST(ProcessTreeTest, ReadsTheCommandLineAndParentOfARealProcess) {
    // The test binary's own command line contains its name, and its parent must match getppid.
    std::string commandLine = processCommandLine(::getpid());
    EXPECT_NE(commandLine.find("AppSharedTests"), std::string::npos) << commandLine;
    EXPECT_EQ(parentPidOfProcess(::getpid()), ::getppid());
}

TEST(ProcessTreeTest, ALongCommandLineIsNotCutToTheTerminalWidth) {
    // A narrow COLUMNS in the application's environment (a start from a terminal) must not
    // shorten what ps reports: the exemption needles sit at the end of Chrome's long command line.
    // The process looked at is a child with a long command line of the test's own, so the result
    // does not depend on how this test binary was started.
    const std::string marker = "--quillaro-controlled-session=" + std::string(200, 'a') + "-end";
    quillaro::testing::ChildProcess::Options group;  // the shell's sleep ends with it
    group.ownProcessGroup = true;
    // The marker is passed as the shell's $0, so it only lengthens the argument list; ps joins the
    // arguments with single spaces, which gives the expected string below.
    quillaro::testing::ChildProcess child({"/bin/sh", "-c", "sleep 60; true", marker}, group);
    // The previous COLUMNS is saved so it can be restored, or removed if it was unset, once ps has
    // run.
    const char* previous = std::getenv("COLUMNS");
    std::optional<std::string> saved =
        previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("COLUMNS", "20", 1);
    std::string commandLine = processCommandLine(child.pid());
    if (saved) {
        ::setenv("COLUMNS", saved->c_str(), 1);
    } else {
        ::unsetenv("COLUMNS");
    }
    EXPECT_EQ(commandLine, "/bin/sh -c sleep 60; true " + marker);
}

TEST(ProcessTreeTest, AMissingProcessGivesEmptyAndZero) {
    // Larger than any pid the kernel hands out (pid_max is at most 2^22).
    constexpr pid_t missing = 99999999;
    EXPECT_EQ(processCommandLine(missing), "");
    EXPECT_EQ(parentPidOfProcess(missing), 0);
}

TEST(ProcessTreeTest, RunsPsWithTheDocumentedArgumentsAndReadsItsOutput) {
    support::RecordingToolRunner runner;
    // The four queued results are used in order: the first by processCommandLine, the next three
    // by the parentPidOfProcess calls.
    runner.enqueue(support::RecordingToolRunner::success("  /usr/bin/thing --flag \n"));
    runner.enqueue(support::RecordingToolRunner::success("   42abc\n"));
    runner.enqueue(support::RecordingToolRunner::success("oops", 1));
    runner.enqueue(support::RecordingToolRunner::success("no number"));
    // Surrounding spaces and the trailing newline are trimmed from the ps output.
    EXPECT_EQ(processCommandLine(runner, 17), "/usr/bin/thing --flag");
    // Leading white space is skipped and the leading digits are read, so "   42abc" gives 42.
    EXPECT_EQ(parentPidOfProcess(runner, 17), 42);
    // A nonzero exit status (1) gives 0 even though output was produced.
    EXPECT_EQ(parentPidOfProcess(runner, 17), 0);
    // Output without leading digits gives 0.
    EXPECT_EQ(parentPidOfProcess(runner, 17), 0);
    auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].executable, "/bin/ps");
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"-p", "17", "-o", "command="}));
    EXPECT_EQ(calls[1].arguments, (std::vector<std::string>{"-p", "17", "-o", "ppid="}));
    for (const auto& call : calls) {
        // Every ps call runs with COLUMNS removed from its environment, so ps does not cut its
        // output to a terminal width.
        EXPECT_EQ(call.options.unsetVariables, std::vector<std::string>{"COLUMNS"});
    }
    // A ps that cannot be started reads as no command line and no parent.
    support::ToolResult notLaunched;
    notLaunched.launchError = "No such file or directory";
    runner.enqueue(notLaunched);
    runner.enqueue(notLaunched);
    EXPECT_EQ(processCommandLine(runner, 17), "");
    EXPECT_EQ(parentPidOfProcess(runner, 17), 0);
}

TEST(ProcessTreeTest, TrimsUnicodeWhiteSpaceAndLineBreaks) {
    // A leading line separator and tab, and a trailing no-break space and CR LF, are all trimmed,
    // while the inner space is kept.
    EXPECT_EQ(trimWhitespaceAndNewlines("\xE2\x80\xA8 \t text here\xC2\xA0\r\n"), "text here");
    EXPECT_EQ(trimWhitespaceAndNewlines(" \n "), "");
    // A two-byte letter is not white space and is kept whole.
    EXPECT_EQ(trimWhitespaceAndNewlines("\xC3\xA9"), "\xC3\xA9");
}

TEST(ControlledChromeTest, NeedlesNeedBothFolderAndMarker) {
    // An empty folder or an empty marker yields no needles at all, so nothing can match.
    EXPECT_TRUE(controlledChromeCommandLineNeedles("/p", "").empty());
    EXPECT_TRUE(controlledChromeCommandLineNeedles("", "--m").empty());
    auto needles =
        controlledChromeCommandLineNeedles("/home/u/Profile", "--quillaro-controlled-session=x");
    // The needles are the user-data-dir flag built from the folder, the remote-debugging-pipe
    // flag, and the marker, in that order.
    EXPECT_EQ(needles, (std::vector<std::string>{"--user-data-dir=/home/u/Profile",
                                                 "--remote-debugging-pipe",
                                                 "--quillaro-controlled-session=x"}));
    std::string chrome =
        "chrome --user-data-dir=/home/u/Profile --remote-debugging-pipe "
        "--quillaro-controlled-session=x";
    EXPECT_TRUE(stringContainsAll(chrome, needles));
    // An empty needle list gives false rather than a vacuous match, and a single empty needle
    // makes the whole check fail.
    EXPECT_FALSE(stringContainsAll(chrome, {}));
    EXPECT_FALSE(stringContainsAll("", needles));
    EXPECT_FALSE(stringContainsAll(chrome, {"chrome", ""}));
    // Matching is case-sensitive.
    EXPECT_FALSE(stringContainsAll(chrome, {"Chrome"}));
}

TEST(ControlledChromeTest, ProfilePathAndInstalledTest) {
    // The profile base lies under Library/Application Support/Quillaro/ControlledChrome in the
    // given home, and the default profile is its Profile subfolder.
    EXPECT_EQ(controlledChromeProfileBase("/home/u"),
              "/home/u/Library/Application Support/Quillaro/ControlledChrome");
    EXPECT_EQ(defaultControlledChromeProfilePath("/base"), "/base/Profile");

    testing::TemporaryDirectory folder("quillaro-chrome");
    auto executable = folder.write("chrome", "#!/bin/sh\n");
    auto plain = folder.write("plain", "x");
    ::chmod(executable.c_str(), 0755);
    ::chmod(plain.c_str(), 0644);
    // Only an executable regular file counts as installed; a file without execute permission, a
    // directory or a missing path do not.
    EXPECT_TRUE(isChromeInstalled(executable));
    EXPECT_FALSE(isChromeInstalled(plain));
    EXPECT_FALSE(isChromeInstalled(folder.path()));
    EXPECT_FALSE(isChromeInstalled(folder / "missing"));
}

}  // namespace
}  // namespace quillaro::app
