// quillaro-leftover-check [--grace-seconds N] [--] COMMAND [ARGUMENT...]
//
// Runs COMMAND (the test run) and fails when anything it started is still running after it
// ended. This program makes itself a child subreaper, so every process COMMAND starts stays below
// it, however it detaches (setsid, a double fork, a daemon started through a service manager
// the tests run themselves). It reaps every orphan that ends while COMMAND runs. Once COMMAND
// has ended it waits up to N seconds (3 unless told) for what is left to end by itself; what
// still runs then is named on standard error (pid, user, command line), killed with everything
// below it, and the exit status is COMMAND's when that failed, 1 otherwise. When nothing is
// left, this program prints nothing and exits with COMMAND's status.
//
// SIGTERM, SIGHUP, SIGINT and SIGQUIT sent to this program by another process are passed on
// to COMMAND; the same signals from the terminal reach COMMAND directly.

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DescendantProcesses.hpp"

extern char** environ;

namespace {

constexpr const char* programName = "quillaro-leftover-check";

volatile sig_atomic_t commandPid = 0;

void passSignalOn(int signalNumber, siginfo_t* info, void*) {
    // Signals the kernel sends for the terminal reach the command's process group already.
    if (info != nullptr && info->si_code > 0) return;
    if (commandPid > 0) ::kill(commandPid, signalNumber);
}

void passSignalsOn() {
    struct sigaction action {};
    action.sa_sigaction = passSignalOn;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
        ::sigaction(signalNumber, &action, nullptr);
    }
}

// A wait status as a shell reports it: the exit code, or 128 plus the ending signal.
int exitCode(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// Reaps every child that has ended; false when no child is left at all.
bool reapEnded() {
    for (;;) {
        const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
        if (pid > 0) continue;
        if (pid < 0 && errno == EINTR) continue;
        return !(pid < 0 && errno == ECHILD);
    }
}

// Kills everything below this process. Only its own children are signalled: an unreaped child's
// pid cannot be reused, so no other process is ever hit. The grandchildren they leave come to
// this process (the subreaper) and are killed in the next round. True when nothing is left.
bool endDescendants(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const pid_t self = ::getpid();
    while (reapEnded()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        for (const auto& process : quillaro::testing::descendantsOf(self)) {
            if (process.parent == self) ::kill(process.pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: %s [--grace-seconds N] [--] COMMAND [ARGUMENT...]\n", programName);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long graceSeconds = 3;
    int first = 1;
    while (first < argc) {
        const std::string_view argument = argv[first];
        if (argument == "--") {
            ++first;
            break;
        }
        if (argument == "--grace-seconds" && first + 1 < argc) {
            char* end = nullptr;
            graceSeconds = std::strtol(argv[first + 1], &end, 10);
            if (*argv[first + 1] == '\0' || *end != '\0' || graceSeconds < 0) return usage();
            first += 2;
            continue;
        }
        if (argument.starts_with("-")) return usage();
        break;
    }
    if (first >= argc) return usage();

    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        std::fprintf(stderr, "%s: cannot become a child subreaper: %s\n", programName,
                     std::strerror(errno));
        return 2;
    }
    passSignalsOn();

    pid_t command = 0;
    const int spawnError =
        ::posix_spawnp(&command, argv[first], nullptr, nullptr, argv + first, environ);
    if (spawnError != 0) {
        std::fprintf(stderr, "%s: cannot start %s: %s\n", programName, argv[first],
                     std::strerror(spawnError));
        return 127;
    }
    commandPid = command;

    // Reap orphans as they end while the command runs, until the command itself has ended.
    int commandStatus = 0;
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "%s: waiting for %s failed: %s\n", programName, argv[first],
                         std::strerror(errno));
            return 2;
        }
        if (pid == command) {
            commandStatus = status;
            break;
        }
    }
    commandPid = 0;
    const int commandExit = exitCode(commandStatus);

    // What is left gets a short time to end by itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(graceSeconds);
    while (reapEnded() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto leftovers = quillaro::testing::descendantsOf(::getpid());
    if (leftovers.empty()) {
        reapEnded();
        return commandExit;
    }

    std::fprintf(stderr,
                 "%s: %zu process%s started by `%s` %s still running %ld s after it ended:\n",
                 programName, leftovers.size(), leftovers.size() == 1 ? "" : "es", argv[first],
                 leftovers.size() == 1 ? "was" : "were", graceSeconds);
    for (const auto& process : leftovers) {
        std::fprintf(stderr, "  %s\n", quillaro::testing::describe(process).c_str());
    }
    if (endDescendants(std::chrono::seconds(10))) {
        std::fprintf(stderr,
                     "%s: killed them; failing the run (whatever starts a process must end it).\n",
                     programName);
    } else {
        std::fprintf(stderr, "%s: could not end them all; still running:\n", programName);
        for (const auto& process : quillaro::testing::descendantsOf(::getpid())) {
            std::fprintf(stderr, "  %s\n", quillaro::testing::describe(process).c_str());
        }
    }
    std::fflush(stderr);
    return commandExit != 0 ? commandExit : 1;
}
