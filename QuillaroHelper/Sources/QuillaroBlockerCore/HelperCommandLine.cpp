/*
 * Maps the helper's arguments onto BlockerService calls and packages the result for the process.
 * perform reads the first argument as the command word, runs the matching service calls and
 * returns their JSON. It throws for a missing or unknown word. runHelperCommandLine wraps perform:
 * on success it gives exit status 0 with the JSON and a line feed for standard output. On any
 * exception it gives exit status 1 with a HelperErrorPayload's JSON for standard error.
 */
#include "QuillaroBlockerCore/HelperCommandLine.hpp"

#include <algorithm>
#include <exception>

#include "QuillaroBlockerCore/HelperCommandError.hpp"
#include "QuillaroBlockerCore/HelperJSONCodec.hpp"

namespace quillaro::helper {

namespace {

// The interval handed to service.watch between polls.
constexpr double watchPollInterval = 0.2;

// The JSON that the command prints; throws what the service throws.
std::string perform(BlockerService& service, const std::vector<std::string>& arguments) {
    // No arguments at all reports the command word itself as the missing argument.
    if (arguments.empty()) throw HelperCommandError::missingArgument("command");
    const std::string& command = arguments.front();

    if (command == "version") return service.encodeVersion(service.version());
    if (command == "apply" || command == "update") {
        // Only the path at index 1 is used; any further arguments are ignored.
        if (arguments.size() < 2) throw HelperCommandError::missingArgument("session-json-path");
        const HelperSession session = service.loadSessionFromFile(arguments[1]);
        // The session is loaded before apply or update runs, so a file that cannot be read or
        // decoded fails before any change.
        return service.encodeStatus(command == "apply" ? service.apply(session)
                                                       : service.update(session));
    }
    if (command == "status") return service.encodeStatus(service.status("Status loaded."));
    if (command == "cleanup") return service.encodeStatus(service.cleanupIfExpired());
    if (command == "enforce") return service.encodeStatus(service.enforceActiveSession());
    if (command == "process-commands") {
        service.processPendingCommands();
        return service.encodeStatus(service.status("Pending commands processed."));
    }
    if (command == "watch") service.watch(watchPollInterval);
    if (command == "restore") {
        // "--force" counts wherever it stands after the command word; other words are ignored.
        const bool force =
            std::find(arguments.begin() + 1, arguments.end(), "--force") != arguments.end();
        service.restore(force);
        return service.encodeStatus(service.status("Blocker restored."));
    }
    throw HelperCommandError::invalidCommand(command);
}

}  // namespace

HelperCommandLineOutcome runHelperCommandLine(BlockerService& service,
                                              const std::vector<std::string>& arguments) {
    // Declared outside the try so that either catch branch can fill it.
    std::string message;
    try {
        // perform returns only after every service call has finished, so stdout is set only on
        // full success.
        return HelperCommandLineOutcome{0, perform(service, arguments) + "\n", {}};
    } catch (const std::exception& error) {
        message = helperErrorText(error);
    } catch (...) {
        // Catches anything not derived from std::exception, so the caller always gets an outcome.
        message = "The helper command failed with an unknown error.";
    }
    // The error goes out as JSON on stderr, with stdout left empty.
    return HelperCommandLineOutcome{
        1, {}, HelperJSONEncoder().encode(HelperErrorPayload{message}) + "\n"};
}

}  // namespace quillaro::helper
