#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "quillaro/platform/ProcessTable.hpp"

namespace quillaro::app::browsertest {

// Every process of the Chrome whose browser process is `browser`, on `profileFolder`: the browser
// and every process below it, and every other process whose command line names
// "--user-data-dir=<profileFolder>" (a helper process whose browser has ended is below it no
// more). Each with its start time. This process is never among them.
std::vector<platform::ProcessInfo> chromeProcesses(pid_t browser, const std::string& profileFolder);

// The ends of some processes, as the kernel reports them through a process handle (a pidfd)
// opened on each: a process has ended once it has exited, reaped or not. A process that had
// already ended (or whose pid another process has now) when the handles were opened counts as
// ended. Thread-safe (it changes no state after construction).
class ProcessEnds {
  public:
    explicit ProcessEnds(const std::vector<platform::ProcessInfo>& processes);
    ~ProcessEnds();
    ProcessEnds(const ProcessEnds&) = delete;
    ProcessEnds& operator=(const ProcessEnds&) = delete;

    // Those that still run now, each as "<pid> <command line>".
    std::vector<std::string> running() const;
    // Waits up to `timeout` for every one of them to end; true when they all have.
    bool waitUntilAllEnded(std::chrono::milliseconds timeout) const;

  private:
    struct Watched {
        int handle = -1;
        std::string description;
    };
    std::vector<Watched> watched_;
};

}  // namespace quillaro::app::browsertest
