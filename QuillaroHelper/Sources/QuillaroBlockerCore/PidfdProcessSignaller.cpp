#include "QuillaroBlockerCore/PidfdProcessSignaller.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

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

void PidfdProcessSignaller::signal(const RunningProcess& process, int signalNumber) {
    if (process.pid < 1) return;
    const int descriptor = openProcessDescriptor(process.pid);
    if (descriptor < 0) return;  // gone, or no process descriptors here
    bool sameProcess = true;
    if (process.startTime != 0) {
        // The start time of whatever holds the pid now, read after the descriptor was taken;
        // when the descriptor's process is still alive afterwards (signal 0 reaches it), the
        // pid cannot have passed to another process in between, so that start time is the
        // descriptor's process's own.
        const int procFd = ::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const auto stat = procFd >= 0 ? procfs::readStat(procFd, process.pid) : std::nullopt;
        if (procFd >= 0) ::close(procFd);
        sameProcess = stat && stat->startTime == process.startTime &&
                      sendThroughDescriptor(descriptor, 0) == 0;
    }
    if (sameProcess) sendThroughDescriptor(descriptor, signalNumber);
    ::close(descriptor);
}

}  // namespace quillaro::helper
