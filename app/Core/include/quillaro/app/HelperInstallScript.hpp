#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillaro::app {

// The development install script, found by walking up from a start folder: the relative path
// "scripts/install-helper.sh".
inline constexpr const char* kHelperInstallScriptRelativePath = "scripts/install-helper.sh";

// True when the file at `path` may be run as root: it is a regular file (a symbolic link is not
// followed and does not count), this process may execute it, neither its group nor others may
// write it, and it is owned by root or by this process's effective user. Safe on every thread.
bool isTrustedInstallScript(const std::filesystem::path& path);

// `findInstallScriptPath`: from each start folder in turn (an empty folder or "/" gives no try),
// at most 12 tries while the folder text is at least 2 characters long: the folder +
// "scripts/install-helper.sh" is returned when it is a trusted script (above), else the parent
// folder is tried. "" when no start folder yields one. Reads the file system only.
std::string findInstallScriptPath(const std::vector<std::filesystem::path>& startFolders);

}  // namespace quillaro::app
