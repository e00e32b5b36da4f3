#pragma once

#include <string>

#include "quillaro/platform/AdministratorPrompt.hpp"
#include "quillaro/support/ToolRunner.hpp"

namespace quillaro::platform {

// The administrator prompt on this machine: when the process already runs as root the command
// runs directly ("/bin/sh -c <command>"); otherwise through pkexec, which asks an administrator
// ("pkexec /bin/sh -c <command>"); without pkexec it fails at once with a clear message (status
// -1) and runs nothing. Holds a reference to `runner`, which must outlive it.
class LocalAdministratorPrompt final : public AdministratorPrompt {
  public:
    struct Options {
        bool runningAsRoot;      // the process's effective user is root
        std::string pkexecPath;  // where pkexec would be
        std::string shellPath;   // the shell that runs the command
    };
    // The real settings: the effective user id, "/usr/bin/pkexec", "/bin/sh".
    static Options systemOptions();

    explicit LocalAdministratorPrompt(support::ToolRunner& runner);
    LocalAdministratorPrompt(support::ToolRunner& runner, Options options);

    AdministratorCommandResult runAsAdministrator(const std::string& shellCommand) override;

    // The output given when no administrator can be asked.
    static constexpr const char* kNoPromptMessage =
        "Administrator privileges are required, but this system has no administrator prompt "
        "(pkexec is not installed). Run the helper installer as root.";

  private:
    support::ToolRunner& runner_;
    Options options_;
};

}  // namespace quillaro::platform
