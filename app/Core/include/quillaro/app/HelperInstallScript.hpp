#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillaro::app {

// The development install script, found by walking up from a start folder: the relative path
// "scripts/install-helper.sh".
inline constexpr const char* kHelperInstallScriptRelativePath = "scripts/install-helper.sh";

// An install script as it was found trusted: its path and the bytes read from the one opening
// that was checked. The script is run from these bytes, never looked up by its path again, so
// nothing swapped in at the path afterwards is what runs as root.
struct TrustedInstallScript {
    std::string path;
    std::string content;
};

// The script at `path` when it may be run as root: the file is opened once without following a
// link standing there, and from that opening it is a regular file of at most 1 MiB that its
// owner may execute, owned by root or by this process's effective user and writable by neither
// its group nor others; and every folder from "/" down to it (links resolved) is owned by root or
// by that user and writable by neither group nor others (the check the secure shell daemon
// applies to its key files), so that nobody else can replace the script or a folder above it.
// Safe on every thread.
std::optional<TrustedInstallScript> openTrustedInstallScript(const std::filesystem::path& path);

// True when openTrustedInstallScript finds the script at `path` trusted.
bool isTrustedInstallScript(const std::filesystem::path& path);

// The search below with the trusted script it found, or none.
std::optional<TrustedInstallScript> findTrustedInstallScript(
    const std::vector<std::filesystem::path>& startFolders);

// The shell words that run `script` from its checked bytes with bash: "/bin/bash -c" with the
// bytes, then the script's path as the name it runs under (for "$0" and the folder it lives in),
// each shell-quoted.
std::string installScriptInvocation(const TrustedInstallScript& script);

// `findInstallScriptPath`: from each start folder in turn (an empty folder or "/" gives no try),
// at most 12 tries while the folder text is at least 2 characters long: the folder +
// "scripts/install-helper.sh" is returned when it is a trusted script (above), else the parent
// folder is tried. A relative start folder gives no try either: nothing is taken relative to
// the working folder. "" when no start folder yields one. Reads the file system only.
std::string findInstallScriptPath(const std::vector<std::filesystem::path>& startFolders);

}  // namespace quillaro::app
