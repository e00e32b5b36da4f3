#pragma once

// Wakes the daemon's threads on the kernel's events (Linux): the command thread on inotify of
// the command folder (a request file renamed or written into it; the names are kept, at most
// `maximumKeptNames`, for the next pass), the enforcement thread on the process table's exec
// events (the kernel's process-event connector, root only) and on an eventfd that
// wakeEnforcement() writes. Wake-ups by exec are spaced at least `minimumExecSpacing` apart, so
// a machine that starts programs by the thousand (a build) costs the daemon at most one pass
// per spacing; requests wake at once.
//
// The watch follows the command folder: before each wait the folder at the path is looked at
// (without following a link), and a folder that was replaced is watched anew. Where inotify or
// the connector is missing, waiting falls back to the plain timer. Owns its inotify descriptor;
// shares the process table with the listing (the table drains the connector). The inotify
// members belong to the command thread, the exec members to the enforcement thread; the kept
// names are guarded by a mutex.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuillaroBlockerCore/DaemonWakeSource.hpp"

namespace quillaro::helper {

class ProcProcessTable;

class KernelEventWakeSource final : public DaemonWakeSource {
  public:
    static constexpr std::chrono::milliseconds defaultMinimumExecSpacing{20};

    // `processTable` may be null (no exec wake-ups).
    KernelEventWakeSource(std::filesystem::path commandDirectory,
                          std::shared_ptr<ProcProcessTable> processTable,
                          std::chrono::milliseconds minimumExecSpacing = defaultMinimumExecSpacing);
    ~KernelEventWakeSource() override;

    KernelEventWakeSource(const KernelEventWakeSource&) = delete;
    KernelEventWakeSource& operator=(const KernelEventWakeSource&) = delete;

    static constexpr std::size_t maximumKeptNames = 4096;

    void waitFor(std::chrono::duration<double> timeout, bool wakeOnExec) override;
    void waitForRequest(std::chrono::duration<double> timeout) override;
    std::vector<std::string> takeRequestNames() override;
    void wakeEnforcement() override;

  private:
    // Watches the folder now standing at the command folder's path, if it is not watched yet.
    void followCommandFolder();
    // Reads the waiting inotify events; true when one named a request file.
    bool drainFolderEvents();

    std::filesystem::path commandDirectory_;
    std::shared_ptr<ProcProcessTable> processTable_;
    std::chrono::milliseconds minimumExecSpacing_;
    int inotify_ = -1;
    int watch_ = -1;
    dev_t watchedDevice_ = 0;
    ino_t watchedInode_ = 0;
    std::chrono::steady_clock::time_point lastExecWake_{};
    int wakeEvent_ = -1;
    std::mutex namesMutex_;
    std::vector<std::string> requestNames_;
};

}  // namespace quillaro::helper
