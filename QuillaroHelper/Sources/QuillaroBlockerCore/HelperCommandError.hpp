#pragma once

// The helper's own error type: a closed set of cases, each with its user-facing message.

#include <exception>
#include <string>

#include "QuillaroBlockerCore/Models.hpp"

namespace quillaro::helper {

class HelperCommandError final : public std::exception {
  public:
    enum class Case {
        activeSessionLocked,    // carries the stored session's endsAt
        invalidCommand,         // carries the command word
        missingArgument,        // carries the missing argument's name
        commandFailed,          // carries the tool's output (may be empty)
        sessionUpdateRejected,  // carries the rule's message
        helperRequiresRoot,
        sessionDecodeFailed,
        noActiveSession,
        sessionOwnedByAnotherUser,  // a running session's owner alone may change or end it
    };

    static HelperCommandError activeSessionLocked(Instant endsAt);
    static HelperCommandError invalidCommand(std::string word);
    static HelperCommandError missingArgument(std::string name);
    static HelperCommandError commandFailed(std::string output);
    static HelperCommandError sessionUpdateRejected(std::string message);
    static HelperCommandError helperRequiresRoot();
    static HelperCommandError sessionDecodeFailed();
    static HelperCommandError noActiveSession();
    static HelperCommandError sessionOwnedByAnotherUser();

    Case errorCase() const { return case_; }
    // The carried text (invalidCommand, missingArgument, commandFailed, sessionUpdateRejected).
    const std::string& carriedText() const { return text_; }
    // The carried instant (activeSessionLocked).
    Instant carriedInstant() const { return instant_; }

    // The user-facing message, e.g. "Missing helper argument: command" or
    // "Session is locked until 2026-12-13T18:30:00.000Z.".
    const std::string& errorDescription() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    HelperCommandError(Case errorCase, std::string text, Instant instant, std::string message);

    Case case_;
    std::string text_;
    Instant instant_{};
    std::string message_;
};

// The text that stands for an error on standard error and in a failure response: a
// HelperCommandError's errorDescription, otherwise the error's own description (never empty).
std::string helperErrorText(const std::exception& error);

}  // namespace quillaro::helper
