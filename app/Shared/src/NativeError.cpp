/*
 * Makes a native-domain error with numeric code 1, the string code as reason, and the message,
 * else the code, as description.
 */
#include "quillaro/app/NativeError.hpp"

namespace quillaro::app {

NativeError nativeError(std::string_view code, std::optional<std::string_view> message) {
    NativeError error;
    error.domain = std::string(kNativeErrorDomain);
    error.code = 1;
    error.description = std::string(message ? *message : code);
    error.reason = std::string(code);
    return error;
}

}  // namespace quillaro::app
