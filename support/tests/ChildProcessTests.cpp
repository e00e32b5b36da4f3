/*
 * Tests for the ChildProcess test launcher. They cover building the environment, piped standard
 * streams, timed reads and waits, sending output to a file, killing on destruction and failed
 * launches. piped() gives options with output and error on pipes, and finish() reads both to end
 * of stream before waiting, so a child writing more than a pipe holds is never left blocked while
 * the test waits on it. Any test that sets variables in this process's environment removes or
 * restores them at the end, because later tests share that environment.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/ProcessIsRunning.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

using quillaro::testing::ChildProcess;
using quillaro::testing::processIsRunning;
using namespace std::chrono_literals;

namespace {

ChildProcess::Options piped() {
    ChildProcess::Options options;
    options.standardOutput = ChildProcess::Stream::pipe();
    options.standardError = ChildProcess::Stream::pipe();
    return options;
}

// Everything the child writes to standard output and standard error, and its exit code.
struct Finished {
    std::string output;
    std::string error;
    // Stays -1 when the wait never records an exit code.
    int exitCode = -1;
};

Finished finish(ChildProcess& child) {
    Finished result;
    // Reading is bounded at 20 seconds. EXPECT_TRUE lets the test go on to wait and report the
    // exit code even if the read timed out.
    EXPECT_TRUE(child.readOutputUntilEnd(result.output, result.error, 20s));
    result.exitCode = ChildProcess::exitCode(child.wait());
    return result;
}

}  // namespace

TEST(ChildProcessTest, EnvironmentIsInheritedTrimmedExtendedOrReplaced) {
    ::setenv("QUILLARO_CHILD_PROBE", "inherited", 1);
    ::setenv("QUILLARO_CHILD_GONE", "inherited", 1);
    // ${NAME-none} prints "none" only when the variable is unset, so an unset variable can be told
    // apart from one set to an empty value.
    const std::string script =
        "printf '%s|%s|%s' \"${QUILLARO_CHILD_PROBE-none}\" \"${QUILLARO_CHILD_GONE-none}\" "
        "\"${QUILLARO_CHILD_ADDED-none}\"";

    auto inherited = piped();
    // The child inherits PROBE, loses GONE and gains ADDED, which gives "inherited|none|added".
    inherited.unsetVariables = {"QUILLARO_CHILD_GONE"};
    inherited.setVariables = {{"QUILLARO_CHILD_ADDED", "added"}};
    ChildProcess first({"/bin/sh", "-c", script}, inherited);
    EXPECT_EQ(finish(first).output, "inherited|none|added");

    auto replaced = piped();
    // With inheritance off, env prints only the variables set explicitly.
    replaced.inheritEnvironment = false;
    replaced.setVariables = {{"QUILLARO_CHILD_ADDED", "added"}};
    ChildProcess second({"/usr/bin/env"}, replaced);
    EXPECT_EQ(finish(second).output, "QUILLARO_CHILD_ADDED=added\n");

    // An empty environment still carries the sanitizer settings when asked to; a set value wins.
    const char* previous = std::getenv("UBSAN_OPTIONS");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = previous ? previous : "";
    ::setenv("UBSAN_OPTIONS", "print_stacktrace=1", 1);
    auto sanitized = piped();
    sanitized.inheritEnvironment = false;
    sanitized.passSanitizerOptions = true;
    sanitized.setVariables = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    ChildProcess third({"/usr/bin/env"}, sanitized);
    // The expected output is exactly these two lines. UBSAN_OPTIONS comes from this process only
    // because passSanitizerOptions is set, and no other parent variable gets through.
    EXPECT_EQ(finish(third).output,
              "ASAN_OPTIONS=detect_leaks=0\nUBSAN_OPTIONS=print_stacktrace=1\n");
    if (previous) {
        ::setenv("UBSAN_OPTIONS", saved.c_str(), 1);
    } else {
        ::unsetenv("UBSAN_OPTIONS");
    }
    ::unsetenv("QUILLARO_CHILD_PROBE");
    ::unsetenv("QUILLARO_CHILD_GONE");
}

TEST(ChildProcessTest, PipesCarryInputAndKeepOutputAndErrorApart) {
    auto options = piped();
    options.standardInput = ChildProcess::Stream::pipe();
    ChildProcess child({"/bin/sh", "-c", "read line; echo \"out:$line\"; echo err >&2; exit 3"},
                       options);
    // Closing standard input after the line means the shell's read gets the line and any later
    // read sees end of input.
    ASSERT_TRUE(child.writeStandardInput("hello\n"));
    child.closeStandardInput();
    const Finished result = finish(child);
    EXPECT_EQ(result.output, "out:hello\n");
    EXPECT_EQ(result.error, "err\n");
    // The child's own exit code of 3 passes through unchanged.
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(child.isRunning());
}

TEST(ChildProcessTest, OutputReadsEndAtEndOfOutputAndTimeOutWhileQuiet) {
    ChildProcess quiet({"/bin/sleep", "30"}, piped());
    std::string output;
    // sleep writes nothing, so the read reports timedOut after 100 ms instead of blocking.
    EXPECT_EQ(quiet.readStandardOutput(output, 100ms), ChildProcess::ReadResult::timedOut);
    std::string error;
    // readOutputUntilEnd returns false when its time runs out before the streams close.
    EXPECT_FALSE(quiet.readOutputUntilEnd(output, error, 100ms));
    EXPECT_FALSE(quiet.waitForExit(50ms));
    quiet.signal(SIGTERM);
    ASSERT_TRUE(quiet.waitForExit());
    // A death by signal is reported the way a shell reports it, as 128 plus the signal number, so
    // SIGTERM (15) gives 143.
    EXPECT_EQ(ChildProcess::exitCode(*quiet.waitForExit()), 128 + SIGTERM);

    ChildProcess talker({"/bin/echo", "done"}, piped());
    std::string text;
    // Each data result appends to text. The loop stops on the first result that is not data, which
    // is end of output after echo exits.
    while (talker.readStandardOutput(text, 20s) == ChildProcess::ReadResult::data) {
    }
    EXPECT_EQ(text, "done\n");
}

TEST(ChildProcessTest, OutputCanGoToAFile) {
    quillaro::testing::TemporaryDirectory folder("child-process");
    ChildProcess::Options options;
    options.standardOutput = folder / "out.txt";
    ChildProcess child({"/bin/echo", "written"}, options);
    // Waiting first ensures echo has finished writing before the file is read.
    EXPECT_EQ(ChildProcess::exitCode(child.wait()), 0);
    EXPECT_EQ(quillaro::testing::readFile(folder / "out.txt"), "written\n");
}

TEST(ChildProcessTest, DestructionKillsTheChildAndWithItsOwnGroupEverythingInIt) {
    pid_t grandchild = 0;
    pid_t child = 0;
    {
        auto options = piped();
        options.ownProcessGroup = true;
        // The shell prints the pid of its background sleep, then waits for it. With
        // ownProcessGroup that sleep is in the leader's group.
        ChildProcess leader({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, options);
        child = leader.pid();
        std::string output;
        // Reads go on until a whole line has arrived or the output stops.
        while (output.find('\n') == std::string::npos &&
               leader.readStandardOutput(output, 20s) == ChildProcess::ReadResult::data) {
        }
        // std::stoi parses the leading digits and ignores the trailing newline.
        grandchild = std::stoi(output);
        ASSERT_TRUE(processIsRunning(grandchild));
    }
    // The end of the block above destroyed leader, which must have killed the shell.
    EXPECT_FALSE(processIsRunning(child));
    // The grandchild is reaped by whoever inherits it; give that a moment.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The loop polls every 10 ms for up to 20 seconds, because the killed grandchild may still be
    // listed until it is reaped.
    while (processIsRunning(grandchild) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(processIsRunning(grandchild));
}

TEST(ChildProcessTest, AProgramThatCannotStartThrows) {
    EXPECT_THROW(ChildProcess(std::vector<std::string>{"/nonexistent/program"}),
                 std::runtime_error);
    // An empty argument list is refused when the object is constructed, the same as a program that
    // cannot be found.
    EXPECT_THROW(ChildProcess(std::vector<std::string>{}), std::runtime_error);
}
