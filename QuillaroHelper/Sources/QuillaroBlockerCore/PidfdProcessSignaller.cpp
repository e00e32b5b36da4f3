#include "QuillaroBlockerCore/PidfdProcessSignaller.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "QuillaroBlockerCore/ProcProcessFiles.hpp"

namespace quillaro::helper {
namespace {

int openProcessDescriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sendThroughDescriptor(int descriptor, int signalNumber) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, descriptor, signalNumber, nullptr, 0));
}

}  // namespace

PidfdProcessSignaller::PidfdProcessSignaller(std::filesystem::path procRoot)
    : procRoot_(std::move(procRoot)) {}

int PidfdProcessSignaller::openDescriptor(const RunningProcess& process, bool& gone) const {
    gone = false;
    if (process.pid < 1) {
        gone = true;
        return -1;
    }
    const int descriptor = openProcessDescriptor(process.pid);
    if (descriptor < 0) {
        gone = errno == ESRCH;
        return -1;
    }
    if (process.startTime == 0) return descriptor;
    // The start time of whatever holds the pid now, read after the descriptor was taken; when
    // the descriptor's process is still alive afterwards (signal 0 reaches it), the pid cannot
    // have passed to another process in between, so that start time is the descriptor's
    // process's own.
    const int procFd = ::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto stat = procFd >= 0 ? procfs::readStat(procFd, process.pid) : std::nullopt;
    if (procFd >= 0) ::close(procFd);
    if (!stat || stat->startTime != process.startTime) {
        ::close(descriptor);
        gone = true;
        return -1;
    }
    return descriptor;
}

void PidfdProcessSignaller::signal(const RunningProcess& process, int signalNumber) {
    bool gone = false;
    const int descriptor = openDescriptor(process, gone);
    if (descriptor < 0) return;  // gone, or no process descriptors here
    // Not when the process has passed away since its start time was read.
    if (process.startTime == 0 || sendThroughDescriptor(descriptor, 0) == 0) {
        sendThroughDescriptor(descriptor, signalNumber);
    }
    ::close(descriptor);
}

std::optional<bool> PidfdProcessSignaller::hasEnded(const RunningProcess& process) {
    bool gone = false;
    const int descriptor = openDescriptor(process, gone);
    if (descriptor < 0) return gone ? std::optional<bool>(true) : std::nullopt;
    // A process descriptor reads as ready once its process has exited.
    pollfd ready{descriptor, POLLIN, 0};
    int result = 0;
    do {
        result = ::poll(&ready, 1, 0);
    } while (result < 0 && errno == EINTR);
    ::close(descriptor);
    if (result < 0) return std::nullopt;
    return result > 0;
}

}  // namespace quillaro::helper
