#pragma once

#include <optional>
#include <string_view>

#include "quillaro/app/LooseValue.hpp"
#include "quillaro/app/NativeError.hpp"

namespace quillaro::app {

// What one helper command gave: the helper's status dictionary, or the error (never both).
struct HelperCommandResult {
    std::optional<LooseValue> status;
    std::optional<NativeError> error;

    bool succeeded() const { return status.has_value(); }
};

// The application's side of the helper's command channel, as the native module's methods use it.
// The real one is `HelperCommandChannel`; tests use `FakeHelperCommandClient`. Called on the
// native module's method queue; blocking.
class HelperCommandClient {
  public:
    virtual ~HelperCommandClient() = default;

    // Sends `command` ("apply", "update", "restore", "cleanup") with `session` (the helper form,
    // or nullptr for none) and `force` (written only when true) and waits for the answer.
    virtual HelperCommandResult submitHelperCommand(std::string_view command,
                                                    const LooseValue* session, bool force) = 0;
    // The command folder is a folder the user may write to and the readiness file exists.
    virtual bool helperCommandChannelReady() = 0;
    // True as soon as the channel is ready; after `seconds`, the answer of one last test.
    virtual bool waitForHelperCommandChannelReadyWithTimeout(double seconds) = 0;
};

}  // namespace quillaro::app
