#pragma once

// Every file location of the helper, with environment overrides and the dry-run switch.
// An immutable value, copied freely; safe to read from any thread.

#include <filesystem>
#include <map>
#include <string>

namespace quillaro::helper {

class HelperPaths {
  public:
    using Environment = std::map<std::string, std::string>;

    // The eight settings, as they are (no path is made absolute here).
    HelperPaths(std::filesystem::path hostsPath, std::filesystem::path pfConfPath,
                std::filesystem::path pfAnchorPath, std::filesystem::path pfTokenPath,
                std::filesystem::path resolverDirectory, std::filesystem::path stateDirectory,
                std::filesystem::path commandDirectory, bool dryRun);

    // Reads QUILLARO_HOSTS_PATH, QUILLARO_PF_CONF_PATH, QUILLARO_PF_ANCHOR_PATH,
    // QUILLARO_PF_TOKEN_PATH, QUILLARO_RESOLVER_DIR, QUILLARO_STATE_DIR, QUILLARO_COMMAND_DIR
    // (each taken verbatim when present, a relative value resolved against the current folder,
    // an empty value kept empty) and QUILLARO_DRY_RUN (on only when exactly "1"). Absent
    // variables give the built-in defaults. Never fails.
    static HelperPaths fromEnvironment(const Environment& environment);

    // The process environment as a map (for the program entry).
    static Environment processEnvironment();

    const std::filesystem::path& hostsPath() const { return hostsPath_; }
    const std::filesystem::path& pfConfPath() const { return pfConfPath_; }
    const std::filesystem::path& pfAnchorPath() const { return pfAnchorPath_; }
    const std::filesystem::path& pfTokenPath() const { return pfTokenPath_; }
    const std::filesystem::path& resolverDirectory() const { return resolverDirectory_; }
    const std::filesystem::path& stateDirectory() const { return stateDirectory_; }
    const std::filesystem::path& commandDirectory() const { return commandDirectory_; }
    bool dryRun() const { return dryRun_; }

    // Derived locations, computed on every call.
    std::filesystem::path statePath() const;             // state folder + "active-session.json"
    std::filesystem::path hostsBackupPath() const;       // state folder + "hosts.backup"
    std::filesystem::path resolverManifestPath() const;  // state folder + "resolver-manifest.json"
    std::filesystem::path resolverBackupDirectory() const;  // state folder + "resolver-backups"
    // command folder + id + ".request.json" / ".response.json"; the id is not validated.
    std::filesystem::path commandRequestPath(const std::string& id) const;
    std::filesystem::path commandResponsePath(const std::string& id) const;
    // The shared folder: the command folder's parent (a trailing "/" does not change it).
    std::filesystem::path sharedDirectory() const;
    std::filesystem::path commandProtocolPath() const;  // shared + "helper-protocol-v1"
    std::filesystem::path blockedApplicationEventsPath()
        const;  // shared + "blocked-app-events.json"

    friend bool operator==(const HelperPaths&, const HelperPaths&) = default;

  private:
    std::filesystem::path hostsPath_;
    std::filesystem::path pfConfPath_;
    std::filesystem::path pfAnchorPath_;
    std::filesystem::path pfTokenPath_;
    std::filesystem::path resolverDirectory_;
    std::filesystem::path stateDirectory_;
    std::filesystem::path commandDirectory_;
    bool dryRun_ = false;
};

}  // namespace quillaro::helper
