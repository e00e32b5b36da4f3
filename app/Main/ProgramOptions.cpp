/*
 * Turns the command line into a ProgramOptions value and builds the help text. parseProgramOptions
 * makes one pass over the arguments and stops at the first bad one. programHelpText lists each
 * registered native method in the order the registry gives. For each it shows a name and an
 * argument read from the method's export record, padded to one column and followed by a
 * description from a fixed table. The host actions from CallRouter follow in the same layout.
 */
#include "ProgramOptions.hpp"

#include <map>

#include "CallRouter.hpp"
#include "quillaro/app/QuillaroNativeMethods.hpp"

namespace quillaro::app {
namespace {

// The JavaScript name of an export record: its own, else the declaration up to the first colon.
std::string exportedName(const platform::ExportRecord& record) {
    if (!record.jsName.empty()) return record.jsName;
    // With no colon, find gives npos and substr(0, npos) keeps the whole declaration. For example,
    // "scanApplications:(RCTPromiseResolveBlock)resolve" gives "scanApplications".
    return record.declaration.substr(0, record.declaration.find(':'));
}

// The argument a call takes, from its declaration ("(NSDictionary *)request" gives "request").
std::string argumentOf(const platform::ExportRecord& record) {
    const std::string& text = record.declaration;
    auto colon = text.find(':');
    // An argument is read only when "(" comes right after the first colon; anything else counts as
    // taking no argument.
    if (colon == std::string::npos || text.compare(colon + 1, 1, "(") != 0) return {};
    auto close = text.find(')', colon);
    if (close == std::string::npos) return {};
    // The type lies between the "(" at colon + 1 and the first ")" after the colon. For example,
    // "startSession:(NSDictionary *)request ..." gives "NSDictionary *".
    std::string type = text.substr(colon + 2, close - colon - 2);
    // A promise block in the first slot means the call takes no argument of its own.
    if (type.find("RCTPromise") != std::string::npos) return {};
    auto end = text.find(' ', close);
    // The name runs from just after ")" to the next space. When there is no later space, npos as
    // the length takes the rest of the text. For "(NSDictionary *)request resolver:..." the name
    // is "request".
    return text.substr(close + 1, end == std::string::npos ? end : end - close - 1);
}

// What each call does, for the help text.
const std::map<std::string, std::string>& callDescriptions() {
    // The function-local static is built once, on first use. A name missing from this table gets
    // an empty description in the help text.
    static const std::map<std::string, std::string> descriptions = {
        {"scanApplications", "the installed applications"},
        {"loadSavedTargets", "the saved applications, websites and duration"},
        {"saveSavedTargets", "keeps the chosen targets"},
        {"loadOnboardingState", "whether onboarding was completed"},
        {"saveOnboardingCompleted", "marks onboarding as completed"},
        {"getMachineIdentity", "this machine's identity"},
        {"loadAuthCredentials", "the stored account credentials"},
        {"saveAuthCredentials", "stores account credentials"},
        {"clearAuthCredentials", "removes the account credentials"},
        {"loadPendingOAuthLogin", "the pending sign-in"},
        {"savePendingOAuthLogin", "stores a pending sign-in"},
        {"clearPendingOAuthLogin", "removes the pending sign-in"},
        {"loadPendingAccountLink", "the pending account link"},
        {"savePendingAccountLink", "stores a pending account link"},
        {"clearPendingAccountLink", "removes the pending account link"},
        {"createOAuthParameters", "fresh sign-in parameters"},
        {"signInWithApple", "signs in with Apple"},
        {"getPermissionState", "whether the helper is installed, current and running"},
        {"installHelper", "installs or repairs the helper"},
        {"getNotificationPermissionState", "the notification permission"},
        {"getAppManagementPermissionState", "the App Management permission"},
        {"openAppManagementSettings", "opens the App Management settings"},
        {"requestNotificationPermission", "asks for the notification permission"},
        {"checkForUpdates", "starts an update check"},
        {"getUpdateAvailability", "whether a newer version is offered"},
        {"openInternalProfileChrome", "opens Chrome on the controlled profile for signing in"},
        {"prepareControlledBrowserSession", "opens the session's Chrome before it starts"},
        {"cancelPreparedBrowserSession", "lets go of a prepared Chrome"},
        {"startSession",
         "starts a lock: {durationMinutes, apps, websites, websiteMode, profileName}"},
        {"updateActiveSession", "extends the running lock: {additionalMinutes, apps, websites}"},
        {"getActiveSession", "the running session, or null"},
        {"getBlockerStatus", "the helper's and the controlled browser's status"},
        {"cleanupExpiredSession", "clears a session that has ended (refused while it runs)"},
    };
    return descriptions;
}

// Columns are counted in bytes. Entries of 44 bytes or more are not cut, so they run straight into
// their description.
constexpr std::size_t kNameColumn = 44;

std::string padded(std::string text, std::size_t width) {
    // Text is only ever lengthened, never shortened.
    if (text.size() < width) text.resize(width, ' ');
    return text;
}

}  // namespace

std::optional<ProgramOptions> parseProgramOptions(const std::vector<std::string>& arguments,
                                                  std::string& error) {
    ProgramOptions options;
    // Arguments are read left to right. A later --root replaces an earlier one. --help does not
    // end parsing, so an unknown argument after it still fails.
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (argument == "--help" || argument == "-h") {
            options.showHelp = true;
        } else if (argument == "--root") {
            // A missing value (--root as the last argument) and an empty value are both refused.
            if (index + 1 >= arguments.size() || arguments[index + 1].empty()) {
                error = "--root needs a folder";
                return std::nullopt;
            }
            // The pre-increment uses up the value so the loop does not read it as an option. A
            // relative folder is resolved against the current working directory.
            options.root = std::filesystem::absolute(arguments[++index]);
        } else {
            error = "unknown argument: " + argument + " (try --help)";
            return std::nullopt;
        }
    }
    // With no arguments, the result keeps its defaults: no help and no root.
    return options;
}

std::string programHelpText() {
    std::string text =
        "Usage: Quillaro [--root DIR]\n"
        "\n"
        "Reads one JSON call per line on standard input, "
        "{\"id\":1,\"method\":\"NAME\",\"args\":[...]},\n"
        "and writes one JSON line per settled call ({\"id\":1,\"resolve\":...} or\n"
        "{\"id\":1,\"reject\":{\"code\":...,\"message\":...}}) and per event (\"event\" lines: "
        "window,\n"
        "status item, notifications). It ends when input ends and every call has settled, when a\n"
        "quit is accepted, or on SIGINT/SIGTERM.\n"
        "\n"
        "Options:\n"
        "  --help, -h   show this text\n"
        "  --root DIR   keep every location below DIR (shared folder, installed helper, home,\n"
        "               user defaults), as a helper installed there expects\n"
        "\n"
        "Environment: QUILLARO_CHROME_EXECUTABLE names the Chrome to control; HOME and\n"
        "XDG_CONFIG_HOME place the home folder and the user defaults; XDG_DATA_HOME,\n"
        "XDG_DATA_DIRS and PATH locate the installed desktop applications, LC_ALL, LC_MESSAGES\n"
        "or LANG the language of their names. QUILLARO_FIRST_ORDINARY_UID (default 1000) is the\n"
        "lowest real user id whose blocked applications a session stops, as for the helper.\n"
        "\n"
        "Calls of the native module (argument in brackets when it takes one):\n";
    for (const auto& method : registeredQuillaroNativeMethods()) {
        const std::string name = exportedName(method.record);
        const std::string argument = argumentOf(method.record);
        // Looking names up in the table, rather than indexing it, means a method with no
        // description never adds an entry to the table.
        auto description = callDescriptions().find(name);
        text +=
            "  " +
            padded(name + (argument.empty() ? std::string() : " [" + argument + "]"), kNameColumn) +
            (description == callDescriptions().end() ? std::string() : description->second) + "\n";
    }
    text += "\nHost actions (what a person or the system does):\n";
    // Each action is shown as "host." plus its name, followed by a space and its arguments when it
    // has any.
    for (const auto& action : CallRouter::hostActions()) {
        text +=
            "  " +
            padded("host." + action.name + (action.arguments.empty() ? "" : " " + action.arguments),
                   kNameColumn) +
            action.description + "\n";
    }
    return text;
}

}  // namespace quillaro::app
