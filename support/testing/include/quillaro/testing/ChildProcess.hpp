#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace quillaro::testing {

// A program a test starts and owns. The constructor starts `arguments` (the first is the
// executable's path, not looked up in PATH) with the environment and standard streams the
// options ask for, and throws std::runtime_error when it cannot. The object alone owns the
// child: it only ever signals the process it started (and that process's group, when it made
// one), and only while the child has not been reaped, so a reused pid is never hit.
//
// On destruction the child's standard input is closed; a child that has not been reaped is
// killed with SIGKILL (its whole group when it has its own) and reaped; the pipes are closed.
//
// Not thread-safe: use one object from one thread at a time. Pipes are made close-on-exec, so
// children other threads start at the same time do not inherit them.
class ChildProcess {
  public:
    // Where one of the child's standard streams goes.
    struct Stream {
        enum class Kind { nullDevice, inherit, pipe, file };
        Kind kind = Kind::nullDevice;
        // For Kind::file: read as standard input; as output created or truncated (mode 0644).
        std::filesystem::path file;

        Stream() = default;
        Stream(std::filesystem::path path) : kind(Kind::file), file(std::move(path)) {}
        static Stream nullDevice() { return Stream(Kind::nullDevice); }
        static Stream inherit() { return Stream(Kind::inherit); }
        static Stream pipe() { return Stream(Kind::pipe); }

      private:
        explicit Stream(Kind streamKind) : kind(streamKind) {}
    };

    struct Options {
        // With true the child starts from this process's environment (read when it starts);
        // with false from an empty one.
        bool inheritEnvironment = true;
        // With an empty environment, ASAN_OPTIONS and UBSAN_OPTIONS are still copied from this
        // process, so a sanitized child reports the way the test run asks.
        bool passSanitizerOptions = false;
        std::vector<std::string> unsetVariables;
        std::map<std::string, std::string> setVariables;  // applied last, so they win
        Stream standardInput;
        Stream standardOutput;
        Stream standardError;
        // The child leads a process group of its own; signals then go to the whole group.
        bool ownProcessGroup = false;
    };

    // How a read of the child's output went.
    enum class ReadResult { data, ended, timedOut };

    explicit ChildProcess(std::vector<std::string> arguments)
        : ChildProcess(std::move(arguments), Options{}) {}
    ChildProcess(std::vector<std::string> arguments, const Options& options)
        : ownProcessGroup_(options.ownProcessGroup) {
        if (arguments.empty()) throw std::runtime_error("no program to start");
        std::vector<std::string> environment = environmentFor(options);

        int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
        const Stream* streams[3] = {&options.standardInput, &options.standardOutput,
                                    &options.standardError};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int target = 0; target < 3; ++target) {
            const Stream& stream = *streams[target];
            switch (stream.kind) {
                case Stream::Kind::inherit:
                    break;
                case Stream::Kind::nullDevice:
                    posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                     target == 0 ? O_RDONLY : O_WRONLY, 0);
                    break;
                case Stream::Kind::file:
                    posix_spawn_file_actions_addopen(
                        &actions, target, stream.file.c_str(),
                        target == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    break;
                case Stream::Kind::pipe:
                    if (::pipe2(pipes[target], O_CLOEXEC) != 0) {
                        const int error = errno;
                        posix_spawn_file_actions_destroy(&actions);
                        closeAll(pipes);
                        throw std::runtime_error(std::string("pipe: ") + std::strerror(error));
                    }
                    // The child's end: the read end for its input, the write end otherwise.
                    posix_spawn_file_actions_adddup2(&actions, pipes[target][target == 0 ? 0 : 1],
                                                     target);
                    break;
            }
        }
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (ownProcessGroup_) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        auto argv = pointers(arguments);
        auto envp = pointers(environment);
        const int error = ::posix_spawn(&pid_, arguments.front().c_str(), &actions, &attributes,
                                        argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        // Keep this side's ends; the child's ends are closed here.
        input_ = std::exchange(pipes[0][1], -1);
        output_ = std::exchange(pipes[1][0], -1);
        error_ = std::exchange(pipes[2][0], -1);
        closeAll(pipes);
        if (error != 0) {
            pid_ = -1;
            closeOwnEnds();
            throw std::runtime_error("could not start " + arguments.front() + ": " +
                                     std::strerror(error));
        }
    }
    ~ChildProcess() {
        closeStandardInput();
        if (!status_) {
            signal(SIGKILL);
            wait();
        }
        closeOwnEnds();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // True until the child has exited (reaps it once it has).
    bool isRunning() {
        if (status_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return !status_;
    }

    // The wait status (see waitpid) once the child has exited within `timeout`; nothing if it
    // still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (isRunning()) {
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

    // Waits as long as it takes for the child to exit; its wait status.
    int wait() {
        if (!status_) {
            int status = 0;
            pid_t result = 0;
            while ((result = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
            }
            status_ = result == pid_ ? status : -1;
        }
        return *status_;
    }

    // Sends `signalNumber` to the child (its group when it has its own), unless it was reaped.
    void signal(int signalNumber) {
        if (!status_) ::kill(ownProcessGroup_ ? -pid_ : pid_, signalNumber);
    }

    // Kills the child (as the destructor does) and reaps it.
    void stop() {
        signal(SIGKILL);
        wait();
    }

    // A wait status as a shell reports it: the exit code, or 128 plus the ending signal.
    static int exitCode(int waitStatus) {
        return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    }

    // Writes all of `text` to the child's standard input (a pipe); false when that fails.
    bool writeStandardInput(std::string_view text) {
        while (!text.empty()) {
            const ssize_t count = ::write(input_, text.data(), text.size());
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return false;
            text.remove_prefix(static_cast<std::size_t>(count));
        }
        return true;
    }
    // Closes the child's standard input (a pipe), so it reads end of input.
    void closeStandardInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    // Appends to `into` what the child's standard output (a pipe) has, waiting at most
    // `timeout` for it to have something: data, ended (end of output or a read error) or
    // timedOut.
    ReadResult readStandardOutput(std::string& into, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0)) return ReadResult::timedOut;
            pollfd descriptor{output_, POLLIN, 0};
            if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t count = ::read(output_, chunk, sizeof chunk);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return ReadResult::ended;
            into.append(chunk, static_cast<std::size_t>(count));
            return ReadResult::data;
        }
    }

    // Reads the child's standard output and standard error (both pipes) apart until both have
    // ended; false when `timeout` passes first (what arrived until then is kept).
    bool readOutputUntilEnd(std::string& output, std::string& error,
                            std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        pollfd descriptors[2] = {{output_, POLLIN, 0}, {error_, POLLIN, 0}};
        std::string* sinks[2] = {&output, &error};
        int open = (output_ >= 0) + (error_ >= 0);
        while (open > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0)) return false;
            if (::poll(descriptors, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
                return false;
            }
            for (int index = 0; index < 2; ++index) {
                if (descriptors[index].fd < 0 || descriptors[index].revents == 0) continue;
                char buffer[4096];
                const ssize_t count = ::read(descriptors[index].fd, buffer, sizeof buffer);
                if (count > 0) {
                    sinks[index]->append(buffer, static_cast<std::size_t>(count));
                } else if (count == 0 || errno != EINTR) {
                    descriptors[index].fd = -1;  // poll skips it; the destructor closes it
                    --open;
                }
            }
        }
        return true;
    }

  private:
    static std::vector<std::string> environmentFor(const Options& options) {
        std::map<std::string, std::string> variables;
        const auto add = [&variables](std::string_view entry) {
            const auto equals = entry.find('=');
            if (equals != std::string_view::npos) {
                variables[std::string(entry.substr(0, equals))] = entry.substr(equals + 1);
            }
        };
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            if (options.inheritEnvironment ||
                (options.passSanitizerOptions &&
                 (text.starts_with("ASAN_OPTIONS=") || text.starts_with("UBSAN_OPTIONS=")))) {
                add(text);
            }
        }
        for (const auto& name : options.unsetVariables) variables.erase(name);
        for (const auto& [name, value] : options.setVariables) variables[name] = value;
        std::vector<std::string> environment;
        for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
        return environment;
    }

    static std::vector<char*> pointers(std::vector<std::string>& strings) {
        std::vector<char*> result;
        for (auto& text : strings) result.push_back(text.data());
        result.push_back(nullptr);
        return result;
    }

    static void closeAll(int (&pipes)[3][2]) {
        for (auto& pair : pipes) {
            for (int& descriptor : pair) {
                if (descriptor >= 0) ::close(descriptor);
                descriptor = -1;
            }
        }
    }

    void closeOwnEnds() {
        closeStandardInput();
        for (int* descriptor : {&output_, &error_}) {
            if (*descriptor >= 0) ::close(*descriptor);
            *descriptor = -1;
        }
    }

    pid_t pid_ = -1;
    bool ownProcessGroup_ = false;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
    std::optional<int> status_;
};

}  // namespace quillaro::testing
