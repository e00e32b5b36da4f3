#pragma once

#include <string_view>

#include "quillaro/app/LooseValue.hpp"

namespace quillaro::app {

class QuillaroNative;

// The session operations of the native module register themselves from this component's source
// file (declaration order 26 to 33): `openInternalProfileChrome`,
// `prepareControlledBrowserSession`, `cancelPreparedBrowserSession`, `startSession`,
// `updateActiveSession`, `getActiveSession`, `getBlockerStatus`, `cleanupExpiredSession`. Each runs
// on the module's method queue, may block it (helper commands, the controlled browser's waiting
// calls, the helper's `status` run) and settles its promise once.
//
// A session is stored under "QuillaroActiveSession" only when the whole operation succeeded; a
// running stored session is never replaced by `startSession` (it rejects "session_active").

// Reject codes and fixed messages.
inline constexpr std::string_view kSessionActiveCode = "session_active";
inline constexpr std::string_view kSessionActiveMessage = "A lock session is already running.";
inline constexpr std::string_view kChromeMissingCode = "chrome_missing";
inline constexpr std::string_view kProfileChromeMissingMessage =
    "Google Chrome is required to open the Quillaro profile browser.";
inline constexpr std::string_view kSessionChromeMissingMessage =
    "Google Chrome is required for controlled website sessions.";
inline constexpr std::string_view kBrowserLaunchFailedCode = "controlled_browser_launch_failed";
// A session that needs the controlled browser, asked of a copy of Quillaro whose browser the
// helper would stop (see platform::ControllerProgramTrust); refused with kBrowserLaunchFailedCode
// before anything is applied or launched.
inline constexpr std::string_view kUntrustedControllerMessage =
    "Quillaro must be installed to run sessions with apps or websites: this copy of Quillaro is "
    "not one the helper trusts with the controlled browser. Install it with scripts/install (as "
    "root), then open the installed Quillaro.";
inline constexpr std::string_view kBrowserNotRequiredCode = "controlled_browser_not_required";
inline constexpr std::string_view kBrowserNotRequiredMessage =
    "Controlled Chrome is not required for this session.";
inline constexpr std::string_view kHelperNeedsRepairCode = "helper_needs_repair";
inline constexpr std::string_view kHelperApplyFailedCode = "helper_apply_failed";
inline constexpr std::string_view kSessionUnavailableCode = "session_unavailable";
inline constexpr std::string_view kSessionUnavailableMessage =
    "No active session is available to update.";
inline constexpr std::string_view kSessionUpdateInvalidCode = "session_update_invalid";
inline constexpr std::string_view kHelperUpdateFailedCode = "helper_update_failed";
inline constexpr std::string_view kCleanupRefusedCode = "cleanup_refused";
inline constexpr std::string_view kNativeStatusLoadedMessage = "Native status loaded.";
inline constexpr std::string_view kLocalSessionClearedMessage = "Local session cleared.";

// `decorateBlockerStatus`: a copy of `status` (an empty dictionary when it is none) with both
// block flags false and `controlledBrowser` set to the controller's status.
LooseValue decorateBlockerStatus(QuillaroNative& native, const LooseValue* status);
// `localBlockerStatus`: the status built here from `session` (phase, helperInstalled, the block
// flags, activeSession, message), decorated.
LooseValue localBlockerStatus(QuillaroNative& native, const LooseValue& session,
                              std::string_view message);

}  // namespace quillaro::app
