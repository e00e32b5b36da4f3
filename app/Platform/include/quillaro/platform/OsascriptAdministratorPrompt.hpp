#pragma once

#include <string>

#include "quillaro/platform/AdministratorPrompt.hpp"
#include "quillaro/support/ToolRunner.hpp"

namespace quillaro::platform {

// The macOS administrator prompt: runs "/usr/bin/osascript" with "-e" and the AppleScript source
// "do shell script <command as an AppleScript string> with administrator privileges". macOS asks
// for an administrator's approval, then runs the command as root. Holds a reference to `runner`,
// which must outlive it.
class OsascriptAdministratorPrompt final : public AdministratorPrompt {
  public:
    explicit OsascriptAdministratorPrompt(support::ToolRunner& runner) : runner_(runner) {}

    // The AppleScript source for `shellCommand`.
    static std::string appleScriptSource(const std::string& shellCommand);

    AdministratorCommandResult runAsAdministrator(const std::string& shellCommand) override;

  private:
    support::ToolRunner& runner_;
};

}  // namespace quillaro::platform
