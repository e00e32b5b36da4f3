#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillaro/support/ToolRunner.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::app::test {

// Every temporary folder of these tests lies in a folder of the user's own (in the home folder,
// outside the checkout, whose install script the search would find) rather than /tmp: an
// install script is trusted only when no folder above it is writable by others, and /tmp is.
inline const bool kTemporaryFoldersInAFolderOfOurOwn = [] {
    const char* home = ::getenv("HOME");
    if (home == nullptr || *home != '/') return false;
    const std::filesystem::path folder = std::filesystem::path(home) / ".cache" / "quillaro-tests";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return false;
    ::chmod(folder.c_str(), 0700);
    return ::setenv("TMPDIR", folder.c_str(), 1) == 0;
}();

// Writes an executable shell script at `path` (parent folders created), mode 0755.
inline void writeScript(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);  // a new file: the old one may be a running executable
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n" << body << "\n";
    }
    ::chmod(path.c_str(), 0755);
}

// A helper stand-in whose `version` prints the given versions.
inline void writeVersionedHelper(const std::filesystem::path& path, const std::string& version,
                                 const std::string& protocol = "3") {
    writeScript(path, "[ \"$1\" = version ] || exit 2\nprintf '{\"helperVersion\": \"" + version +
                          "\", \"protocolVersion\": \"" + protocol + "\"}\\n'");
}

inline mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The words /bin/sh makes of `shellText` (run as "set -- <text>"), NUL-separated back to us.
inline std::vector<std::string> shellWords(const std::string& shellText) {
    auto result = support::runTool(
        "/bin/sh", {"-c", "set -- " + shellText + "; for w; do printf '%s\\0' \"$w\"; done"});
    std::vector<std::string> words;
    std::string current;
    for (char c : result.output) {
        if (c == '\0') {
            words.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return words;
}

}  // namespace quillaro::app::test
