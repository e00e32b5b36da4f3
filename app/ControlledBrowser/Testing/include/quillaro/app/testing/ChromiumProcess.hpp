#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quillaro::app::browsertest {

// A headless Chromium of the test's own, started in a process group of its own on a profile
// folder that the caller provides (home, configuration, cache and temporary folders point into it
// too) with remote debugging on a port that Chromium chooses, kept off the network, and with host
// names mapped by `hostResolverRules` (e.g. "MAP allowed.test 127.0.0.1:8080"). The destructor
// kills the whole process group and reaps the browser. Not thread-safe; use from one thread.
class ChromiumProcess {
  public:
    // The browser to run: $QUILLARO_CHROMIUM when set, else "/usr/bin/chromium".
    static std::string executablePath();

    ChromiumProcess(std::filesystem::path profileFolder, std::string hostResolverRules,
                    std::vector<std::string> extraArguments = {});
    ~ChromiumProcess();
    ChromiumProcess(const ChromiumProcess&) = delete;
    ChromiumProcess& operator=(const ChromiumProcess&) = delete;

    // The browser endpoint "ws://127.0.0.1:<port><path>" from the profile's
    // "DevToolsActivePort", waiting up to `timeout`; throws std::runtime_error on time-out or
    // when the browser has exited (with the tail of its log).
    std::string waitForDevToolsURL(std::chrono::milliseconds timeout);

    pid_t pid() const { return pid_; }
    const std::filesystem::path& profileFolder() const { return profileFolder_; }
    // The last part of the browser's own output, for failure messages.
    std::string logTail() const;

  private:
    bool hasExited();

    std::filesystem::path profileFolder_;
    std::filesystem::path logPath_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace quillaro::app::browsertest
