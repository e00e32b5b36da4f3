#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillaro::app {

// The App Management permission as the user's privacy database records it: "allowed", "denied"
// or "unknown".
inline constexpr const char* kAppManagementAllowed = "allowed";
inline constexpr const char* kAppManagementDenied = "denied";
inline constexpr const char* kAppManagementUnknown = "unknown";

// The privacy database's state columns: `auth_value` (allowed is 2) and, in older databases that
// lack it, `allowed` (allowed is 1). Denied is 0 in both.
enum class PrivacyStateColumn { authValue, allowed };

// The user's privacy database below `home`.
std::filesystem::path privacyDatabasePath(const std::filesystem::path& home);

// Adds `value` to the ordered list `identifiers` unless it is empty or already there, then the
// same for its symbolic-link-resolved form (an absolute path resolved as far as it exists; any
// other value stays as it is).
void addPathAndResolvedPath(std::vector<std::string>& identifiers, const std::string& value);

// The identifiers the privacy database may record the application under, in order: the bundle
// identifier ("at.vorn.quillaro" when empty), the bundle's path and the executable's path, each
// followed by its resolved form, without repeats.
std::vector<std::string> appManagementClientIdentifiers(const std::string& bundleIdentifier,
                                                        const std::string& bundlePath,
                                                        const std::string& executablePath);

// The App Management state that `column` of `database` gives for `clients`. The database is
// opened read-only and queried with the clients as bound parameters. The rows of the App
// Management service for the clients, newest first: the first allowed value gives "allowed",
// otherwise a 0 gives "denied"; no clients, no rows, other values, and a database that cannot be
// opened or read (no file, not a database, no such column) give "unknown". Blocking; any thread.
std::string tccAppManagementState(const std::filesystem::path& database, PrivacyStateColumn column,
                                  const std::vector<std::string>& clients);

// The permission: "unknown" when the database file does not exist; otherwise the `auth_value`
// state, and when that is "unknown", the `allowed` state.
std::string appManagementPermissionState(const std::filesystem::path& database,
                                         const std::vector<std::string>& clients);

}  // namespace quillaro::app
