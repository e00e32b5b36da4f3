#include "quillaro/app/HelperCommandChannel.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <system_error>
#include <thread>

#include "quillaro/support/AtomicFile.hpp"
#include "quillaro/support/Uuid.hpp"

namespace quillaro::app {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::chrono::milliseconds secondsToDuration(double seconds) {
    if (!(seconds > 0)) return std::chrono::milliseconds(0);
    if (seconds > 86400.0 * 365) seconds = 86400.0 * 365;
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

void removeQuietly(const std::filesystem::path& path) {
    try {
        support::removeEntry(path);
    } catch (const std::exception&) {
        // Nothing to clean, or it cannot be cleaned: either way the outcome stands.
    }
}

}  // namespace

std::optional<LooseValue> jsonDictionaryFromString(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto parsed = LooseValue::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

HelperCommandChannel::HelperCommandChannel(platform::AppPaths paths, HelperCommandTiming timing)
    : paths_(std::move(paths)), timing_(timing) {}

bool HelperCommandChannel::helperCommandChannelReady() {
    struct stat info {};
    if (::stat(paths_.commandDirectory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return false;
    }
    if (::access(paths_.commandDirectory.c_str(), W_OK) != 0) return false;
    return ::stat(paths_.helperProtocolPath.c_str(), &info) == 0;
}

bool HelperCommandChannel::waitForHelperCommandChannelReadyWithTimeout(double seconds) {
    auto deadline = SteadyClock::now() + secondsToDuration(seconds);
    while (SteadyClock::now() < deadline) {
        if (helperCommandChannelReady()) return true;
        std::this_thread::sleep_for(timing_.pollInterval);
    }
    return helperCommandChannelReady();
}

std::optional<LooseValue> HelperCommandChannel::readAcceptableResponse(
    const std::filesystem::path& path, std::string_view expectedId) const {
    auto read = support::readFileWithoutFollowing(path, kMaximumResponseBytes);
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

std::optional<LooseValue> HelperCommandChannel::waitForHelperResponseAtPath(
    const std::filesystem::path& path, std::chrono::milliseconds timeout,
    std::string_view expectedId) const {
    auto deadline = SteadyClock::now() + timeout;
    while (SteadyClock::now() < deadline) {
        if (auto response = readAcceptableResponse(path, expectedId)) return response;
        std::this_thread::sleep_for(timing_.pollInterval);
    }
    return std::nullopt;
}

HelperCommandResult HelperCommandChannel::submitHelperCommand(std::string_view command,
                                                              const LooseValue* session,
                                                              bool force) {
    HelperCommandResult result;
    double readinessSeconds = static_cast<double>(timing_.readinessTimeout.count()) / 1000.0;
    if (!waitForHelperCommandChannelReadyWithTimeout(readinessSeconds)) {
        result.error = nativeError(kHelperCommandUnavailable, kHelperCommandUnavailableMessage);
        return result;
    }

    const std::string id = support::makeLowercaseUuid();
    const auto requestPath = paths_.commandRequestPath(id);
    const auto temporaryPath = paths_.temporaryCommandRequestPath(id);
    const auto responsePath = paths_.commandResponsePath(id);

    // The request in the serialiser's own key order: id, command, session, force.
    std::string bytes;
    try {
        nlohmann::ordered_json request;
        request["id"] = id;
        request["command"] = std::string(command);
        if (session != nullptr) request["session"] = nlohmann::ordered_json::parse(session->dump());
        if (force) request["force"] = true;
        bytes = request.dump(2);
    } catch (const std::exception& error) {
        result.error = nativeError(kHelperCommandEncodeFailed, error.what());
        return result;
    }
    if (bytes.empty()) {
        result.error = nativeError(kHelperCommandEncodeFailed, "The request could not be encoded.");
        return result;
    }

    try {
        support::writeFileAtomically(temporaryPath, bytes, 0644);
        std::filesystem::rename(temporaryPath, requestPath);
    } catch (const std::filesystem::filesystem_error& error) {
        removeQuietly(temporaryPath);
        result.error = nativeError(kHelperCommandWriteFailed,
                                   error.code().message() + ": " + error.path1().string());
        return result;
    } catch (const std::exception& error) {
        removeQuietly(temporaryPath);
        result.error = nativeError(kHelperCommandWriteFailed, error.what());
        return result;
    }

    auto response = waitForHelperResponseAtPath(responsePath, timing_.responseTimeout, id);
    removeQuietly(responsePath);

    if (!response) {
        // The command is reported as failed: make sure a helper that comes back later does not
        // carry it out anyway.
        removeQuietly(requestPath);
        result.error = nativeError(kHelperCommandTimeout, kHelperCommandTimeoutMessage);
        return result;
    }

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
    result.error =
        nativeError(kHelperCommandFailed,
                    stringOrDefault(valueForKey(*response, "error"), kHelperCommandFailedMessage));
    return result;
}

}  // namespace quillaro::app
