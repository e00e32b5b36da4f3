/*
 * Runs an external program to completion and collects what it prints. The child reads /dev/null
 * and writes both standard output and standard error into one pipe, so the two streams arrive
 * interleaved in one string. Its environment is the given map or this process's, with removals and
 * then additions applied. The pipe is read to its end before the child is reaped, and a launch
 * failure is returned in launchError rather than thrown.
 */
#include "quillaro/support/ToolRunner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace quillaro::support {
namespace {

// The child's environment as "NAME=value" strings.
std::vector<std::string> buildEnvironment(const ToolOptions& options) {
    std::map<std::string, std::string> variables;
    if (options.environment) {
        variables = *options.environment;
    } else {
        // Each entry is split at its first '=', so a value may itself contain '='. For a repeated
        // name, emplace keeps the first entry.
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            auto equals = text.find('=');
            if (equals == std::string_view::npos) continue;
            variables.emplace(std::string(text.substr(0, equals)),
                              std::string(text.substr(equals + 1)));
        }
    }
    for (const auto& name : options.unsetVariables) variables.erase(name);
    // Removals run before additions, so a name in both lists ends up set.
    for (const auto& [name, value] : options.setVariables) variables[name] = value;

    std::vector<std::string> result;
    result.reserve(variables.size());
    for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
    return result;
}

// The pointers point into `strings`, which must stay unchanged until the spawn is done; the
// trailing null ends the list.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Reads `fd` to its end.
std::string drain(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            bytes.append(buffer, static_cast<size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    return bytes;
}

}  // namespace

ToolResult SystemToolRunner::run(const std::string& executable,
                                 const std::vector<std::string>& arguments,
                                 const ToolOptions& options) {
    ToolResult result;
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the copies that dup2 makes on 1 and 2 lack
    // the flag, so only they survive exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.launchError = std::string("Could not create a pipe: ") + std::strerror(errno);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);

    std::vector<std::string> argumentStrings;
    argumentStrings.reserve(arguments.size() + 1);
    argumentStrings.push_back(executable);
    argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environmentStrings = buildEnvironment(options);
    auto argv = pointersTo(argumentStrings);
    auto envp = pointersTo(environmentStrings);

    // The child starts with default signal handling and nothing blocked, whatever this process
    // ignores (SIGPIPE) or blocks on the calling thread.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &emptyMask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    // posix_spawn takes `executable` as a path and does not search PATH; argv[0] is the executable
    // as given.
    int spawnError =
        ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);

    if (spawnError != 0) {
        ::close(pipeFds[0]);
        result.launchError =
            "Could not launch " + executable + ": " + std::string(std::strerror(spawnError));
        return result;
    }

    result.launched = true;
    // Draining before waitpid keeps a child with a lot of output from blocking on a full pipe
    // while this side waits for it to exit.
    result.output = drain(pipeFds[0]);
    ::close(pipeFds[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.terminationSignal = WTERMSIG(status);
        // A child killed by SIGKILL (9) thus reports 137, as a shell does.
        result.exitStatus = 128 + result.terminationSignal;
    }
    return result;
}

ToolResult runTool(const std::string& executable, const std::vector<std::string>& arguments,
                   const ToolOptions& options) {
    SystemToolRunner runner;
    return runner.run(executable, arguments, options);
}

}  // namespace quillaro::support
