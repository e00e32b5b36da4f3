#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillaro::platform {

// A child process the application starts and owns: its launch path and arguments are fixed when
// it is made; `launch` starts it once. The object alone reaps its child (there is no process-wide
// child reaper) and signals only that child, through a process handle (a pidfd), so a reused pid
// is never hit. Dropping the object neither stops the child nor loses its exit: it is still
// reaped, and a termination handler still runs.
//
// Thread-safe. The termination handler runs once, on a thread of the process object's own, after
// the child has ended and been reaped; it receives the process object that ended.
class LaunchedProcess {
  public:
    using TerminationHandler = std::function<void(const std::shared_ptr<LaunchedProcess>&)>;

    virtual ~LaunchedProcess() = default;

    virtual const std::string& launchPath() const = 0;
    // The arguments after argument zero (argument zero is the launch path).
    virtual const std::vector<std::string>& arguments() const = 0;

    // Set before `launch`; a handler set later may miss a quick exit.
    virtual void setTerminationHandler(TerminationHandler handler) = 0;
    // Set before `launch`: the child gets a copy of `parentDescriptor` (which stays the caller's
    // and must stay open until `launch` has returned) as its descriptor `childDescriptor`. The
    // child inherits no other descriptor beyond its standard input, output and error.
    virtual void inheritDescriptor(int parentDescriptor, int childDescriptor) = 0;
    // Starts the child. None on success; otherwise the reason it could not start (a text for the
    // user, e.g. "No such file or directory"). A second call fails.
    virtual std::optional<std::string> launch() = 0;

    // The child's pid; 0 before a successful launch.
    virtual pid_t processIdentifier() const = 0;
    // True from a successful launch until the child has ended.
    virtual bool isRunning() const = 0;
    // The exit status once ended (128 + the signal when a signal ended it).
    virtual std::optional<int> terminationStatus() const = 0;
    // SIGTERM and SIGINT to the child; nothing when it has ended or never started.
    virtual void terminate() = 0;
    virtual void interrupt() = 0;
};

// Makes process objects (the test double records them instead of starting anything).
class ProcessLauncher {
  public:
    virtual ~ProcessLauncher() = default;
    virtual std::shared_ptr<LaunchedProcess> makeProcess(std::string launchPath,
                                                         std::vector<std::string> arguments) = 0;
};

}  // namespace quillaro::platform
