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

    // The response at `path` as a dictionary whose `id` is `expectedId`, polled until `timeout`
    // has passed (no last look after it), or nothing.
    std::optional<LooseValue> waitForHelperResponseAtPath(const std::filesystem::path& path,
                                                          std::chrono::milliseconds timeout,
                                                          std::string_view expectedId) const;

    static constexpr std::size_t kMaximumResponseBytes = 1024 * 1024;

  private:
    std::optional<LooseValue> readAcceptableResponse(const std::filesystem::path& path,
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
