/*
 * Builds the helper's file locations from an environment map and derives the fixed file names
 * beneath the state, command and shared folders. fromEnvironment resolves each variable through
 * location, which falls back to a built-in absolute default when the name is absent and anchors a
 * relative value at the process's current folder. processEnvironment turns the process's environ
 * array into that map. The derived paths are joined from the stored folders on each call. The
 * shared folder is the parent of the command folder once trailing slashes are removed.
 */
#include "QuillaroBlockerCore/HelperPaths.hpp"

#include <unistd.h>

#include <utility>

// The process's environment array; processEnvironment walks it entry by entry.
extern char** environ;

namespace quillaro::helper {

namespace {

// A present value verbatim: an empty value stays empty; a relative one is taken against the
// current folder of the process (when that cannot be read, it stays relative).
std::filesystem::path location(const HelperPaths::Environment& environment, const char* variable,
                               const char* fallback) {
    const auto found = environment.find(variable);
    // An absent variable gives the built-in default as is; every default passed in here is already
    // absolute.
    if (found == environment.end()) return fallback;
    std::filesystem::path value = found->second;
    if (value.empty() || value.is_absolute()) return value;
    std::error_code error;
    std::filesystem::path current = std::filesystem::current_path(error);
    // The error_code overload of current_path is used so that a failure never throws, which keeps
    // fromEnvironment from failing.
    if (error) return value;
    return current / value;
}

// The location without trailing separators ("/a/b/" names the same folder as "/a/b").
std::filesystem::path withoutTrailingSeparators(std::filesystem::path path) {
    // Trailing slashes are trimmed on the text because std::filesystem treats "/a/b/" as having an
    // empty last element, so its parent_path is "/a/b" itself. After trimming, "/a/b/" becomes
    // "/a/b", whose parent is "/a". A lone "/" is kept by the size check.
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

HelperPaths::HelperPaths(std::filesystem::path hostsPath, std::filesystem::path pfConfPath,
                         std::filesystem::path pfAnchorPath, std::filesystem::path pfTokenPath,
                         std::filesystem::path resolverDirectory,
                         std::filesystem::path stateDirectory,
                         std::filesystem::path commandDirectory, bool dryRun)
    : hostsPath_(std::move(hostsPath)),
      pfConfPath_(std::move(pfConfPath)),
      pfAnchorPath_(std::move(pfAnchorPath)),
      pfTokenPath_(std::move(pfTokenPath)),
      resolverDirectory_(std::move(resolverDirectory)),
      stateDirectory_(std::move(stateDirectory)),
      commandDirectory_(std::move(commandDirectory)),
      dryRun_(dryRun) {}

HelperPaths HelperPaths::fromEnvironment(const Environment& environment) {
    // Dry run is on only when the variable is present and its value is exactly "1"; "true", "01"
    // or "" leave it off.
    const auto dryRun = environment.find("QUILLARO_DRY_RUN");
    return HelperPaths(
        location(environment, "QUILLARO_HOSTS_PATH", "/etc/hosts"),
        location(environment, "QUILLARO_PF_CONF_PATH", "/etc/pf.conf"),
        location(environment, "QUILLARO_PF_ANCHOR_PATH", "/etc/pf.anchors/at.vorn.quillaro"),
        location(environment, "QUILLARO_PF_TOKEN_PATH", "/etc/QuillaroPFToken"),
        location(environment, "QUILLARO_RESOLVER_DIR", "/etc/resolver"),
        location(environment, "QUILLARO_STATE_DIR", "/Library/Application Support/Quillaro"),
        location(environment, "QUILLARO_COMMAND_DIR", "/Users/Shared/Quillaro/Commands"),
        dryRun != environment.end() && dryRun->second == "1");
}

HelperPaths::Environment HelperPaths::processEnvironment() {
    Environment environment;
    // Stops at the null entry that ends the array; the check on environ itself covers a process
    // with no array at all.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto separator = text.find('=');
        // An entry without '=' is skipped. The value is everything after the first '=', so "A=b=c"
        // maps A to "b=c".
        if (separator == std::string_view::npos) continue;
        // The first definition of a name wins, as getenv() sees it.
        environment.emplace(std::string(text.substr(0, separator)),
                            std::string(text.substr(separator + 1)));
    }
    return environment;
}

std::filesystem::path HelperPaths::statePath() const {
    return stateDirectory_ / "active-session.json";
}

std::filesystem::path HelperPaths::hostsBackupPath() const {
    return stateDirectory_ / "hosts.backup";
}

std::filesystem::path HelperPaths::resolverManifestPath() const {
    return stateDirectory_ / "resolver-manifest.json";
}

std::filesystem::path HelperPaths::resolverBackupDirectory() const {
    return stateDirectory_ / "resolver-backups";
}

std::filesystem::path HelperPaths::commandRequestPath(const std::string& id) const {
    return commandDirectory_ / (id + ".request.json");
}

std::filesystem::path HelperPaths::commandResponsePath(const std::string& id) const {
    return commandDirectory_ / (id + ".response.json");
}

std::filesystem::path HelperPaths::sharedDirectory() const {
    // Example: the command folder "/Users/Shared/Quillaro/Commands/" gives the shared folder
    // "/Users/Shared/Quillaro".
    return withoutTrailingSeparators(commandDirectory_).parent_path();
}

std::filesystem::path HelperPaths::commandProtocolPath() const {
    // With that shared folder, the protocol file is "/Users/Shared/Quillaro/helper-protocol-v1", a
    // sibling of the command folder rather than a file inside it.
    return sharedDirectory() / "helper-protocol-v1";
}

std::filesystem::path HelperPaths::blockedApplicationEventsPath() const {
    return sharedDirectory() / "blocked-app-events.json";
}

}  // namespace quillaro::helper
