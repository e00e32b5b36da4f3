#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QuillaroBlockerCore/ConsoleUserLookup.hpp"
#include "QuillaroBlockerCore/Models.hpp"

namespace quillaro::helper {

// Tells the logged-in user that an application was stopped. notify() never fails and runs on
// the caller's thread (the daemon's one thread).
class HelperBlockedApplicationNotifier {
  public:
    virtual ~HelperBlockedApplicationNotifier() = default;
    virtual void notify(const HelperBlockedAppEvent& event) = 0;
};

// Says nothing; used in dry run.
class NoopBlockedApplicationNotifier final : public HelperBlockedApplicationNotifier {
  public:
    NoopBlockedApplicationNotifier() = default;
    void notify(const HelperBlockedAppEvent&) override {}
};

// Posts a system notification in the console user's session, unless the desktop application
// runs (it announces stops itself) or nobody is logged in at the console.
class ConsoleUserBlockedApplicationNotifier final : public HelperBlockedApplicationNotifier {
  public:
    // Runs a tool by absolute path and returns its merged output; may throw.
    using ProcessRunner =
        std::function<std::string(const std::string& tool, const std::vector<std::string>&)>;
    // The command lines of the running processes; may throw.
    using RunningProcessCommandsProvider = std::function<std::vector<std::string>()>;

    // The defaults: tools run through the system runner, the "/bin/ps" listing, and the system
    // console-user lookup.
    ConsoleUserBlockedApplicationNotifier();
    ConsoleUserBlockedApplicationNotifier(
        ProcessRunner processRunner, RunningProcessCommandsProvider runningProcessCommandsProvider,
        std::shared_ptr<const ConsoleUserLookup> consoleUserLookup = nullptr);

    void notify(const HelperBlockedAppEvent& event) override;

    // The text as an AppleScript string literal: backslashes doubled, double quotes escaped,
    // wrapped in double quotes.
    static std::string appleScriptStringLiteral(std::string_view text);

    // The default runner: output read as UTF-8 (invalid gives empty), exit status ignored;
    // throws when the tool cannot be started.
    static std::string run(const std::string& tool, const std::vector<std::string>& arguments);
    // The default provider: "/bin/ps -axo command=", one trimmed, non-empty line per process.
    static std::vector<std::string> runningProcessCommands();

  private:
    bool isQuillaroApplicationRunning() const;

    ProcessRunner processRunner_;
    RunningProcessCommandsProvider runningProcessCommandsProvider_;
    std::shared_ptr<const ConsoleUserLookup> consoleUserLookup_;
};

}  // namespace quillaro::helper
