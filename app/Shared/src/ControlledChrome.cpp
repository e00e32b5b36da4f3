/*
 * Derives the controlled-Chrome profile folders from a given base, checks that a Chrome executable
 * can be run, and lists the command-line fragments that mark a controlled-Chrome process.
 */
#include "quillaro/app/ControlledChrome.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace quillaro::app {

std::filesystem::path controlledChromeProfileBase(const std::filesystem::path& home) {
    return home / kControlledChromeProfileBaseInHome;
}

std::string defaultControlledChromeProfilePath(const std::filesystem::path& profileBase) {
    return (profileBase / kControlledChromeProfileComponent).string();
}

bool isChromeInstalled(const std::filesystem::path& chromeExecutable) {
    struct stat info {};
    // An empty path is refused before stat, and a missing file fails stat.
    if (chromeExecutable.empty() || ::stat(chromeExecutable.c_str(), &info) != 0) return false;
    // stat follows symbolic links, so a link to a folder is refused too.
    if (S_ISDIR(info.st_mode)) return false;
    return ::access(chromeExecutable.c_str(), X_OK) == 0;
}

std::vector<std::string> controlledChromeCommandLineNeedles(std::string_view profileFolder,
                                                            std::string_view marker) {
    // An empty list makes stringContainsAll false, so no command line can match.
    if (profileFolder.empty() || marker.empty()) return {};
    return {"--user-data-dir=" + std::string(profileFolder), "--remote-debugging-pipe",
            std::string(marker)};
}

}  // namespace quillaro::app
