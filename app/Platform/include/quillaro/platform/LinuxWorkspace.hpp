#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quillaro/platform/ProcessTable.hpp"
#include "quillaro/platform/Workspace.hpp"

namespace quillaro::platform {

// Decides whether a process is an application and which one. Stateless after construction;
// safe on every thread.
class ApplicationRecognizer {
  public:
    virtual ~ApplicationRecognizer() = default;
    // The application `process` is (pid, start time and executable already filled in from
    // `process`), or none when it is not one this recogniser knows.
    virtual std::optional<RunningApplication> recognize(const ProcessInfo& process) const = 0;
};

// The application `process` is: what the first of `recognizers` that recognises it says, with
// what each later one that also recognises it says added to `alsoKnownAs` (a browser process
// that is both Chrome and an installed desktop application); the pid, start time and (when the
// recogniser left it empty) the executable come from `process`. None for a zombie or a kernel
// thread (no arguments).
std::optional<RunningApplication> recognizeProcess(
    const std::vector<std::shared_ptr<const ApplicationRecognizer>>& recognizers,
    const ProcessInfo& process);

// The workspace over "/proc": a process is a running application when one of the recognisers
// (asked in order, see `recognizeProcess`) recognises it. Requests go to the process through a
// pidfd opened and then checked against the application's start time, so a pid reused by another
// process is never signalled. Activation has no equivalent without a window system: it is recorded
// (`activationCount`) and succeeds while the application runs.
//
// Listing: a process already seen is not read again. A young process (seen for less than two
// seconds: a fork that has yet to exec) has the file it runs checked at each listing (one link
// read instead of three files) and is read again when that changed; what any process was
// recognised as is kept for at most `recognitionLifetime`, after which it is read and recognised
// afresh (this catches a late exec).
//
// Observation: while at least one observer is registered, a thread of the workspace's own lists
// the applications every `observationInterval` and reports the differences. Thread-safe.
class LinuxWorkspace final : public Workspace {
  public:
    explicit LinuxWorkspace(
        std::vector<std::shared_ptr<const ApplicationRecognizer>> recognizers,
        std::filesystem::path processRoot = "/proc",
        std::chrono::milliseconds observationInterval = std::chrono::milliseconds(500),
        std::chrono::milliseconds recognitionLifetime = std::chrono::seconds(15));
    ~LinuxWorkspace() override;
    LinuxWorkspace(const LinuxWorkspace&) = delete;
    LinuxWorkspace& operator=(const LinuxWorkspace&) = delete;

    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> runningApplicationWithProcessIdentifier(pid_t pid) override;
    bool activate(const RunningApplication& application) override;
    bool terminate(const RunningApplication& application) override;
    bool forceTerminate(const RunningApplication& application) override;
    bool isTerminated(const RunningApplication& application) override;
    ObserverToken addObserver(Observer observer) override;
    void removeObserver(ObserverToken token) override;

    // A process for good: its pid and start time.
    using ApplicationKey = std::pair<pid_t, std::uint64_t>;

    // How many activations were requested so far.
    std::size_t activationCount() const { return activations_.load(); }

  private:
    std::optional<RunningApplication> recognize(const ProcessInfo& process) const;

    // A process as the last listing saw it.
    struct SeenProcess {
        std::uint64_t startTime = 0;
        std::filesystem::path executablePath;
        std::optional<RunningApplication> application;
        std::chrono::steady_clock::time_point firstSeenAt;
        std::chrono::steady_clock::time_point readAt;
    };
    bool signal(const RunningApplication& application, int signalNumber);
    void observe(std::map<ApplicationKey, RunningApplication> known);

    std::vector<std::shared_ptr<const ApplicationRecognizer>> recognizers_;
    std::filesystem::path processRoot_;
    std::chrono::milliseconds observationInterval_;
    std::chrono::milliseconds recognitionLifetime_;
    std::atomic<std::size_t> activations_{0};

    std::mutex listingMutex_;  // guards seen_; held for a whole listing
    std::map<pid_t, SeenProcess> seen_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<ObserverToken, std::shared_ptr<Observer>> observers_;
    ObserverToken nextToken_ = 1;
    bool stopping_ = false;
    std::thread observerThread_;
    std::mutex deliveryMutex_;  // held while an observer runs, so removal waits for it
};

// Sends `signalNumber` to the process `pid` only when it is still the process that started at
// `startTime` (0: any process with that pid), through a pidfd. True when delivered.
bool signalProcessIdentity(pid_t pid, std::uint64_t startTime, int signalNumber,
                           const std::filesystem::path& processRoot = "/proc");

}  // namespace quillaro::platform
