/*
 * Builds each HelperCommandError case through a static factory that passes the case, its carried
 * text or instant, and the finished message to the one private constructor. The message is fixed
 * when the error is created, and what() only hands it out. The locked case writes its instant to
 * the millisecond through a local helper. helperErrorText turns any caught std::exception into the
 * reporting line, preferring a HelperCommandError's own description.
 */
#include "QuillaroBlockerCore/HelperCommandError.hpp"

#include <string>
#include <utility>

#include "quillaro/support/Iso8601.hpp"

namespace quillaro::helper {

namespace {

// The instant in UTC with milliseconds, e.g. "2026-12-13T18:30:00.000Z": the fraction of a
// second is cut (not rounded) to milliseconds.
std::string millisecondInstantText(Instant instant) {
    using namespace std::chrono;
    // Both values are floored, so the difference lies in 0..999 even before the epoch. The
    // fraction then has one to three digits and the padding count never goes negative.
    const auto wholeSeconds = floor<seconds>(instant);
    const auto milliseconds = duration_cast<std::chrono::milliseconds>(
                                  floor<std::chrono::milliseconds>(instant) - wholeSeconds)
                                  .count();
    std::string text = support::formatISO8601(wholeSeconds);  // ends with "Z"
    std::string fraction = std::to_string(milliseconds);
    // Pads on the left to three digits, e.g. 42 gives "042" and 7 gives "007".
    fraction.insert(0, 3 - fraction.size(), '0');
    // Inserts the fraction before the final "Z", e.g. "...18:30:00Z" with 42 ms becomes
    // "...18:30:00.042Z".
    text.insert(text.size() - 1, "." + fraction);
    return text;
}

}  // namespace

HelperCommandError::HelperCommandError(Case errorCase, std::string text, Instant instant,
                                       std::string message)
    : case_(errorCase), text_(std::move(text)), instant_(instant), message_(std::move(message)) {}

// The end instant is both carried, for callers that read carriedInstant, and written into the
// message.
HelperCommandError HelperCommandError::activeSessionLocked(Instant endsAt) {
    return HelperCommandError(Case::activeSessionLocked, {}, endsAt,
                              "Session is locked until " + millisecondInstantText(endsAt) + ".");
}

// The message is built before `word` is moved into the carried text.
HelperCommandError HelperCommandError::invalidCommand(std::string word) {
    std::string message = "Invalid helper command: " + word;
    return HelperCommandError(Case::invalidCommand, std::move(word), {}, std::move(message));
}

HelperCommandError HelperCommandError::missingArgument(std::string name) {
    std::string message = "Missing helper argument: " + name;
    return HelperCommandError(Case::missingArgument, std::move(name), {}, std::move(message));
}

// The output serves as both carried text and message, so one copy is taken before the move. An
// empty output gives an empty message.
HelperCommandError HelperCommandError::commandFailed(std::string output) {
    std::string message = output;
    return HelperCommandError(Case::commandFailed, std::move(output), {}, std::move(message));
}

HelperCommandError HelperCommandError::sessionUpdateRejected(std::string message) {
    std::string text = message;
    return HelperCommandError(Case::sessionUpdateRejected, std::move(text), {}, std::move(message));
}

// The cases from here on carry neither text nor instant; both stay default.
HelperCommandError HelperCommandError::helperRequiresRoot() {
    return HelperCommandError(Case::helperRequiresRoot, {}, {},
                              "Helper mutation commands must run as root.");
}

HelperCommandError HelperCommandError::sessionDecodeFailed() {
    return HelperCommandError(Case::sessionDecodeFailed, {}, {},
                              "Could not decode helper session JSON.");
}

HelperCommandError HelperCommandError::noActiveSession() {
    return HelperCommandError(Case::noActiveSession, {}, {},
                              "No active session is available to update.");
}

HelperCommandError HelperCommandError::sessionOwnedByAnotherUser() {
    return HelperCommandError(Case::sessionOwnedByAnotherUser, {}, {},
                              "Active session can only be changed or ended by its owner during "
                              "a lock.");
}

std::string helperErrorText(const std::exception& error) {
    // A HelperCommandError's description is returned as it stands. Other exceptions fall back to a
    // fixed sentence only when what() is empty.
    if (const auto* commandError = dynamic_cast<const HelperCommandError*>(&error)) {
        return commandError->errorDescription();
    }
    std::string text = error.what();
    if (text.empty()) text = "The operation could not be completed.";
    return text;
}

}  // namespace quillaro::helper
