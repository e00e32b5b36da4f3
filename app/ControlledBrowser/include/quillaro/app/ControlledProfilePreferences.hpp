#pragma once

#include <filesystem>

namespace quillaro::app {

// Chrome's "Preload pages" setting of the controlled profile. With it on, a page may have Chrome
// fetch other pages ahead of a navigation (speculation rules: prefetch and prerender) through a
// loader that DevTools request interception never sees, and a later navigation to such a page
// shows the fetched document without any paused request. The controlled profile therefore keeps
// it off.

// The value of "net.network_prediction_options" that turns every kind of preloading off.
inline constexpr int kNetworkPredictionNever = 2;

// Sets "net.network_prediction_options" to `kNetworkPredictionNever` in the profile's
// "Default/Preferences", keeping every other setting, and creates the file (and "Default") when
// the profile has none. Call it while no Chrome runs on the profile (Chrome rewrites the file
// from memory). Returns true when the setting is in place afterwards; false, with nothing
// changed, when the file is not a JSON object (Chrome would discard it anyway), is not a regular
// file, or cannot be read or written. Never throws. Runs on any thread.
bool turnOffSpeculativeLoading(const std::filesystem::path& profileFolder);

// Chrome's "On startup" setting of the controlled profile. "Continue where you left off" (or
// "Open a specific page") has Chrome load those pages as it starts, before the controller is
// attached to it; the controller reopens the last session's tabs itself once it is, so the
// profile keeps the new-tab-page choice.

// The value of "session.restore_on_startup" that opens only the new tab page.
inline constexpr int kRestoreOnStartupNewTabPage = 5;

// Sets "session.restore_on_startup" to `kRestoreOnStartupNewTabPage`, as
// `turnOffSpeculativeLoading` sets its own preference (same file, conditions and result).
bool turnOffStartupRestore(const std::filesystem::path& profileFolder);

}  // namespace quillaro::app
