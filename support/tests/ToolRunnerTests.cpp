/*
 * Tests for runTool, which runs a program and returns one merged output along with launch and exit
 * details. The cases cover output and error merged in write order, a large stream on standard
 * error, a program that cannot be launched, death by a signal, the environment options, an empty
 * standard input and the SIGPIPE disposition the child starts with.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "quillaro/support/ToolRunner.hpp"

using quillaro::support::runTool;
using quillaro::support::ToolOptions;

TEST(ToolRunner, MergesStandardOutputAndErrorInWriteOrder) {
    auto result = runTool("/bin/sh", {"-c", "echo one; echo two >&2; echo three; exit 3"});
    EXPECT_TRUE(result.launched);
    EXPECT_EQ(result.exitStatus, 3);
    // "two" went to standard error, yet it sits between the lines from standard output.
    EXPECT_EQ(result.output, "one\ntwo\nthree\n");
}

TEST(ToolRunner, ReadsLargeOutputOnStandardErrorWithoutBlocking) {
    // All 600000 bytes on standard error must come back in full.
    auto result = runTool("/bin/sh", {"-c", "head -c 600000 /dev/zero | tr '\\0' x >&2"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output.size(), 600000u);
}

TEST(ToolRunner, MissingExecutableIsALaunchFailureWithAReason) {
    auto result = runTool("/nonexistent/tool", {});
    EXPECT_FALSE(result.launched);
    // A launch failure gives an exitStatus of -1, and launchError names the path that could not be
    // run.
    EXPECT_EQ(result.exitStatus, -1);
    EXPECT_NE(result.launchError.find("/nonexistent/tool"), std::string::npos);
}

TEST(ToolRunner, DeathBySignalIsReported) {
    auto result = runTool("/bin/sh", {"-c", "kill -TERM $$"});
    EXPECT_EQ(result.terminationSignal, SIGTERM);
    // The signal is reported on its own and also as 128 + 15 = 143.
    EXPECT_EQ(result.exitStatus, 128 + SIGTERM);
}

TEST(ToolRunner, EnvironmentCanBeTrimmedExtendedOrReplaced) {
    ::setenv("QUILLARO_TOOL_RUNNER_PROBE", "inherited", 1);
    ToolOptions unset;
    unset.unsetVariables = {"QUILLARO_TOOL_RUNNER_PROBE"};
    // ${NAME-none} shows "none" only when the variable was actually removed, not when it is merely
    // empty.
    EXPECT_EQ(runTool("/bin/sh", {"-c", "printf %s \"${QUILLARO_TOOL_RUNNER_PROBE-none}\""}, unset)
                  .output,
              "none");
    EXPECT_EQ(runTool("/bin/sh", {"-c", "printf %s \"$QUILLARO_TOOL_RUNNER_PROBE\""}).output,
              "inherited");

    ToolOptions set;
    set.setVariables = {{"QUILLARO_TOOL_RUNNER_PROBE", "set"}};
    EXPECT_EQ(runTool("/bin/sh", {"-c", "printf %s \"$QUILLARO_TOOL_RUNNER_PROBE\""}, set).output,
              "set");

    ToolOptions replaced;
    // A replacement environment means env prints only ONLY=1.
    replaced.environment = std::map<std::string, std::string>{{"ONLY", "1"}};
    EXPECT_EQ(runTool("/usr/bin/env", {}, replaced).output, "ONLY=1\n");
    ::unsetenv("QUILLARO_TOOL_RUNNER_PROBE");
}

// cat returns at once with no output, so the child's standard input is at end of file.
TEST(ToolRunner, StandardInputIsEmpty) { EXPECT_EQ(runTool("/bin/cat", {}).output, ""); }

TEST(ToolRunner, ChildDoesNotInheritAnIgnoredSigpipe) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    // An ignored signal stays ignored across exec. grep reports the SigIgn line from its own /proc
    // status, which shows whether the ignored SIGPIPE reached it.
    auto status = runTool("/bin/grep", {"SigIgn", "/proc/self/status"});
    ::sigaction(SIGPIPE, &previous, nullptr);
    // Bit 13 (SIGPIPE) of the child's ignored-signal mask is clear.
    const auto mask = std::stoull(status.output.substr(status.output.find(':') + 1), nullptr, 16);
    // The mask after the colon is hex. Signal n is bit n-1, so SIGPIPE is tested with 1 << 12.
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << status.output;
}
