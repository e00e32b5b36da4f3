#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillaro::platform {

// Another application that one running process also is (see
// `RunningApplication::alsoKnownAs`).
struct ApplicationIdentity {
    std::string bundleIdentifier;
    std::string localizedName;

    bool operator==(const ApplicationIdentity&) const = default;
};

// A running application as the workspace reports it.
struct RunningApplication {
    pid_t processIdentifier = 0;
    // The start time of the process (see `ProcessInfo::startTime`); together with the pid it
    // names this very process, so a request never reaches a later process that reuses the pid.
    // 0 when unknown (doubles), then the pid alone names it.
    std::uint64_t startTime = 0;
    // E.g. "com.google.Chrome"; empty when the application has none.
    std::string bundleIdentifier;
    // The name shown to the user, e.g. "Google Chrome".
    std::string localizedName;
    // The file the process runs.
    std::filesystem::path executablePath;
    // The application bundle (a ".app" folder) the executable belongs to; empty when none.
    std::filesystem::path bundlePath;
    // The other applications this process equally is: installed applications that run the very
    // same program (e.g. two desktop entries of one browser). Usually empty.
    std::vector<ApplicationIdentity> alsoKnownAs;

    bool operator==(const RunningApplication&) const = default;
};

// A launch or termination of a running application, as observers receive it.
struct WorkspaceNotification {
    enum class Kind { didLaunchApplication, didTerminateApplication };
    Kind kind = Kind::didLaunchApplication;
    RunningApplication application;
};

// The workspace: the applications that run for the user, their activation, and asking them to
// quit. Which processes count as applications is the implementation's rule (see
// `LinuxWorkspace`); requests act on the very process a `RunningApplication` names and report
// false when it is gone. Implementations are thread-safe; every call may block briefly on the
// file system.
class Workspace {
  public:
    using Observer = std::function<void(const WorkspaceNotification&)>;
    using ObserverToken = std::uint64_t;

    virtual ~Workspace() = default;

    // The running applications, in a stable order (by pid).
    virtual std::vector<RunningApplication> runningApplications() = 0;
    // The running application with that pid, or none.
    virtual std::optional<RunningApplication> runningApplicationWithProcessIdentifier(
        pid_t pid) = 0;

    // Brings the application to the front, unhidden and with all its windows. True when the
    // application still runs. (Without a window system this only records the request.)
    virtual bool activate(const RunningApplication& application) = 0;
    // Asks the application to quit the normal way (SIGTERM here). True when the request was
    // delivered to that process.
    virtual bool terminate(const RunningApplication& application) = 0;
    // Makes the application quit at once (SIGKILL here). True when delivered.
    virtual bool forceTerminate(const RunningApplication& application) = 0;
    // True once that process has ended (or never existed).
    virtual bool isTerminated(const RunningApplication& application) = 0;

    // Calls `observer` for every application that launches or terminates from now on, on a
    // thread of the workspace's own (never inside this call), one notification at a time.
    // Returns a token for `removeObserver`; after `removeObserver` returns, the observer is no
    // longer called.
    virtual ObserverToken addObserver(Observer observer) = 0;
    virtual void removeObserver(ObserverToken token) = 0;
};

}  // namespace quillaro::platform
