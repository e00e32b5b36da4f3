/*
 * Adapts a platform::Workspace to the WorkspaceApplication interface. Each running application is
 * wrapped together with its real user ID, read from the process's status file under processRoot.
 * Wrapped applications share the workspace and pass termination requests back to it. setObservers
 * keeps at most one workspace observer under a mutex and forwards only launch notifications; the
 * destructor removes it, because the observer captures this.
 */
#include "quillaro/app/PlatformApplicationWorkspace.hpp"

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace quillaro::app {
namespace {

// Processes whose user cannot be read count as root's, so they are spared rather than stopped.
constexpr uid_t kUnknownUserId = 0;

// Keeps its own copy of the running-application record and passes it back to the workspace on each
// terminate call.
class PlatformWorkspaceApplication final : public WorkspaceApplication {
  public:
    PlatformWorkspaceApplication(std::shared_ptr<platform::Workspace> workspace,
                                 platform::RunningApplication application, uid_t uid)
        : workspace_(std::move(workspace)), application_(std::move(application)), uid_(uid) {}

    pid_t processIdentifier() const override { return application_.processIdentifier; }
    uid_t realUserId() const override { return uid_; }
    std::string bundleIdentifier() const override { return application_.bundleIdentifier; }
    std::string localizedName() const override { return application_.localizedName; }
    // Turns each alternate identity into a (bundle identifier, name) pair.
    std::vector<std::pair<std::string, std::string>> alsoKnownAs() const override {
        std::vector<std::pair<std::string, std::string>> identities;
        for (const auto& identity : application_.alsoKnownAs) {
            identities.emplace_back(identity.bundleIdentifier, identity.localizedName);
        }
        return identities;
    }
    bool terminate() override { return workspace_->terminate(application_); }
    bool forceTerminate() override { return workspace_->forceTerminate(application_); }
    bool isTerminated() const override { return workspace_->isTerminated(application_); }

  private:
    std::shared_ptr<platform::Workspace> workspace_;
    platform::RunningApplication application_;
    uid_t uid_;
};

}  // namespace

PlatformApplicationWorkspace::PlatformApplicationWorkspace(
    std::shared_ptr<platform::Workspace> workspace, std::filesystem::path processRoot)
    : workspace_(std::move(workspace)), processRoot_(std::move(processRoot)) {}

PlatformApplicationWorkspace::~PlatformApplicationWorkspace() { setObservers({}, {}); }

// Reads the first "Uid:" line, whose first number is the real user ID. A missing file or line, a
// non-number, or a value too big for uid_t gives nullopt; later Uid lines are not read.
std::optional<uid_t> PlatformApplicationWorkspace::realUserIdOfProcess(
    pid_t pid, const std::filesystem::path& processRoot) {
    std::ifstream status(processRoot / std::to_string(pid) / "status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind at position 0 tests only for the prefix.
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        unsigned long long uid = 0;
        if (fields >> uid && uid <= std::numeric_limits<uid_t>::max()) {
            return static_cast<uid_t>(uid);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::shared_ptr<WorkspaceApplication> PlatformApplicationWorkspace::wrap(
    const platform::RunningApplication& application) {
    const uid_t uid =
        realUserIdOfProcess(application.processIdentifier, processRoot_).value_or(kUnknownUserId);
    return std::make_shared<PlatformWorkspaceApplication>(workspace_, application, uid);
}

std::vector<std::shared_ptr<WorkspaceApplication>>
PlatformApplicationWorkspace::runningApplications() {
    std::vector<std::shared_ptr<WorkspaceApplication>> applications;
    for (const auto& application : workspace_->runningApplications()) {
        applications.push_back(wrap(application));
    }
    return applications;
}

// The second observer is unnamed and never used. Any earlier registration is removed first, and an
// empty launched callback leaves none.
void PlatformApplicationWorkspace::setObservers(Observer launched, Observer) {
    std::lock_guard lock(mutex_);
    if (token_) {
        workspace_->removeObserver(*token_);
        token_.reset();
    }
    if (!launched) return;
    token_ = workspace_->addObserver(
        [this, launched = std::move(launched)](const platform::WorkspaceNotification& note) {
            // Only didLaunchApplication notifications are passed on, each wrapped the same way as
            // runningApplications' entries.
            if (note.kind != platform::WorkspaceNotification::Kind::didLaunchApplication) return;
            launched(wrap(note.application));
        });
}

}  // namespace quillaro::app
