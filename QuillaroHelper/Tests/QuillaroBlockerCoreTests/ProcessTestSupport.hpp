#pragma once

// Test utilities for the helper's process and end-to-end tests: child processes that the test
// owns (and only ever signals itself), fake application bundles, and runs of the real helper.

#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillaro/testing/ChildProcess.hpp"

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

// A child process started by the test (see the shared test utility for its contract).
using ChildProcess = ::quillaro::testing::ChildProcess;

// The user the tests run an ordinary user's processes as ("nobody": an id above every system
// account's).
inline constexpr uid_t ordinaryTestUserID = 65534;

// The command prefix that runs a program as `realUserID` (same group id, no supplementary
// groups); empty for root.
inline std::vector<std::string> runAsUser(uid_t realUserID) {
    if (realUserID == 0) return {};
    const std::string id = std::to_string(realUserID);
    return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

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

}  // namespace quillaro::helper::processtesting
