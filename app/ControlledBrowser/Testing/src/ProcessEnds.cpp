#include "quillaro/app/testing/ProcessEnds.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <set>

namespace quillaro::app::browsertest {
namespace {

bool namesProfile(const std::vector<std::string>& arguments, const std::string& profileArgument) {
    // A helper process may show its whole command line as one argument, separated by spaces.
    for (const std::string& argument : arguments) {
        for (std::size_t at = argument.find(profileArgument); at != std::string::npos;
             at = argument.find(profileArgument, at + 1)) {
            const std::size_t end = at + profileArgument.size();
            if ((at == 0 || argument[at - 1] == ' ') &&
                (end == argument.size() || argument[end] == ' ')) {
                return true;
            }
        }
    }
    return false;
}

// True when the handle reports its process ended, without waiting.
bool hasEnded(int handle) {
    pollfd entry{handle, POLLIN, 0};
    while (true) {
        const int ready = ::poll(&entry, 1, 0);
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return true;
    }
}

}  // namespace

std::vector<platform::ProcessInfo> chromeProcesses(pid_t browser,
                                                   const std::string& profileFolder) {
    const std::string profileArgument = "--user-data-dir=" + profileFolder;
    std::vector<platform::ProcessInfo> table = platform::listProcesses();
    std::set<pid_t> taken = {::getpid()};
    std::set<pid_t> below = {browser};
    std::vector<platform::ProcessInfo> found;
    // Parents usually have lower pids than their children, but pids wrap: repeat until a pass
    // finds no more.
    for (bool grew = true; grew;) {
        grew = false;
        for (const platform::ProcessInfo& process : table) {
            if (taken.contains(process.pid)) continue;
            const bool ofThisChrome = process.pid == browser || below.contains(process.parentPid) ||
                                      namesProfile(process.arguments, profileArgument);
            if (!ofThisChrome) continue;
            taken.insert(process.pid);
            below.insert(process.pid);
            found.push_back(process);
            grew = true;
        }
    }
    return found;
}

ProcessEnds::ProcessEnds(const std::vector<platform::ProcessInfo>& processes) {
    for (const platform::ProcessInfo& process : processes) {
        const int handle = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
        if (handle < 0) continue;  // ended and reaped
        // The handle names whatever process has the pid now; the start time read after it was
        // opened tells whether that is still the one meant.
        const auto now = platform::readProcessInfo(process.pid);
        if (!now || now->startTime != process.startTime) {
            ::close(handle);
            continue;
        }
        std::string description = std::to_string(process.pid);
        for (const std::string& argument : process.arguments) {
            description += " " + argument.substr(0, 120);
            if (description.size() > 200) break;
        }
        watched_.push_back({handle, std::move(description)});
    }
}

ProcessEnds::~ProcessEnds() {
    for (const Watched& watched : watched_) ::close(watched.handle);
}

std::vector<std::string> ProcessEnds::running() const {
    std::vector<std::string> result;
    for (const Watched& watched : watched_) {
        if (!hasEnded(watched.handle)) result.push_back(watched.description);
    }
    return result;
}

bool ProcessEnds::waitUntilAllEnded(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::vector<pollfd> waiting;
        for (const Watched& watched : watched_) {
            if (!hasEnded(watched.handle)) waiting.push_back({watched.handle, POLLIN, 0});
        }
        if (waiting.empty()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Wakes when any of them ends; the next pass looks at them all again.
        ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()) + 1);
    }
}

}  // namespace quillaro::app::browsertest
