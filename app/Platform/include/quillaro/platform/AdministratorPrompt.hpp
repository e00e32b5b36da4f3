#pragma once

#include <string>

namespace quillaro::platform {

// What an administrator command ended with.
struct AdministratorCommandResult {
    // The command's exit status; -1 when it could not be started or the administrator could not
    // be asked. Non-zero also when the user declined.
    int exitStatus = -1;
    // Everything the command (or the prompt) wrote, standard output and error merged, untrimmed;
    // the reason when it could not be started.
    std::string output;
};

// Runs one shell command as root after an administrator approved it: the macOS administrator
// prompt ("do shell script … with administrator privileges"), or its stand-in on this machine.
// Blocks the calling thread until the user has answered and the command has finished; callers run
// it on the native module's method queue. Implementations are safe on every thread.
class AdministratorPrompt {
  public:
    virtual ~AdministratorPrompt() = default;
    // `shellCommand` is run by /bin/sh as its whole command (sh -c).
    virtual AdministratorCommandResult runAsAdministrator(const std::string& shellCommand) = 0;
};

}  // namespace quillaro::platform
