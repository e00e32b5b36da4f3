#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "quillaro/app/ApplicationWorkspace.hpp"
#include "quillaro/platform/Workspace.hpp"

namespace quillaro::app {

// The monitor's view of the platform workspace: its running applications with the real user id
// each process runs as (read from "<processRoot>/<pid>/status" when the application is seen), and
// its launch notifications (the workspace reports no activations here). Termination requests go
// through the workspace, which names the very process it saw, so a reused pid is never
// signalled. Thread-safe; observers are called on the workspace's own thread.
class PlatformApplicationWorkspace final : public ApplicationWorkspace {
  public:
    explicit PlatformApplicationWorkspace(std::shared_ptr<platform::Workspace> workspace,
                                          std::filesystem::path processRoot = "/proc");
    ~PlatformApplicationWorkspace() override;

    std::vector<std::shared_ptr<WorkspaceApplication>> runningApplications() override;
    void setObservers(Observer launched, Observer activated) override;

    // The real user id of `pid` ("Uid:" of its status), or none when it cannot be read.
    static std::optional<uid_t> realUserIdOfProcess(pid_t pid,
                                                    const std::filesystem::path& processRoot);

  private:
    std::shared_ptr<WorkspaceApplication> wrap(const platform::RunningApplication& application);

    std::shared_ptr<platform::Workspace> workspace_;
    std::filesystem::path processRoot_;
    std::mutex mutex_;
    std::optional<platform::Workspace::ObserverToken> token_;
};

}  // namespace quillaro::app
