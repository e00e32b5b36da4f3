#pragma once

#include <string>

#include "quillaro/app/LooseValue.hpp"

namespace quillaro::app {

// What the application monitor and the session operations of the native module ask of the
// controlled browser (the controller that runs Chrome on its dedicated profile). The program wires
// the real controller behind it; tests pass `RecordingControlledBrowserControl`.
//
// The asynchronous operations copy their argument and return at once; the controller does the
// work on its own queue, in the order the calls were made. The waiting operations and
// `statusPayload` block the caller until the controller's queue has run them (up to the
// controller's own time limits); never call them from the controller's queue. Every operation is
// safe on every other thread.
class ControlledBrowserControl {
  public:
    virtual ~ControlledBrowserControl() = default;

    // ---- asynchronous ----
    // Start or update the controlled Chrome for `session` with enforcement on.
    virtual void startWithSession(const LooseValue& session) = 0;
    // For a session that needs the controlled browser: start it again or re-assert control with
    // enforcement; otherwise release control (Chrome keeps running).
    virtual void ensureRunningForSession(const LooseValue& session) = 0;
    // Stop enforcing and leave Chrome running.
    virtual void releaseControlKeepingBrowser() = 0;
    // Stop controlling and terminate the Chrome the controller launched.
    virtual void stop() = 0;
    // Release a Chrome that was prepared (not enforcing) on the session's profile folder.
    virtual void cancelPreparationForSession(const LooseValue& session) = 0;

    // ---- waiting: true on success; on failure `errorMessage` (when given) gets the reason ----
    // Launch or adopt the controlled Chrome for `session` with enforcement on.
    virtual bool startWithSessionAndWait(const LooseValue& session, std::string* errorMessage) = 0;
    // Start the session's controlled Chrome with enforcement off (sign-in before a session).
    virtual bool prepareWithSessionAndWait(const LooseValue& session,
                                           std::string* errorMessage) = 0;
    // Open Chrome on the controlled profile for signing in, without remote debugging.
    virtual bool openInternalProfileChromeAndWait(std::string* errorMessage) = 0;

    // The controller's status: `phase`, `chromeInstalled`, `profilePath`, `currentUrl`,
    // `message`.
    virtual LooseValue statusPayload() = 0;
};

}  // namespace quillaro::app
