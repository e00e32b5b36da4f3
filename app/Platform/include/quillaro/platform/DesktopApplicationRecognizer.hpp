#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillaro/platform/DesktopApplicationCatalog.hpp"
#include "quillaro/platform/LinuxWorkspace.hpp"

namespace quillaro::platform {

// The rule for the installed desktop applications: a process is a desktop application when the
// file it runs (its executable, "/proc/<pid>/exe") is that application's program — the same
// path, or the same file (device and inode) reached through a hard link or a bind mount — or
// lies below it when the program is a folder, or when it runs the dynamic loader on that program
// (`ProcessInfo::loadedProgramIdentity`). A copy of a program is another file and another
// program. The application's bundle identifier is its desktop-file id,
// its name the entry's name. So a program started through a link or a wrapper script, or with
// another argument zero, is still recognised, and so are the helper processes a program starts
// of itself. When several applications run the same program, the process is the one whose id
// sorts first, and also (`alsoKnownAs`) each of the others.
//
// The workspace asks for every process on every listing, so the catalog is kept in memory: it is
// asked again when its change stamp differs (looked at no more than once per `checkInterval`;
// a catalog without stamps is asked every time), and at least once per `refreshInterval`
// (programs may come and go without the entries changing). The catalog is read on the calling
// thread, which then waits; other callers wait for it. Thread-safe.
class DesktopApplicationRecognizer final : public ApplicationRecognizer {
  public:
    using Clock = std::chrono::steady_clock;

    explicit DesktopApplicationRecognizer(
        std::shared_ptr<DesktopApplicationCatalog> catalog,
        std::chrono::milliseconds checkInterval = std::chrono::seconds(1),
        std::chrono::milliseconds refreshInterval = std::chrono::seconds(30));

    std::optional<RunningApplication> recognize(const ProcessInfo& process) const override;

    // The applications as last read (reading them first when due).
    std::vector<DesktopApplication> applications() const;

  private:
    void refreshIfDue() const;  // with mutex_ held

    std::shared_ptr<DesktopApplicationCatalog> catalog_;
    std::chrono::milliseconds checkInterval_;
    std::chrono::milliseconds refreshInterval_;

    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    mutable Clock::time_point lastCheck_;
    mutable Clock::time_point lastRefresh_;
    mutable std::string stamp_;
    mutable std::vector<DesktopApplication> applications_;  // sorted by id
    // Program to the indices into applications_ of the applications that run it, in id order.
    mutable std::map<std::filesystem::path, std::vector<std::size_t>> byProgram_;
    // The programs that are folders.
    mutable std::vector<std::filesystem::path> folderPrograms_;
    // The identity of each program file (read at the refresh) to its key in byProgram_.
    mutable std::map<FileIdentity, std::filesystem::path> byIdentity_;
};

}  // namespace quillaro::platform
