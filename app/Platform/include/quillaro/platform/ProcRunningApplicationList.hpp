#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "quillaro/platform/LinuxWorkspace.hpp"
#include "quillaro/platform/RunningApplicationList.hpp"

namespace quillaro::platform {

// The running applications of this machine, read from the process table under /proc: a process
// whose executable (the link /proc/<pid>/exe) lies directly in an application bundle's
// "Contents/MacOS/" runs that bundle; its identifier comes from the bundle's Info.plist, read
// once per bundle and call. Any other process is asked of `recognizers` in order (e.g. the
// installed desktop applications); the first that recognises it names it. Processes whose
// executable cannot be read (another user's, when not root), kernel threads and processes that
// exit meanwhile are left out. Thread-safe (the recognisers are).
class ProcRunningApplicationList final : public RunningApplicationList {
  public:
    explicit ProcRunningApplicationList(
        std::filesystem::path processRoot = "/proc",
        std::vector<std::shared_ptr<const ApplicationRecognizer>> recognizers = {})
        : processRoot_(std::move(processRoot)), recognizers_(std::move(recognizers)) {}

    std::vector<RunningApplication> runningApplications() override;

  private:
    std::optional<RunningApplication> recognize(pid_t pid) const;

    std::filesystem::path processRoot_;
    std::vector<std::shared_ptr<const ApplicationRecognizer>> recognizers_;
};

}  // namespace quillaro::platform
