/*
 * Sends commands to a privileged helper through files in a shared command folder and waits for its
 * JSON reply. submitHelperCommand first waits until the folder and the readiness file pass their
 * checks. It then writes the request under a temporary name, renames it into place, and polls for
 * a response file carrying the same id. Finally it removes that file and turns its "ok", "status"
 * and "error" fields into a result. The file steps of one command act through a single folder
 * descriptor opened without following a link. Responses are accepted only from files owned by root
 * or the effective user.
 */
#include "quillaro/app/HelperCommandChannel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "quillaro/support/AtomicFile.hpp"
#include "quillaro/support/Iso8601.hpp"
#include "quillaro/support/JsonNesting.hpp"
#include "quillaro/support/Uuid.hpp"

namespace quillaro::app {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Zero, negative and NaN all fail `seconds > 0` and give 0 ms. The one-year cap keeps the product
// within int64. For example, 1.5 s gives 1500 ms.
std::chrono::milliseconds secondsToDuration(double seconds) {
    if (!(seconds > 0)) return std::chrono::milliseconds(0);
    if (seconds > 86400.0 * 365) seconds = 86400.0 * 365;
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

// Removes the entry `name` (a link itself, never what it points to) of the open folder;
// nothing to clean, or an entry that cannot be cleaned, leaves the outcome as it is.
void removeQuietly(int folder, const std::string& name) { ::unlinkat(folder, name.c_str(), 0); }

// The path without trailing separators, so that a link standing at it is seen as a link.
std::string withoutTrailingSeparators(const std::filesystem::path& path) {
    // For example, "/a/b//" becomes "/a/b"; "/" stays as is because the loop keeps the last
    // character.
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// A folder opened without following a link standing at its path; closed when destroyed.
struct OpenFolder {
    // Retries when a signal interrupts the open. On failure the descriptor stays -1, and
    // errorNumber keeps errno for messages.
    explicit OpenFolder(const std::filesystem::path& path) {
        do {
            descriptor = ::open(withoutTrailingSeparators(path).c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (descriptor < 0 && errno == EINTR);
        if (descriptor < 0) errorNumber = errno;
    }
    ~OpenFolder() {
        if (descriptor >= 0) ::close(descriptor);
    }
    // Not copyable, so each descriptor is closed exactly once.
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    int descriptor = -1;
    int errorNumber = 0;
};

}  // namespace

// Empty text and text nested beyond the limit are rejected before parsing. The non-throwing parse
// marks bad JSON as discarded, and valid JSON that is not an object is rejected as well.
std::optional<LooseValue> jsonDictionaryFromString(std::string_view text) {
    if (text.empty() || support::jsonNestingExceeds(text)) return std::nullopt;
    auto parsed = LooseValue::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

HelperCommandChannel::HelperCommandChannel(platform::AppPaths paths, HelperCommandTiming timing)
    : paths_(std::move(paths)), timing_(timing) {}

// Returns the first problem as a sentence, or an empty string when all is in order. The folder is
// checked before the readiness file, so a missing folder is reported even if the file is also
// wrong.
std::string HelperCommandChannel::helperCommandChannelProblem() const {
    // Nothing is followed: a link counts as the wrong kind of entry, whatever it points to.
    struct stat info {};
    const std::string folder = "The command folder \"" + paths_.commandDirectory.string() + "\"";
    if (::lstat(withoutTrailingSeparators(paths_.commandDirectory).c_str(), &info) != 0) {
        return folder + " is missing.";
    }
    if (S_ISLNK(info.st_mode)) return folder + " is a symbolic link, which is not followed.";
    if (!S_ISDIR(info.st_mode)) return folder + " is not a folder.";
    if (::access(paths_.commandDirectory.c_str(), W_OK) != 0) return folder + " is not writable.";
    const std::string readiness =
        "The readiness file \"" + paths_.helperProtocolPath.string() + "\"";
    if (::lstat(paths_.helperProtocolPath.c_str(), &info) != 0) return readiness + " is missing.";
    if (S_ISLNK(info.st_mode)) return readiness + " is a symbolic link, which is not followed.";
    if (!S_ISREG(info.st_mode)) return readiness + " is not a regular file.";
    return {};
}

bool HelperCommandChannel::helperCommandChannelReady() {
    return helperCommandChannelProblem().empty();
}

// Polls at the configured interval until the deadline, then checks once more, so a zero timeout
// still gives one check.
bool HelperCommandChannel::waitForHelperCommandChannelReadyWithTimeout(double seconds) {
    auto deadline = SteadyClock::now() + secondsToDuration(seconds);
    while (SteadyClock::now() < deadline) {
        if (helperCommandChannelReady()) return true;
        std::this_thread::sleep_for(timing_.pollInterval);
    }
    return helperCommandChannelReady();
}

// Any file that fails these checks counts as not there yet, so a stray, foreign or half-written
// file leads to more polling rather than an error. Such a file is unreadable, empty, too large,
// owned by another user, not a JSON object, or carries another id.
std::optional<LooseValue> HelperCommandChannel::readAcceptableResponse(
    int commandFolder, const std::string& name, std::string_view expectedId) const {
    auto read = support::readFileWithoutFollowingAt(commandFolder, name, kMaximumResponseBytes);
    if (read.status != support::SafeReadStatus::ok || read.bytes.empty()) return std::nullopt;
    if (read.info.st_uid != 0 && read.info.st_uid != ::geteuid()) return std::nullopt;
    auto response = jsonDictionaryFromString(read.bytes);
    if (!response) return std::nullopt;
    const LooseValue* id = valueForKey(*response, "id");
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != expectedId) {
        return std::nullopt;
    }
    return response;
}

// Returns nullopt at the deadline; a zero timeout returns without reading at all.
std::optional<LooseValue> HelperCommandChannel::waitForResponse(int commandFolder,
                                                                const std::string& name,
                                                                std::chrono::milliseconds timeout,
                                                                std::string_view expectedId) const {
    auto deadline = SteadyClock::now() + timeout;
    while (SteadyClock::now() < deadline) {
        if (auto response = readAcceptableResponse(commandFolder, name, expectedId)) {
            return response;
        }
        std::this_thread::sleep_for(timing_.pollInterval);
    }
    return std::nullopt;
}

// Opens the parent folder once and reads the file by name inside it, so a link standing at that
// folder is not followed.
std::optional<LooseValue> HelperCommandChannel::waitForHelperResponseAtPath(
    const std::filesystem::path& path, std::chrono::milliseconds timeout,
    std::string_view expectedId) const {
    OpenFolder folder(path.parent_path());
    if (folder.descriptor < 0) return std::nullopt;
    return waitForResponse(folder.descriptor, path.filename().string(), timeout, expectedId);
}

HelperCommandResult HelperCommandChannel::submitHelperCommand(std::string_view command,
                                                              const LooseValue* session,
                                                              bool force) {
    HelperCommandResult result;
    // Converts the millisecond timeout to seconds. For example, 2500 ms gives 2.5, which
    // secondsToDuration turns back into 2500 ms.
    double readinessSeconds = static_cast<double>(timing_.readinessTimeout.count()) / 1000.0;
    if (!waitForHelperCommandChannelReadyWithTimeout(readinessSeconds)) {
        // Asked again so the error can name what is still wrong; the problem may have cleared just
        // after the deadline.
        const std::string problem = helperCommandChannelProblem();
        result.error = nativeError(
            kHelperCommandUnavailable,
            problem.empty() ? std::string(kHelperCommandUnavailableMessage)
                            : std::string(kHelperCommandUnavailableMessage) + " " + problem);
        return result;
    }

    // One fresh id names the request, temporary and response files, and must come back in the
    // response.
    const std::string id = support::makeLowercaseUuid();
    const std::string requestName = paths_.commandRequestPath(id).filename().string();
    const std::string temporaryName = paths_.temporaryCommandRequestPath(id).filename().string();
    const std::string responseName = paths_.commandResponsePath(id).filename().string();

    // The request in the serialiser's own key order: id, command, session, force, sentAt.
    std::string bytes;
    try {
        nlohmann::ordered_json request;
        request["id"] = id;
        request["command"] = std::string(command);
        // Converted by a dump and parse round trip, because the request is an ordered_json and the
        // session is not.
        if (session != nullptr) request["session"] = nlohmann::ordered_json::parse(session->dump());
        if (force) request["force"] = true;
        request["sentAt"] = support::formatISO8601(std::chrono::system_clock::now());
        // Serialising can throw, for instance on strings that are not valid UTF-8; the catch turns
        // this into an encode error.
        bytes = request.dump(2);
    } catch (const std::exception& error) {
        result.error = nativeError(kHelperCommandEncodeFailed, error.what());
        return result;
    }
    if (bytes.empty()) {
        result.error = nativeError(kHelperCommandEncodeFailed, "The request could not be encoded.");
        return result;
    }

    // Opened once, without following a link: every step below acts on this very folder.
    OpenFolder folder(paths_.commandDirectory);
    if (folder.descriptor < 0) {
        result.error =
            nativeError(kHelperCommandWriteFailed, std::string(std::strerror(folder.errorNumber)) +
                                                       ": " + paths_.commandDirectory.string());
        return result;
    }
    try {
        // Written under the temporary name with mode 0600, then renamed, so the request name only
        // ever shows a complete file.
        support::writeFileAtomicallyAt(folder.descriptor, temporaryName, bytes, 0600,
                                       paths_.temporaryCommandRequestPath(id));
        if (::renameat(folder.descriptor, temporaryName.c_str(), folder.descriptor,
                       requestName.c_str()) != 0) {
            throw std::system_error(
                errno, std::generic_category(),
                "Could not rename " + paths_.temporaryCommandRequestPath(id).string());
        }
    } catch (const std::exception& error) {
        // Runs on any failure. After a successful rename the temporary name is gone, and the
        // removal does nothing.
        removeQuietly(folder.descriptor, temporaryName);
        result.error = nativeError(kHelperCommandWriteFailed, error.what());
        return result;
    }

    auto response = waitForResponse(folder.descriptor, responseName, timing_.responseTimeout, id);
    // Removed whether or not an answer came, so no response file outlives the command.
    removeQuietly(folder.descriptor, responseName);

    if (!response) {
        // The command is reported as failed: make sure a helper that comes back later does not
        // carry it out anyway.
        removeQuietly(folder.descriptor, requestName);
        result.error = nativeError(kHelperCommandTimeout, kHelperCommandTimeoutMessage);
        return result;
    }

    // A missing or false "ok" leads to the failure branch. "ok" that is true with a "status" that
    // is not a dictionary counts as an invalid response.
    if (truthOrDefault(valueForKey(*response, "ok"), false)) {
        const LooseValue* status = valueForKey(*response, "status");
        if (isDictionary(status)) {
            result.status = *status;
        } else {
            result.error =
                nativeError(kHelperCommandInvalidResponse, kHelperCommandInvalidResponseMessage);
        }
        return result;
    }
    // The helper's "error" text is used when present; otherwise the default failure message is.
    result.error =
        nativeError(kHelperCommandFailed,
                    stringOrDefault(valueForKey(*response, "error"), kHelperCommandFailedMessage));
    return result;
}

}  // namespace quillaro::app
