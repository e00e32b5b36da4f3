/*
 * Reads the per-user privacy database through SQLite to decide whether this application holds the
 * app-bundle management permission. The client list is the bundle identifier, bundle path and
 * executable path, each followed by its resolved form when that differs. `tccAppManagementState`
 * queries one of two columns for rows matching any client, newest first, and maps the text values
 * to allowed, denied or unknown. `appManagementPermissionState` checks that the database file
 * exists, tries the `auth_value` column, and falls back to the `allowed` column while the answer
 * is still unknown.
 */
#include "quillaro/app/AppManagementPermission.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <system_error>

namespace quillaro::app {
namespace {

// Used in place of an empty bundle identifier, so the client list is never left without an
// identifier.
constexpr const char* kDefaultBundleIdentifier = "at.vorn.quillaro";

// Deleters for `unique_ptr`, so every early return closes the connection and finalizes the
// statement.
struct DatabaseCloser {
    void operator()(sqlite3* database) const { sqlite3_close_v2(database); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// The only two column names a query may name.
const char* columnName(PrivacyStateColumn column) {
    // The query text takes its column name only from this enum switch, never from input.
    return column == PrivacyStateColumn::authValue ? "auth_value" : "allowed";
}
const char* allowedValue(PrivacyStateColumn column) {
    // The text a row must hold to count as allowed: "2" in `auth_value`, "1" in `allowed`.
    return column == PrivacyStateColumn::authValue ? "2" : "1";
}

bool isLineBreak(char c) { return c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isSpaceOrLineBreak(char c) { return c == ' ' || c == '\t' || isLineBreak(c); }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpaceOrLineBreak(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpaceOrLineBreak(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

// The database path is fixed relative to `home`.
std::filesystem::path privacyDatabasePath(const std::filesystem::path& home) {
    return home / "Library/Application Support/com.apple.TCC/TCC.db";
}

// Adds `value`, and for absolute paths also its `weakly_canonical` form. Empty strings and
// duplicates are skipped. Relative values, such as a bundle identifier, are added as they are.
void addPathAndResolvedPath(std::vector<std::string>& identifiers, const std::string& value) {
    auto add = [&identifiers](const std::string& item) {
        if (item.empty()) return;
        if (std::find(identifiers.begin(), identifiers.end(), item) != identifiers.end()) return;
        identifiers.push_back(item);
    };
    if (value.empty()) return;
    add(value);
    std::filesystem::path path(value);
    if (!path.is_absolute()) return;
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(path, error);
    if (!error) add(resolved.string());
}

// The order is identifier, bundle path, executable path, each followed by its resolved form when
// that differs and resolving succeeds.
std::vector<std::string> appManagementClientIdentifiers(const std::string& bundleIdentifier,
                                                        const std::string& bundlePath,
                                                        const std::string& executablePath) {
    std::vector<std::string> identifiers;
    addPathAndResolvedPath(identifiers,
                           bundleIdentifier.empty() ? kDefaultBundleIdentifier : bundleIdentifier);
    addPathAndResolvedPath(identifiers, bundlePath);
    addPathAndResolvedPath(identifiers, executablePath);
    return identifiers;
}

// Returns unknown when there are no clients or when open, prepare, bind or step fails.
std::string tccAppManagementState(const std::filesystem::path& database, PrivacyStateColumn column,
                                  const std::vector<std::string>& clients) {
    if (clients.empty()) return kAppManagementUnknown;

    sqlite3* opened = nullptr;
    const int openResult =
        sqlite3_open_v2(database.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
    // The handle is owned before the result is checked, because SQLite may hand back a handle that
    // still needs closing even when the open fails.
    std::unique_ptr<sqlite3, DatabaseCloser> connection(opened);
    if (openResult != SQLITE_OK) return kAppManagementUnknown;

    // The column is one of two fixed names; every client is a bound parameter.
    std::string query = "select ";
    query += columnName(column);
    query += " from access where service='kTCCServiceSystemPolicyAppBundles' and client in (";
    // One placeholder per client; three clients give "?,?,?".
    for (std::size_t index = 0; index < clients.size(); ++index) {
        query += index == 0 ? "?" : ",?";
    }
    query += ") order by last_modified desc;";

    sqlite3_stmt* prepared = nullptr;
    const int prepareResult =
        sqlite3_prepare_v2(connection.get(), query.c_str(), -1, &prepared, nullptr);
    std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(prepared);
    if (prepareResult != SQLITE_OK || !statement) return kAppManagementUnknown;
    for (std::size_t index = 0; index < clients.size(); ++index) {
        // Parameters are numbered from 1. `SQLITE_TRANSIENT` makes SQLite copy each string.
        if (sqlite3_bind_text(statement.get(), static_cast<int>(index + 1), clients[index].data(),
                              static_cast<int>(clients[index].size()),
                              SQLITE_TRANSIENT) != SQLITE_OK) {
            return kAppManagementUnknown;
        }
    }

    // The values as text, one per line, newest first. A value that fails to read part-way makes
    // the whole answer unknown.
    std::string values;
    for (;;) {
        const int step = sqlite3_step(statement.get());
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) return kAppManagementUnknown;
        const auto* text = sqlite3_column_text(statement.get(), 0);
        const int length = sqlite3_column_bytes(statement.get(), 0);
        // A NULL value still adds a line, which is empty after trimming and matches nothing.
        if (text != nullptr) values.append(reinterpret_cast<const char*>(text), length);
        values.push_back('\n');
    }

    // Every line, trimmed: the first allowed value wins; a "0" marks the answer as denied.
    const std::string_view allowed = allowedValue(column);
    bool denied = false;
    std::string_view rest = values;
    while (!rest.empty()) {
        std::size_t end = 0;
        while (end < rest.size() && !isLineBreak(rest[end])) ++end;
        const std::string_view line = trimmed(rest.substr(0, end));
        // `min` keeps the prefix removal inside the view when the last line has no trailing break.
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line == allowed) return kAppManagementAllowed;
        if (line == "0") denied = true;
    }
    return denied ? kAppManagementDenied : kAppManagementUnknown;
}

// A missing database, or an error while checking for it, gives unknown without opening SQLite.
std::string appManagementPermissionState(const std::filesystem::path& database,
                                         const std::vector<std::string>& clients) {
    std::error_code error;
    if (!std::filesystem::exists(database, error)) return kAppManagementUnknown;
    std::string state = tccAppManagementState(database, PrivacyStateColumn::authValue, clients);
    if (state == kAppManagementUnknown) {
        state = tccAppManagementState(database, PrivacyStateColumn::allowed, clients);
    }
    return state;
}

}  // namespace quillaro::app
