#pragma once

#include <filesystem>
#include <optional>

namespace quillaro::platform {

// Whether the helper daemon spares the controlled browser that this program starts. The daemon
// spares a browser only while its parent runs the controller program it trusts: the program the
// helper's installer named (`install-helper.sh --controller-program`), or, when none was named, a
// root-owned program called "Quillaro" that neither group nor others may write. A copy of
// Quillaro that fails that rule sees its browser stopped as soon as it starts, so the session
// operations ask first.
//
// Answers afresh on each call from the file system (a few system calls, no process is run).
// Implementations are safe on every thread; the session operations call it on the native
// module's method queue.
class ControllerProgramTrust {
  public:
    virtual ~ControllerProgramTrust() = default;
    // This program's executable when the helper trusts it as the controller of the controlled
    // browser; none when it does not, or when that cannot be told.
    virtual std::optional<std::filesystem::path> trustedControllerProgram() const = 0;
};

}  // namespace quillaro::platform
