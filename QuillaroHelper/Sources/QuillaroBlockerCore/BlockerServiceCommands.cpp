// The command-file channel, the enforcement pass and the daemon loop.

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuillaroBlockerCore/ApplicationBlocker.hpp"
#include "QuillaroBlockerCore/BlockerService.hpp"
#include "QuillaroBlockerCore/DaemonLoop.hpp"
#include "QuillaroBlockerCore/DaemonWakeSource.hpp"
#include "QuillaroBlockerCore/HelperCommandError.hpp"
#include "QuillaroBlockerCore/SharedFolderFileReader.hpp"
#include "QuillaroBlockerCore/UnicodeText.hpp"
#include "quillaro/support/Utf8.hpp"

namespace quillaro::helper {
namespace {

constexpr std::string_view requestSuffix = ".request.json";
// The application deletes responses after reading them as the logged-in user.
constexpr mode_t responseFileMode = 0644;

// A request that cannot be accepted or decoded is answered with a text of our own: what a
// decoder says may quote the file's bytes, and the file may come from anyone.
constexpr const char* requestNotAcceptable = "Request file is not acceptable.";
constexpr const char* requestNotDecodable = "Request file is not a valid helper command request.";

bool isRequestFileName(std::string_view name) {
    return name.size() >= requestSuffix.size() &&
           name.substr(name.size() - requestSuffix.size()) == requestSuffix;
}

// A failure whose text is ours alone.
class RequestRejected final : public std::exception {
  public:
    explicit RequestRejected(const char* text) : text_(text) {}
    const char* what() const noexcept override { return text_; }

  private:
    const char* text_;
};

}  // namespace

HelperStatus BlockerService::enforceActiveSession() {
    std::optional<HelperSession> stored = loadStoredSession();
    if (!stored) return status("No active session.");
    if (!isRunning(*stored)) {
        restore(false);
        return status("Expired session restored.");
    }
    std::vector<HelperApp> apps = stored->apps;
    apps.insert(apps.end(), stored->browserBlockingApps.begin(), stored->browserBlockingApps.end());
    appendBlockedApplicationEvents(applicationBlocker_->terminate(
        apps, stored->id, controlledChromeAllowedProcessMatchers(*stored)));
    return status("Active session enforced.");
}

void BlockerService::processPendingCommands() {
    // Everything below acts on the command folder that the preparation opened: a folder swapped
    // for a link meanwhile redirects no listing, read, response or deletion.
    const PreparedSharedFolder folders = prepareCommandDirectory();
    HelperDirectory& commandFolder = *folders.commandFolder;
    std::vector<std::string> names = commandFolder.list();
    std::erase_if(names, [](const std::string& name) { return !isRequestFileName(name); });
    // Names in ascending order as Unicode text: by their canonical form (byte order of UTF-8 is
    // code point order), equal forms by their bytes.
    std::vector<std::pair<std::string, std::string>> ordered;
    ordered.reserve(names.size());
    for (auto& name : names) ordered.emplace_back(unicode::canonicalForm(name), std::move(name));
    std::sort(ordered.begin(), ordered.end());
    names.clear();
    for (auto& entry : ordered) names.push_back(std::move(entry.second));

    // A request whose response cannot be written stays for the next pass; the requests after it
    // are still answered, so one stuck request cannot hold up the others.
    std::exception_ptr firstFailure;
    for (const auto& name : names) {
        try {
            processCommandRequest(commandFolder, name);
        } catch (...) {
            if (!firstFailure) firstFailure = std::current_exception();
        }
    }
    if (firstFailure) std::rethrow_exception(firstFailure);
}

void BlockerService::processCommandRequest(HelperDirectory& commandFolder,
                                           const std::string& fileName) {
    const std::string fileID = fileName.substr(0, fileName.size() - requestSuffix.size());

    HelperCommandResponse response;
    try {
        std::optional<std::string> bytes =
            sharedFolderFileReader().readCommandRequest(commandFolder, fileName);
        if (!bytes) throw RequestRejected(requestNotAcceptable);
        HelperCommandRequest request;
        try {
            request = decoder_.decode<HelperCommandRequest>(*bytes);
        } catch (const HelperJSONDecodingError&) {
            throw RequestRejected(requestNotDecodable);
        }

        HelperStatus result;
        switch (request.command) {
            case HelperCommandKind::apply:
                if (!request.session) throw HelperCommandError::missingArgument("session");
                result = apply(*request.session);
                break;
            case HelperCommandKind::update:
                if (!request.session) throw HelperCommandError::missingArgument("session");
                result = update(*request.session);
                break;
            case HelperCommandKind::cleanup:
                result = cleanupIfExpired();
                break;
            case HelperCommandKind::restore:
                restore(request.force.value_or(false));
                result = status("Blocker restored.");
                break;
        }
        response = HelperCommandResponse{request.id, true, std::move(result), std::nullopt};
    } catch (const std::exception& error) {
        // A file name need not be UTF-8; the response text must be.
        response = HelperCommandResponse{support::decodeUtf8Lenient(fileID), false, std::nullopt,
                                         helperErrorText(error)};
    } catch (...) {
        response = HelperCommandResponse{support::decodeUtf8Lenient(fileID), false, std::nullopt,
                                         DaemonLoop::errorText(std::current_exception())};
    }

    commandFolder.writeFileAtomically(paths_.commandResponsePath(fileID).filename().string(),
                                      encoder_.encode(response), responseFileMode);
    try {
        if (commandFolder.entryType(fileName) == HelperFileType::directory) {
            commandFolder.removeEmptyDirectory(fileName);
        } else {
            commandFolder.removeFile(fileName);
        }
    } catch (...) {
        // Run again in the next pass.
    }
}

void BlockerService::watch(double pollInterval) {
    // Exec events wake a pass only while a session runs: without one there is nothing to stop.
    bool sessionRunning = false;
    DaemonLoop::Sleeper waiter;
    if (wakeSource_) {
        waiter = [this, &sessionRunning](std::chrono::duration<double> pause) {
            wakeSource_->waitFor(pause, sessionRunning);
        };
    }
    DaemonLoop loop([this] { processPendingCommands(); },
                    [this, &sessionRunning] {
                        sessionRunning = false;
                        sessionRunning = enforceActiveSession().phase == "active";
                    },
                    pollInterval, {}, {}, std::move(waiter));
    loop.run();
}

}  // namespace quillaro::helper
