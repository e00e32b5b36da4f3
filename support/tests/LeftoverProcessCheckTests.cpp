// The leftover check run around commands: one that is clean keeps its exit status and prints
// nothing; one that leaves a detached process behind fails, names it and kills it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quillaro/testing/ChildProcess.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

using quillaro::testing::ChildProcess;
using namespace std::chrono_literals;

namespace {

// The pids of the running processes whose command line holds `marker`.
std::vector<pid_t> processesMarked(const std::string& marker) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string commandLine = quillaro::testing::readFile(entry.path() / "cmdline");
        if (commandLine.find(marker) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

class LeftoverProcessCheckTest : public ::testing::Test {
  protected:
    // Whatever a failing check left running: only processes carrying this test's own marker.
    void TearDown() override {
        for (pid_t pid : processesMarked(marker)) ::kill(pid, SIGKILL);
    }

    struct Run {
        int exitCode = -1;
        std::string output;
        std::string error;
    };
    Run check(const std::string& script, const std::string& graceSeconds = "1") {
        ChildProcess::Options options;
        options.standardOutput = ChildProcess::Stream::pipe();
        options.standardError = ChildProcess::Stream::pipe();
        options.ownProcessGroup = true;
        ChildProcess child({QUILLARO_LEFTOVER_CHECK_EXECUTABLE, "--grace-seconds", graceSeconds,
                            "--", "/bin/bash", "-c", script},
                           options);
        Run run;
        EXPECT_TRUE(child.readOutputUntilEnd(run.output, run.error, 60s));
        run.exitCode = ChildProcess::exitCode(child.wait());
        return run;
    }

    // Unique to this test, so the processes it starts can be told from any others.
    const std::string marker = "leftover-marker-" + std::to_string(std::random_device{}());
};

TEST_F(LeftoverProcessCheckTest, ACleanCommandKeepsItsStatusAndOutput) {
    const Run failing = check("echo hello; exit 3");
    EXPECT_EQ(failing.exitCode, 3);
    EXPECT_EQ(failing.output, "hello\n");
    EXPECT_EQ(failing.error, "");

    const Run passing = check("exit 0");
    EXPECT_EQ(passing.exitCode, 0);
    EXPECT_EQ(passing.error, "");
}

TEST_F(LeftoverProcessCheckTest, AProcessThatEndsWithinTheGraceIsNoLeftover) {
    const Run run = check("(sleep 0.3; : " + marker + ") & exit 0", "5");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.error, "");
    EXPECT_TRUE(processesMarked(marker).empty());
}

TEST_F(LeftoverProcessCheckTest, ADetachedGrandchildFailsTheRunIsNamedAndKilled) {
    quillaro::testing::TemporaryDirectory folder("quillaro-leftover");
    const auto pidFile = folder / "pid";
    // A new session two forks down, as a daemon detaches; the shell in it waits on a sleep
    // that carries the marker as its name.
    const std::string script = "setsid /bin/bash -c 'echo $$ > \"$1\"; (exec -a " + marker +
                               " sleep 1000); true' bash '" + pidFile.string() +
                               "' </dev/null >/dev/null 2>&1 & " + "while [ ! -s '" +
                               pidFile.string() + "' ]; do sleep 0.05; done";
    const Run run = check(script);
    EXPECT_EQ(run.exitCode, 1);
    const std::string pid = quillaro::testing::readFile(pidFile);
    ASSERT_FALSE(pid.empty());
    EXPECT_NE(run.error.find("still running"), std::string::npos) << run.error;
    EXPECT_NE(run.error.find("pid " + pid.substr(0, pid.find('\n')) + " "), std::string::npos)
        << run.error;
    EXPECT_NE(run.error.find(marker), std::string::npos) << run.error;
    EXPECT_NE(run.error.find(marker + " 1000"), std::string::npos) << run.error;
    EXPECT_NE(run.error.find("killed"), std::string::npos) << run.error;
    // The shell and its sleep are gone, not merely reported.
    EXPECT_TRUE(processesMarked(marker).empty());
}

TEST_F(LeftoverProcessCheckTest, AFailingCommandThatLeavesAProcessKeepsItsOwnStatus) {
    const Run run = check("(exec -a " + marker + " sleep 1000) & exit 4");
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_NE(run.error.find(marker), std::string::npos) << run.error;
    EXPECT_TRUE(processesMarked(marker).empty());
}

}  // namespace
