#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillaro::app {

// One running application as the application monitor sees it. Implementations signal through a
// handle taken when the application was first seen, so a process id that was reused by another
// process is never signalled. Safe on every thread.
class WorkspaceApplication {
  public:
    virtual ~WorkspaceApplication() = default;
    virtual pid_t processIdentifier() const = 0;
    // The real user id the process runs as.
    virtual uid_t realUserId() const = 0;
    // The bundle identifier, or the empty string when the application has none.
    virtual std::string bundleIdentifier() const = 0;
    // The name shown to the user, or the empty string when it has none.
    virtual std::string localizedName() const = 0;
    // The other applications (bundle identifier, name) this process equally is, because they run
    // the same program; usually none.
    virtual std::vector<std::pair<std::string, std::string>> alsoKnownAs() const { return {}; }
    // The polite request to quit (as from its own menu). False when it could not be sent, which
    // includes a process that has ended since it was listed and a pid that now names another
    // process (another start time): nothing is signalled then.
    virtual bool terminate() = 0;
    // Ends the application at once. False when it could not be sent.
    virtual bool forceTerminate() = 0;
    // True once the application has ended.
    virtual bool isTerminated() const = 0;
};

// The running applications and their launch events, as the monitor uses them. The real one is
// `ProcWorkspace` (see app/Platform); tests pass `FakeApplicationWorkspace`.
class ApplicationWorkspace {
  public:
    using Observer = std::function<void(std::shared_ptr<WorkspaceApplication>)>;
    virtual ~ApplicationWorkspace() = default;
    // The applications running now.
    virtual std::vector<std::shared_ptr<WorkspaceApplication>> runningApplications() = 0;
    // `launched` is called for each application that starts from now on, `activated` for one
    // that comes to the front; both on the queue the implementation names. Replaces earlier
    // observers.
    virtual void setObservers(Observer launched, Observer activated) = 0;
};

}  // namespace quillaro::app
