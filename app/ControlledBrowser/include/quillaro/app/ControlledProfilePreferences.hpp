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

}  // namespace quillaro::app
