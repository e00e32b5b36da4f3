#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillaro::app {

// An error of the native module: domain "QuillaroNative", numeric code always 1, and a
// description meant for the user. `reason` keeps the snake_case code it was made with.
struct NativeError {
    std::string domain;
    int code = 1;
    std::string description;
    std::string reason;

    bool operator==(const NativeError&) const = default;
};

inline constexpr std::string_view kNativeErrorDomain = "QuillaroNative";

// The error whose description is `message`, or `code` when there is no message.
NativeError nativeError(std::string_view code, std::optional<std::string_view> message);

}  // namespace quillaro::app
