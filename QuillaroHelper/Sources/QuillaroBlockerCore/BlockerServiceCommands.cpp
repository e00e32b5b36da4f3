// The command-file channel, the enforcement pass and the daemon loop.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "QuillaroBlockerCore/ApplicationBlocker.hpp"
#include "QuillaroBlockerCore/BlockerService.hpp"
#include "QuillaroBlockerCore/DaemonLoop.hpp"
#include "QuillaroBlockerCore/DaemonWakeSource.hpp"
#include "QuillaroBlockerCore/HelperCommandError.hpp"
#include "QuillaroBlockerCore/SharedFolderFileReader.hpp"
#include "QuillaroBlockerCore/UnicodeText.hpp"

namespace quillaro::helper {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view requestSuffix = ".request.json";
constexpr std::string_view responseSuffix = ".response.json";
// The application writes a request under this name first, then renames it.
constexpr std::string_view temporaryRequestSuffix = ".request.json.tmp";
// Answers are readable by everyone; each belongs to the user who sent its request, so that
// user may delete it from the sticky command folder.
constexpr mode_t responseFileMode = 0644;

// One pass answers at most this many requests; the rest wait for the next pass, so a flood of
// requests never keeps a pass long.
constexpr std::size_t maximumRequestsPerPass = 32;
// One pass lists at most this many names of the command folder, going on where the last pass
// stopped: a folder of any size costs each pass the same.
constexpr std::size_t maximumListedNamesPerPass = 4096;
// One pass removes at most this many entries that cannot be ours, or stale answers: at five
// passes a second, 300,000 such names are gone well within a minute.
constexpr std::size_t maximumRemovalsPerPass = 4096;
// One pass removes at most this many entries of planted folders in the quarantine.
constexpr std::size_t maximumQuarantineRemovalsPerPass = 4096;
// Request names known and not yet taken up are kept up to this many (the listing finds the rest).
constexpr std::size_t maximumPendingRequestNames = 4096;
// An id is at most this long, so that its response name and the temporary name beside it stay
// well inside the 255 bytes a file name may have.
constexpr std::size_t maximumRequestIDBytes = 128;
// A request is carried out only when it was sent at most this long before or after the helper's
// clock says now, and each id only once within that time.
constexpr std::chrono::seconds requestWindow{15};
// Answers and the application's temporary request files older than this are nobody's anymore.
constexpr std::chrono::seconds staleEntryAge{60};

// A request that cannot be accepted or decoded is answered with a text of our own: what a
// decoder says may quote the file's bytes, and the file may come from anyone.
constexpr const char* requestNotAcceptable = "Request file is not acceptable.";
constexpr const char* requestNotDecodable = "Request file is not a valid helper command request.";
constexpr const char* requestNameMismatch =
    "Request file is not named after the id it carries, so it is not carried out.";
constexpr const char* requestWithoutSendingTime =
    "Request carries no sending time (sentAt), so it is not carried out.";
constexpr const char* requestOutsideWindow =
    "Request was not sent within 15 seconds of the helper's clock, so it is not carried out.";
constexpr const char* requestAlreadyCarriedOut =
    "Request was already carried out; a repeated request is not carried out again.";

bool endsWith(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// A request or answer being written: the application's "<id>.request.json.tmp", or a temporary
// name of an atomic write beside a request or answer (".<name>.<random>.tmp").
bool isTemporaryName(std::string_view name) {
    return endsWith(name, ".tmp") && (name.find(requestSuffix) != std::string_view::npos ||
                                      name.find(responseSuffix) != std::string_view::npos);
}

// Ids are what the application makes (lower-case UUIDs) and what a person may type: letters,
// digits, ".", "_" and "-", at most maximumRequestIDBytes.
bool isPossibleRequestID(std::string_view id) {
    if (id.empty() || id.size() > maximumRequestIDBytes) return false;
    return std::all_of(id.begin(), id.end(), [](char character) {
        return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
               (character >= '0' && character <= '9') || character == '.' || character == '_' ||
               character == '-';
    });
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
    std::lock_guard lock(serviceMutex_);
    std::optional<HelperSession> stored = loadStoredSession();
    if (!stored) return status("No active session.");
    if (!isRunning(*stored)) {
        restore(false);
        return status("Expired session restored.");
    }
    std::vector<HelperApp> apps = stored->apps;
    apps.insert(apps.end(), stored->browserBlockingApps.begin(), stored->browserBlockingApps.end());
    appendBlockedApplicationEvents(applicationBlocker_->terminate(
        apps, stored->id, controlledChromeAllowedProcessMatchers(*stored), stored->ownerUserID));
    return status("Active session enforced.");
}

void BlockerService::processPendingCommands() {
    // Everything below acts on the command folder that the preparation opened: a folder swapped
    // for a link meanwhile redirects no listing, read, response or deletion.
    PreparedSharedFolder folders;
    {
        std::lock_guard lock(serviceMutex_);
        folders = prepareCommandDirectory();
    }
    HelperDirectory& commandFolder = *folders.commandFolder;
    const Clock::time_point now = Clock::now();
    std::erase_if(executedRequestIDs_,
                  [&](const auto& entry) { return now - entry.second > 2 * requestWindow; });

    // Who may send requests, looked up once per pass.
    const std::vector<uid_t> requestOwners = sharedFolderFileReader().commandRequestOwners();
    auto mayOwnRequests = [&](uid_t owner) {
        return std::find(requestOwners.begin(), requestOwners.end(), owner) != requestOwners.end();
    };
    struct Request {
        std::string canonicalName;
        std::string name;
        HelperEntryInfo entry;
    };
    std::vector<Request> requests;
    // Removed after the requests are answered, so that junk never delays an answer.
    std::vector<std::string> removals;
    std::size_t junkRemoved = 0;
    auto removeEntry = [&](std::string name) {
        if (removals.size() >= maximumRemovalsPerPass) return false;
        removals.push_back(std::move(name));
        return true;
    };

    // The names to look at: requests the kernel reported (so a request is answered at once
    // however many other names the folder holds), those left from earlier passes, and one
    // bounded step of the listing.
    std::vector<std::string> reported = std::move(pendingRequestNames_);
    pendingRequestNames_.clear();
    if (wakeSource_) {
        std::vector<std::string> fresh = wakeSource_->takeRequestNames();
        reported.insert(reported.end(), std::make_move_iterator(fresh.begin()),
                        std::make_move_iterator(fresh.end()));
    }
    std::vector<std::string> listed =
        commandFolder.listSome(commandFolderCursor_, maximumListedNamesPerPass);
    std::sort(reported.begin(), reported.end());
    reported.erase(std::unique(reported.begin(), reported.end()), reported.end());
    std::vector<std::string> names = reported;
    for (std::string& name : listed) {
        if (!std::binary_search(reported.begin(), reported.end(), name)) {
            names.push_back(std::move(name));
        }
    }

    const uid_t ownUser = ::geteuid();
    for (std::string& name : names) {
        if (endsWith(name, requestSuffix)) {
            const std::string_view id =
                std::string_view(name).substr(0, name.size() - requestSuffix.size());
            if (!isPossibleRequestID(id)) {
                // Not a name the application makes: removed unanswered.
                if (removeEntry(name)) ++junkRemoved;
                continue;
            }
            std::optional<HelperEntryInfo> entry = commandFolder.entryInfo(name);
            if (!entry) continue;  // gone meanwhile
            if (!mayOwnRequests(entry->owner)) {
                // Not from the application's user: nothing to answer, nothing to read.
                if (removeEntry(name)) ++junkRemoved;
                continue;
            }
            requests.push_back(Request{unicode::canonicalForm(name), std::move(name), *entry});
        } else if (endsWith(name, responseSuffix) || isTemporaryName(name)) {
            std::optional<HelperEntryInfo> entry = commandFolder.entryInfo(name);
            if (entry && now - entry->modified > staleEntryAge) removeEntry(name);
        } else if (removals.size() < maximumRemovalsPerPass) {
            // A name that can never be ours; only what others left there goes.
            std::optional<HelperEntryInfo> entry = commandFolder.entryInfo(name);
            if (entry && entry->owner != ownUser && removeEntry(name)) ++junkRemoved;
        }
    }
    if (junkRemoved > 0) {
        logSink_("Removed " + std::to_string(junkRemoved) +
                 " request file(s) unanswered: names the helper does not accept, or not sent by "
                 "the application's user, and names that can never be the helper's.");
    }

    // In ascending order of name as Unicode text: by the canonical form (byte order of UTF-8 is
    // code point order), equal forms by their bytes.
    std::sort(requests.begin(), requests.end(), [](const Request& left, const Request& right) {
        return std::tie(left.canonicalName, left.name) < std::tie(right.canonicalName, right.name);
    });
    if (requests.size() > maximumRequestsPerPass) {
        for (std::size_t index = maximumRequestsPerPass;
             index < requests.size() && pendingRequestNames_.size() < maximumPendingRequestNames;
             ++index) {
            pendingRequestNames_.push_back(requests[index].name);
        }
        requests.resize(maximumRequestsPerPass);
    }
    // Each request is answered (or, when no answer can be written, logged) and deleted; none
    // can fail the pass.
    for (const Request& request : requests) {
        processCommandRequest(commandFolder, request.name, request.entry.owner);
    }

    for (const std::string& name : removals) {
        try {
            discardEntry(commandFolder, name);
        } catch (const std::exception& error) {
            logSink_(std::string("Could not remove an entry of the command folder: ") +
                     error.what());
        }
    }
    // Planted folders, moved aside at once, go a bounded step at a time.
    removeQuarantinedEntries(maximumQuarantineRemovalsPerPass);
}

void BlockerService::processCommandRequest(HelperDirectory& commandFolder,
                                           const std::string& fileName, uid_t listedOwner) {
    const std::string fileID = fileName.substr(0, fileName.size() - requestSuffix.size());

    // Who sent the request: the owner of the file that is read, taken from the opened file
    // itself. The listing's owner may belong to a file that has gone since, with another one
    // put under its name; it only receives the answer when nothing could be read.
    uid_t sender = listedOwner;
    HelperCommandResponse response;
    bool carriedOut = false;
    try {
        std::optional<SharedFolderFile> file =
            sharedFolderFileReader().readCommandRequest(commandFolder, fileName);
        if (!file) throw RequestRejected(requestNotAcceptable);
        sender = file->owner;
        HelperCommandRequest request;
        try {
            request = decoder_.decode<HelperCommandRequest>(file->bytes);
        } catch (const HelperJSONDecodingError&) {
            throw RequestRejected(requestNotDecodable);
        }
        // A request is carried out only under its own name, only when it was just sent, and
        // only once: a copy kept and put back later does nothing.
        if (request.id != fileID) throw RequestRejected(requestNameMismatch);
        if (!request.sentAt) throw RequestRejected(requestWithoutSendingTime);
        const Clock::time_point now = Clock::now();
        const auto sentAt = std::chrono::time_point_cast<Clock::duration>(*request.sentAt);
        if (sentAt < now - requestWindow || sentAt > now + requestWindow) {
            throw RequestRejected(requestOutsideWindow);
        }
        if (!executedRequestIDs_.emplace(request.id, now).second) {
            throw RequestRejected(requestAlreadyCarriedOut);
        }
        carriedOut = true;

        HelperStatus result;
        std::lock_guard lock(serviceMutex_);
        switch (request.command) {
            // The sender is the owner of the file read: the session's owner when it applies one.
            case HelperCommandKind::apply:
                if (!request.session) throw HelperCommandError::missingArgument("session");
                result = apply(*request.session, sender);
                break;
            case HelperCommandKind::update:
                if (!request.session) throw HelperCommandError::missingArgument("session");
                result = update(*request.session, sender);
                break;
            case HelperCommandKind::cleanup:
                result = cleanupIfExpired(sender);
                break;
            case HelperCommandKind::restore:
                restore(request.force.value_or(false), sender);
                result = status("Blocker restored.");
                break;
        }
        response = HelperCommandResponse{request.id, true, std::move(result), std::nullopt};
        if (wakeSource_) wakeSource_->wakeEnforcement();
    } catch (const std::exception& error) {
        response = HelperCommandResponse{fileID, false, std::nullopt, helperErrorText(error)};
    } catch (...) {
        response = HelperCommandResponse{fileID, false, std::nullopt,
                                         DaemonLoop::errorText(std::current_exception())};
    }

    // The answer goes to the request's sender. Only an answer to a command that was carried out
    // is flushed to disk; a refusal costs no more than its write.
    const std::string responseName = fileID + std::string(responseSuffix);
    try {
        removeWrongKindOfEntry(commandFolder, responseName, HelperFileType::regularFile);
        support::AtomicWriteOptions options;
        options.mode = responseFileMode;
        options.owner = sender;
        options.flush = carriedOut;
        commandFolder.writeFileAtomically(responseName, encoder_.encode(response), options);
    } catch (const std::exception& error) {
        logSink_("Could not answer the request \"" + fileName + "\": " + error.what());
    }
    try {
        discardEntry(commandFolder, fileName);
    } catch (const std::exception& error) {
        logSink_("Could not delete the request \"" + fileName + "\": " + error.what());
    }
}

void BlockerService::watch(double pollInterval) {
    // Commands on a thread of their own, so that nothing in the command folder can hold up
    // enforcement; enforcement on the calling thread.
    std::atomic<bool> stopping{false};
    DaemonLoop::Sleeper commandWaiter;
    if (wakeSource_) {
        commandWaiter = [this](std::chrono::duration<double> pause) {
            wakeSource_->waitForRequest(pause);
        };
    }
    DaemonLoop commandLoop([this] { processPendingCommands(); }, [] {}, pollInterval, {}, {},
                           std::move(commandWaiter));
    std::thread commands([&] {
        while (!stopping.load()) commandLoop.runCycle();
    });
    // Only a failing wait ever leaves the loop below (a test's double): the command thread
    // ends with it.
    struct Join {
        std::atomic<bool>& stopping;
        std::thread& thread;
        ~Join() {
            stopping = true;
            thread.join();
        }
    } join{stopping, commands};

    // Exec events wake a pass only while a session runs: without one there is nothing to stop.
    bool sessionRunning = false;
    DaemonLoop::Sleeper waiter;
    if (wakeSource_) {
        waiter = [this, &sessionRunning](std::chrono::duration<double> pause) {
            wakeSource_->waitFor(pause, sessionRunning);
        };
    }
    DaemonLoop loop([] {},
                    [this, &sessionRunning] {
                        sessionRunning = false;
                        sessionRunning = enforceActiveSession().phase == "active";
                    },
                    pollInterval, {}, {}, std::move(waiter));
    loop.run();
}

}  // namespace quillaro::helper
