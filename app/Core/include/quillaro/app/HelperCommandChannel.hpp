#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillaro/app/HelperCommandClient.hpp"
#include "quillaro/platform/AppPaths.hpp"

namespace quillaro::app {

// How long the channel waits and how often it looks.
struct HelperCommandTiming {
    std::chrono::milliseconds readinessTimeout{2000};
    std::chrono::milliseconds responseTimeout{8000};
    std::chrono::milliseconds pollInterval{100};
};

// The client of the helper's command-file channel in the command folder of `paths`:
// readiness wait, a request written under a temporary name (id + ".request.json.tmp") and renamed,
// response polling, then the response deleted. Blocks the calling thread (the native module's
// method queue) for up to readiness + response timeout. Stateless apart from its settings; one
// command at a time per caller, but separate calls from several threads never share files.
//
// Every local user can write in the shared folder, so the client follows nothing there: the
// shared folder and the command folder must be real folders and the readiness file a regular
// file (a link or an entry of another kind makes the channel unavailable, and the error says
// which entry is wrong). The command folder is opened once per command without following a
// link, and the request is written, the response read and both removed through that open folder.
// Each request carries the time it was sent ("sentAt"); the helper carries out only fresh
// requests, each once. The request file is readable by its owner alone.
//
// A response counts only when it is a regular file (never a link, read without blocking), of at
// most `kMaximumResponseBytes`, owned by root or by this process's user, holding a JSON object
// whose `id` is the request's. On timeout the request file, when still there, is removed so that
// a helper that comes back later does not carry out a command reported as failed.
class HelperCommandChannel final : public HelperCommandClient {
  public:
    explicit HelperCommandChannel(platform::AppPaths paths, HelperCommandTiming timing = {});

    HelperCommandResult submitHelperCommand(std::string_view command, const LooseValue* session,
                                            bool force) override;
    bool helperCommandChannelReady() override;
    bool waitForHelperCommandChannelReadyWithTimeout(double seconds) override;

    // Why the channel is not ready, as a sentence naming the entry (missing, a symbolic link,
    // not a folder, not writable, not a regular file); empty when it is ready.
    std::string helperCommandChannelProblem() const;

    // The response at `path` as a dictionary whose `id` is `expectedId`, polled until `timeout`
    // has passed (no last look after it), or nothing.
    std::optional<LooseValue> waitForHelperResponseAtPath(const std::filesystem::path& path,
                                                          std::chrono::milliseconds timeout,
                                                          std::string_view expectedId) const;

    // Far above any answer the helper writes (it reads requests of at most 1 MiB, and an answer
    // carries at most the session of one), so an answer is never ignored for its size.
    static constexpr std::size_t kMaximumResponseBytes = 16 * 1024 * 1024;

  private:
    std::optional<LooseValue> readAcceptableResponse(int commandFolder, const std::string& name,
                                                     std::string_view expectedId) const;
    std::optional<LooseValue> waitForResponse(int commandFolder, const std::string& name,
                                              std::chrono::milliseconds timeout,
                                              std::string_view expectedId) const;

    platform::AppPaths paths_;
    HelperCommandTiming timing_;
};

// The text parsed as JSON when that gives a dictionary; anything else (no text, a parse error,
// an array or another value at the top) gives nothing.
std::optional<LooseValue> jsonDictionaryFromString(std::string_view text);

// Error codes and fixed messages of the channel.
inline constexpr std::string_view kHelperCommandUnavailable = "helper_command_unavailable";
inline constexpr std::string_view kHelperCommandUnavailableMessage =
    "Repair the Quillaro helper before starting locked blocks.";
inline constexpr std::string_view kHelperCommandEncodeFailed = "helper_command_encode_failed";
inline constexpr std::string_view kHelperCommandWriteFailed = "helper_command_write_failed";
inline constexpr std::string_view kHelperCommandTimeout = "helper_command_timeout";
inline constexpr std::string_view kHelperCommandTimeoutMessage =
    "Helper command timed out. Repair the Quillaro helper and try again.";
inline constexpr std::string_view kHelperCommandInvalidResponse = "helper_command_invalid_response";
inline constexpr std::string_view kHelperCommandInvalidResponseMessage =
    "Helper command returned an invalid response.";
inline constexpr std::string_view kHelperCommandFailed = "helper_command_failed";
inline constexpr std::string_view kHelperCommandFailedMessage = "Helper command failed.";

}  // namespace quillaro::app
