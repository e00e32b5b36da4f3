#pragma once

#include <filesystem>
#include <optional>

#include "quillaro/platform/ControllerProgramTrust.hpp"

namespace quillaro::platform {

// The controller trust of this machine: the rule the helper daemon applies to the parent of a
// controlled browser, applied here to this process's own executable (`/proc/self/exe`).
//
// The executable is opened (without reading it) and its file status taken from that opening: it
// must be a regular file owned by root that neither group nor others may write. Then:
//   - when the helper's installer recorded a controller program (the record file holds its
//     absolute path on the first line; the record must be a regular file of root's that neither
//     group nor others may write, read without following a link), the executable must be that
//     very file (same device and inode as the recorded path, itself passing the same test);
//   - otherwise the executable's file name must be "Quillaro".
// A record that is absent or not root's counts as none, as the daemon knows no other setting.
//
// Plain value holding two paths; every call reads the file system afresh. Safe on every thread.
class ExecutableControllerProgramTrust final : public ControllerProgramTrust {
  public:
    // `controllerRecordPath`: where the installer records the controller program
    // (`AppPaths::controllerRecordPath`). `executableLink`: the link naming this process's
    // executable (tests point it at a link of their own).
    explicit ExecutableControllerProgramTrust(
        std::filesystem::path controllerRecordPath,
        std::filesystem::path executableLink = "/proc/self/exe");

    std::optional<std::filesystem::path> trustedControllerProgram() const override;

    // The file name a controller must have when no controller program is recorded.
    static constexpr const char* kControllerFileName = "Quillaro";

  private:
    std::filesystem::path controllerRecordPath_;
    std::filesystem::path executableLink_;
};

}  // namespace quillaro::platform
