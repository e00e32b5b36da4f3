#pragma once

// Test utilities for the helper's process and end-to-end tests: child processes that the test
// owns (and only ever signals itself), fake application bundles, and runs of the real helper.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quillaro::helper::processtesting {

// Sets (or with nullopt removes) one variable of this process's environment for the scope.
class ScopedEnvironmentVariable {
  public:
    ScopedEnvironmentVariable(std::string name, std::optional<std::string> value)
        : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) previous_ = old;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnvironmentVariable() {
        if (previous_) {
            ::setenv(name_.c_str(), previous_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Polls `condition` every 10 ms until it holds or `timeout` has passed.
inline bool pollUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A child process started by the test. The destructor kills it (SIGKILL, by its own pid) if it
// still runs, and reaps it.
class ChildProcess {
  public:
    struct Options {
        std::map<std::string, std::string> setVariables;
        std::vector<std::string> unsetVariables;
        std::filesystem::path standardOutput = "/dev/null";
        std::filesystem::path standardError = "/dev/null";
    };

    explicit ChildProcess(std::vector<std::string> arguments)
        : ChildProcess(arguments, Options{}) {}
    ChildProcess(std::vector<std::string> arguments, Options options) {
        std::map<std::string, std::string> variables;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string text(*entry);
            auto equals = text.find('=');
            if (equals != std::string::npos)
                variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
        for (const auto& name : options.unsetVariables) variables.erase(name);
        for (const auto& [name, value] : options.setVariables) variables[name] = value;
        std::vector<std::string> environment;
        for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.standardOutput.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.standardError.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        auto argv = pointers(arguments);
        auto envp = pointers(environment);
        int error = ::posix_spawn(&pid_, arguments.at(0).c_str(), &actions, nullptr, argv.data(),
                                  envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) throw std::runtime_error("could not start " + arguments.at(0));
    }
    ~ChildProcess() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // True until the child has exited (reaps it once it has).
    bool isRunning() {
        if (status_) return false;
        int status = 0;
        pid_t result = ::waitpid(pid_, &status, WNOHANG);
        if (result == pid_) status_ = status;
        return !status_;
    }

    // The wait status once the child has exited within `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        pollUntil([this] { return !isRunning(); }, timeout);
        return status_;
    }

    void signal(int signalNumber) {
        if (!status_) ::kill(pid_, signalNumber);
    }

  private:
    static std::vector<char*> pointers(std::vector<std::string>& strings) {
        std::vector<char*> result;
        for (auto& text : strings) result.push_back(text.data());
        result.push_back(nullptr);
        return result;
    }

    pid_t pid_ = 0;
    std::optional<int> status_;
};

// Makes `folder`/`name`.app/Contents/MacOS/`name` and returns the bundle's path. The executable
// is a copy of /bin/sleep (one process that TERM ends), or, with `script`, that shell script.
inline std::filesystem::path makeFakeApplication(const std::filesystem::path& folder,
                                                 const std::string& name,
                                                 const std::optional<std::string>& script = {}) {
    const std::filesystem::path bundle = folder / (name + ".app");
    const std::filesystem::path executable = bundle / "Contents" / "MacOS" / name;
    std::filesystem::create_directories(executable.parent_path());
    if (script) {
        std::ofstream(executable) << *script;
    } else {
        std::filesystem::copy_file("/bin/sleep", executable);
    }
    std::filesystem::permissions(executable, std::filesystem::perms(0755));
    return bundle;
}

inline std::filesystem::path applicationExecutable(const std::filesystem::path& bundle) {
    return bundle / "Contents" / "MacOS" / bundle.stem();
}

// True while a process with that pid exists (a zombie counts as gone).
inline bool processIsAlive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace quillaro::helper::processtesting
