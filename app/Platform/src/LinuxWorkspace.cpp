/*
 * Lists the applications recognized among the processes under a /proc-style root, signals them by
 * pid checked against start time, and reports launches and terminations to observers by polling.
 * runningApplications caches each pid's result for recognitionLifetime_, under listingMutex_. For
 * a process younger than two seconds it reads the cached result again only when the executable
 * path has changed. The first addObserver takes a baseline and starts one observer thread. That
 * thread wakes every observationInterval_, compares sets keyed by pid and start time, and delivers
 * each change under deliveryMutex_. The destructor sets stopping_, wakes that thread and joins it.
 */
#include "quillaro/platform/LinuxWorkspace.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

namespace quillaro::platform {
namespace {

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// True only when the kernel accepted the signal.
bool sendThroughPidfd(int pidfd, int signalNumber) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0) == 0;
}

// Pid together with start time, so a reused pid makes a different key.
LinuxWorkspace::ApplicationKey keyOf(const RunningApplication& application) {
    return {application.processIdentifier, application.startTime};
}

}  // namespace

// Returns true only if the signal was delivered; a startTime of 0 skips the identity check, and
// pid 0 or below is refused.
bool signalProcessIdentity(pid_t pid, std::uint64_t startTime, int signalNumber,
                           const std::filesystem::path& processRoot) {
    if (pid <= 0) return false;
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) return false;
    // The handle names the process that had the pid when it was opened; the start time read
    // after that proves it is still the one meant (a reused pid has a later start time).
    bool delivered = false;
    const std::optional<ProcessInfo> info = readProcessInfo(pid, processRoot);
    // No readable process info means it has ended, and nothing is sent.
    if (info && (startTime == 0 || info->startTime == startTime)) {
        delivered = sendThroughPidfd(pidfd, signalNumber);
    }
    ::close(pidfd);
    return delivered;
}

LinuxWorkspace::LinuxWorkspace(
    std::vector<std::shared_ptr<const ApplicationRecognizer>> recognizers,
    std::filesystem::path processRoot, std::chrono::milliseconds observationInterval,
    std::chrono::milliseconds recognitionLifetime)
    : recognizers_(std::move(recognizers)),
      processRoot_(std::move(processRoot)),
      observationInterval_(observationInterval),
      recognitionLifetime_(recognitionLifetime) {}

// stopping_ is set under mutex_ so that the observer's wait predicate cannot miss it.
LinuxWorkspace::~LinuxWorkspace() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (observerThread_.joinable()) observerThread_.join();
}

// The first recognizer that matches supplies the record; later matches only add their identifiers
// as aliases. Example: A matches as "x" and B as "y", so the result is A's record with "y" in
// alsoKnownAs. Empty identifiers, "x" itself and repeated aliases are skipped.
std::optional<RunningApplication> recognizeProcess(
    const std::vector<std::shared_ptr<const ApplicationRecognizer>>& recognizers,
    const ProcessInfo& process) {
    if (process.arguments.empty()) return std::nullopt;  // a zombie or a kernel thread
    std::optional<RunningApplication> found;
    for (const auto& recognizer : recognizers) {
        auto application = recognizer->recognize(process);
        if (!application) continue;
        if (!found) {
            found = std::move(application);
            continue;
        }
        auto add = [&found](std::string bundleIdentifier, std::string localizedName) {
            if (bundleIdentifier.empty() || bundleIdentifier == found->bundleIdentifier) return;
            for (const auto& known : found->alsoKnownAs) {
                if (known.bundleIdentifier == bundleIdentifier) return;
            }
            found->alsoKnownAs.push_back({std::move(bundleIdentifier), std::move(localizedName)});
        };
        add(std::move(application->bundleIdentifier), std::move(application->localizedName));
        for (auto& other : application->alsoKnownAs) {
            add(std::move(other.bundleIdentifier), std::move(other.localizedName));
        }
    }
    if (!found) return std::nullopt;
    // Pid and start time always come from the process, whatever the recognizer filled in.
    found->processIdentifier = process.pid;
    found->startTime = process.startTime;
    if (found->executablePath.empty()) found->executablePath = process.executablePath;
    return found;
}

std::optional<RunningApplication> LinuxWorkspace::recognize(const ProcessInfo& process) const {
    return recognizeProcess(recognizers_, process);
}

// Returns the recognized applications in pid-listing order and replaces the cache with entries for
// the pids listed now only.
std::vector<RunningApplication> LinuxWorkspace::runningApplications() {
    // A fork usually execs the program it was made for within milliseconds of its start.
    constexpr std::chrono::seconds kYoungProcessAge{2};
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(listingMutex_);
    std::map<pid_t, SeenProcess> seen;
    std::vector<RunningApplication> applications;
    for (const pid_t pid : listProcessIdentifiers(processRoot_)) {
        auto previous = seen_.find(pid);
        if (previous != seen_.end()) {
            const SeenProcess& known = previous->second;
            const bool fresh = now - known.readAt < recognitionLifetime_;
            const bool young = now - known.firstSeenAt < kYoungProcessAge;
            // Example: with a lifetime of 5 s, an entry read 1 s ago is fresh. If it was first
            // seen 1 s ago it is still young, so its executable path is read again and a change
            // forces a full read.
            if (fresh &&
                (!young || readExecutablePath(pid, processRoot_) == known.executablePath)) {
                // The entry is moved into the new cache; previous is not used again on this path.
                auto& kept = seen.emplace(pid, std::move(previous->second)).first->second;
                if (kept.application) applications.push_back(*kept.application);
                continue;
            }
        }
        const std::optional<ProcessInfo> process = readProcessInfo(pid, processRoot_);
        if (!process) continue;  // ended meanwhile
        SeenProcess& entry = seen[pid];
        // A pid seen before with the same start time is the same process, read again.
        const bool sameProcess =
            previous != seen_.end() && previous->second.startTime == process->startTime;
        // firstSeenAt carries over for the same process, so its youth counts from its first
        // sighting, not from its last read.
        entry.firstSeenAt = sameProcess ? previous->second.firstSeenAt : now;
        entry.startTime = process->startTime;
        entry.executablePath = process->executablePath;
        entry.application = recognize(*process);
        // No arguments: a zombie, or a process caught inside an exec (its new program is in
        // place before its arguments are): read it again at the next listing.
        entry.readAt = process->arguments.empty() ? now - recognitionLifetime_ : now;
        if (entry.application) applications.push_back(*entry.application);
    }
    seen_ = std::move(seen);
    return applications;
}

// Reads the process directly, without the cache.
std::optional<RunningApplication> LinuxWorkspace::runningApplicationWithProcessIdentifier(
    pid_t pid) {
    const std::optional<ProcessInfo> process = readProcessInfo(pid, processRoot_);
    if (!process) return std::nullopt;
    return recognize(*process);
}

// Nothing is brought forward: the call only counts and reports whether the process is still alive.
bool LinuxWorkspace::activate(const RunningApplication& application) {
    activations_.fetch_add(1);
    return !isTerminated(application);
}

bool LinuxWorkspace::terminate(const RunningApplication& application) {
    return signal(application, SIGTERM);
}

bool LinuxWorkspace::forceTerminate(const RunningApplication& application) {
    return signal(application, SIGKILL);
}

bool LinuxWorkspace::isTerminated(const RunningApplication& application) {
    const std::optional<ProcessInfo> process =
        readProcessInfo(application.processIdentifier, processRoot_);
    if (!process) return true;
    // A start time of 0 skips the identity check; a different start time means the pid now names
    // another process.
    if (application.startTime != 0 && process->startTime != application.startTime) return true;
    return process->arguments.empty();  // a zombie has ended, only its exit is not collected
}

bool LinuxWorkspace::signal(const RunningApplication& application, int signalNumber) {
    return signalProcessIdentity(application.processIdentifier, application.startTime, signalNumber,
                                 processRoot_);
}

// Only the first observer starts the thread; its baseline is listed while mutex_ is held, and
// runningApplications takes only listingMutex_.
Workspace::ObserverToken LinuxWorkspace::addObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    const ObserverToken token = nextToken_++;
    observers_[token] = std::make_shared<Observer>(std::move(observer));
    if (!observerThread_.joinable()) {
        // What runs now is the baseline: only later launches and terminations are reported.
        std::map<LinuxWorkspace::ApplicationKey, RunningApplication> known;
        for (auto& application : runningApplications()) known[keyOf(application)] = application;
        observerThread_ =
            std::thread([this, known = std::move(known)]() mutable { observe(std::move(known)); });
    }
    return token;
}

// Once this returns on a thread other than the observer thread, the removed observer is not called
// again. The next delivery takes deliveryMutex_ first and then copies observers_ without it.
void LinuxWorkspace::removeObserver(ObserverToken token) {
    std::thread::id observerThread;
    {
        std::lock_guard lock(mutex_);
        observers_.erase(token);
        observerThread = observerThread_.get_id();
    }
    // Wait for a delivery in progress, unless this is that delivery's own thread.
    if (std::this_thread::get_id() != observerThread) {
        // Locking this on the observer thread during a delivery would deadlock, because that
        // delivery already holds the mutex.
        std::lock_guard delivery(deliveryMutex_);
    }
}

void LinuxWorkspace::observe(std::map<LinuxWorkspace::ApplicationKey, RunningApplication> known) {
    while (true) {
        {
            std::unique_lock lock(mutex_);
            // Returns early only when stopping_ is set; otherwise after one interval.
            wake_.wait_for(lock, observationInterval_, [this] { return stopping_; });
            if (stopping_) return;
        }
        std::map<LinuxWorkspace::ApplicationKey, RunningApplication> current;
        for (auto& application : runningApplications()) current[keyOf(application)] = application;

        std::vector<WorkspaceNotification> notifications;
        // Terminations are reported before launches; a reused pid shows up as both, since its key
        // differs.
        for (const auto& [key, application] : known) {
            if (!current.contains(key)) {
                notifications.push_back(
                    {WorkspaceNotification::Kind::didTerminateApplication, application});
            }
        }
        for (const auto& [key, application] : current) {
            if (!known.contains(key)) {
                notifications.push_back(
                    {WorkspaceNotification::Kind::didLaunchApplication, application});
            }
        }
        known = std::move(current);

        for (const WorkspaceNotification& notification : notifications) {
            // Observers are copied for each notification, so a callback may add or remove
            // observers without the list changing under it.
            std::lock_guard delivery(deliveryMutex_);
            std::vector<std::shared_ptr<Observer>> observers;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                for (const auto& [token, observer] : observers_) observers.push_back(observer);
            }
            for (const auto& observer : observers) (*observer)(notification);
        }
    }
}

}  // namespace quillaro::platform
