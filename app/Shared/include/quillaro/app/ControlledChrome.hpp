#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillaro::app {

// Controlled-Chrome constants shared by the application core and the controlled browser. The
// locations themselves come from the application's paths value (`platform::AppPaths`), whose
// defaults are the literals below; these functions take them as arguments. Stateless.

// Default location of Google Chrome's executable.
inline constexpr std::string_view kChromeExecutablePath =
    "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
// The controlled-Chrome profile base below the user's home folder ("~/" + this).
inline constexpr std::string_view kControlledChromeProfileBaseInHome =
    "Library/Application Support/Quillaro/ControlledChrome";
// The last path component of the default controlled-Chrome profile folder.
inline constexpr std::string_view kControlledChromeProfileComponent = "Profile";
// Prefix of a session's process marker; a lower-case UUID follows it.
inline constexpr std::string_view kControlledSessionMarkerPrefix = "--quillaro-controlled-session=";

// `home` + "Library/Application Support/Quillaro/ControlledChrome".
std::filesystem::path controlledChromeProfileBase(const std::filesystem::path& home);

// The profile base + "Profile", built anew on each call.
std::string defaultControlledChromeProfilePath(const std::filesystem::path& profileBase);

// True when the Chrome executable exists, is not a folder and the user may execute it.
bool isChromeInstalled(const std::filesystem::path& chromeExecutable);

// ["--user-data-dir=" + folder, "--remote-debugging-pipe", marker] when both arguments are
// non-empty, else an empty list (so an unmarked session exempts no process).
std::vector<std::string> controlledChromeCommandLineNeedles(std::string_view profileFolder,
                                                            std::string_view marker);

}  // namespace quillaro::app
