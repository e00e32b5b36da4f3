#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillaro/platform/LinuxWorkspace.hpp"

namespace quillaro::platform {

// The environment variable that names the Chrome executable to use (tests and demonstrations
// point it at a Chromium of their choice).
inline constexpr const char* kChromeExecutableEnvironmentVariable = "QUILLARO_CHROME_EXECUTABLE";

// The Chrome executable on this system: the value of QUILLARO_CHROME_EXECUTABLE when it is set
// and non-empty; else the first of "google-chrome-stable", "google-chrome" and "chromium" found
// as an executable file in "/usr/local/bin", "/usr/bin", "/bin", "/opt/google/chrome" or
// "/snap/bin"; else "/usr/bin/google-chrome-stable" (which then counts as not installed).
std::filesystem::path locateChromeExecutable(const std::map<std::string, std::string>& environment);

// The files a process runs when it was started through `executable`: the target of its links,
// and, when that is a shell script (a wrapper such as Debian's "/usr/bin/chromium"), the program
// the script executes ("exec" lines, with the script's plain NAME=value assignments expanded; a
// program with the script's own file name is preferred). Empty when `executable` does not exist.
std::vector<std::filesystem::path> resolveExecutableFiles(const std::filesystem::path& executable);

// True when `arguments` are those of one of Chrome's helper processes (zygote, renderer, utility,
// ...): an argument after argument zero starts with "--type=", or, as Chrome rewrites its
// helpers' command lines into one string, the only argument holds a word after its first that
// starts with "--type=".
bool isChromeHelperCommandLine(const std::vector<std::string>& arguments);

// The Chrome rule of the workspace: a process is "com.google.Chrome" ("Google Chrome") when it
// runs one of the files behind the configured executable (`resolveExecutableFiles`, resolved once
// at construction; the same file whatever path reaches it) and is no helper process
// (`isChromeHelperCommandLine`): the browser process only.
class ChromeApplicationRecognizer final : public ApplicationRecognizer {
  public:
    static constexpr const char* kBundleIdentifier = "com.google.Chrome";
    static constexpr const char* kLocalizedName = "Google Chrome";

    explicit ChromeApplicationRecognizer(const std::filesystem::path& chromeExecutable);
    std::optional<RunningApplication> recognize(const ProcessInfo& process) const override;
    // True when `process` runs Chrome's executable at all (browser or helper).
    bool runsChromeExecutable(const ProcessInfo& process) const;

  private:
    std::vector<std::filesystem::path> executables_;
    std::vector<FileIdentity> identities_;
};

}  // namespace quillaro::platform
