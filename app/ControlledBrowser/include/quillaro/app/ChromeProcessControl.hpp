#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillaro/app/DevToolsPipeFactory.hpp"
#include "quillaro/platform/ChromeLocation.hpp"
#include "quillaro/platform/ProcessHandles.hpp"
#include "quillaro/platform/ProcessLauncher.hpp"
#include "quillaro/platform/ProcessTable.hpp"
#include "quillaro/platform/Workspace.hpp"

namespace quillaro::app {

// How the controlled Chrome is started on this system.
struct ChromeLaunchSettings {
    // The executable launched (also what `isChromeInstalled` tests).
    std::filesystem::path executablePath;
    // "--headless=new" after the controller's own arguments (no window system).
    bool headless = false;
    // "--no-sandbox" after them (Chrome refuses to run as root with its sandbox).
    bool noSandbox = false;
    // Further arguments after those (tests: host mapping, no GPU, ...).
    std::vector<std::string> additionalArguments;
    // Tests only, never the program: also open DevTools on this loopback port (0: Chrome chooses
    // and names it in "DevToolsActivePort"), for an observer connection of the test's own.
    std::optional<std::uint16_t> testObserverPort;

    // The environment variable that sets `testObserverPort` (decimal, 0 to 65535).
    static constexpr const char* kTestObserverPortVariable = "QUILLARO_TEST_DEVTOOLS_PORT";

    // For this process: the executable given, headless when neither DISPLAY nor WAYLAND_DISPLAY
    // is set (non-empty) in `environment`, no sandbox when the effective user is root, and the
    // test observer port when `kTestObserverPortVariable` names one.
    static ChromeLaunchSettings forThisSystem(
        std::filesystem::path executablePath,
        const std::map<std::string, std::string>& environment);

    // The platform arguments that follow the controller's own, in order.
    std::vector<std::string> platformArguments() const;
};

// The waits of the process control (the defaults are the product's; tests shorten them).
struct ChromeProcessTimings {
    std::chrono::milliseconds activationLimit{2000};
    std::chrono::milliseconds activationInterval{50};
    std::chrono::milliseconds quitLimit{3000};
    std::chrono::milliseconds quitInterval{100};
    // Chrome's first answer over its DevTools pipe.
    std::chrono::milliseconds devToolsLimit{20000};
    // How long a process killed at the end of a quit may take to end (its end is the kernel's
    // work then; one that takes longer fails the quit).
    std::chrono::milliseconds killLimit{5000};
};

// Everything the controller needs to start, find and quit Chrome. The wiring builds the real
// one; tests pass doubles and a temporary profile.
struct ControlledChromeEnvironment {
    std::shared_ptr<platform::ProcessLauncher> processLauncher;
    // The DevTools pipes of the Chrome the controller launches.
    std::shared_ptr<DevToolsPipeFactory> devToolsPipes;
    std::shared_ptr<platform::Workspace> workspace;
    ChromeLaunchSettings launchSettings;
    // `defaultControlledChromeProfilePath`: the profile of a session that names none.
    std::string defaultProfilePath;
    // Where the process table is read ("/proc"; tests may build a tree of their own).
    std::filesystem::path processRoot = "/proc";
    // Watches the processes a quit ends; none: pidfds, checked under `processRoot`.
    std::shared_ptr<platform::ProcessHandles> processHandles;
    ChromeProcessTimings timings;
};

// ---- Stateless pieces ----

// The DevTools WebSocket URL from the text of a "DevToolsActivePort" file, or none when it is not
// usable: the first line (trimmed) must be a port of 1 to 65535 in decimal digits, the second
// (trimmed) an endpoint path that begins with "/devtools/browser/", has more after it and holds
// no white space or control character. The file lies in a folder other programs of the user can
// write, so nothing else may shape the URL (it must never name another host).
std::optional<std::string> devToolsWebSocketURLFromActivePortText(std::string_view text);

// True unless "Default/Last Session" or "Default/Last Tabs" in the profile, or an entry of
// "Default/Sessions" (or of "Default/Sessions_Encrypted", where current Chromium keeps them)
// whose name begins with "Session_" or "Tabs_", exists and is not a folder.
bool isFreshChromeProfile(const std::filesystem::path& profileFolder);

// The sign-in window's arguments: "--user-data-dir=<profile>", "--remote-debugging-pipe",
// "--no-first-run", "--no-default-browser-check", "--new-window", the welcome page, then the
// platform arguments. (The pipe only ties the window's life to the program; nothing is enforced.)
std::vector<std::string> signInWindowArguments(const std::string& profileFolder,
                                               const ChromeLaunchSettings& settings);

// Switches of the session browser that keep it from showing a page without a document request
// that interception judges: no back/forward cache (a page kept there would come back, running,
// on a history step).
inline constexpr const char* kSessionBrowserEnforcementSwitches[] = {
    "--disable-back-forward-cache"};

// The session browser's arguments: "--user-data-dir=<profile>", "--remote-debugging-pipe",
// "--no-first-run", "--no-default-browser-check", the marker when non-empty, "--new-window" and
// the welcome page, then `kSessionBrowserEnforcementSwitches`, then the platform arguments.
// DevTools is reachable only through the pipe: no port, no "DevToolsActivePort". Chrome never
// restores the last session itself (its tabs would load before the controller is attached); the
// controller reopens them once it is.
std::vector<std::string> sessionBrowserArguments(const std::string& profileFolder,
                                                 const std::string& marker,
                                                 const ChromeLaunchSettings& settings);

// ---- Finding and quitting Chrome on a profile ----

// Finds, activates and quits the Chrome that runs on a profile folder. Only a process that is
// Chrome (it runs Chrome's executable and is no helper process, or, for the ancestry test, the
// Chrome application whose own or an ancestor's arguments match) and that carries
// "--user-data-dir=<profile>" as one whole argument is ever found or signalled; arguments are
// read one by one from the process table, so an editor with a file of the profile open, or a
// Chrome on a longer sibling folder, is never hit. This application's own pid is never found.
//
// The processes of the Chrome on a profile, which a quit ends, are those that run the browser's
// program (Chrome's executable, or the file a browser found on the profile runs) and either carry
// "--user-data-dir=<profile>" (as one whole argument, or, in the one string a helper process
// rewrites its command line into, as one of its switches) or descend from such a process, or
// from the browser found, through processes of that program: helper processes ("--type=...")
// and forks that have yet to run a program of their own. A process that names another profile
// is never one of them, nor is anything below it: a Chrome started for the person on another
// profile, even from this Chrome, is left alone. A helper process whose browser has ended (it has
// another parent now) is still found by its profile.
//
// Blocking (it polls and sleeps); the controller calls it on its queue only. Not thread-safe.
class ChromeProcessControl {
  public:
    explicit ChromeProcessControl(const ControlledChromeEnvironment& environment);

    // The pid of a Chrome running on the profile, or 0. Order of attempts: a Chrome process with
    // the whole argument, in pid order; then the workspace's Chrome applications in their order
    // whose process tree holds it.
    pid_t chromePIDForProfile(const std::string& profileFolder);
    // The same process with its start time, so it can be signalled safely.
    std::optional<platform::ProcessInfo> chromeProcessForProfile(const std::string& profileFolder);
    // True when the process or one of its ancestors holds `argument` as a whole argument. For a
    // profile argument ("--user-data-dir=...") the nearest process of the chain that names a
    // profile decides, and the walk ends with false at an ancestor that is a Chrome browser: a
    // Chrome on another profile, or one that a Chrome started, is not on the profile of a Chrome
    // above it. A cycle in the parent chain ends the walk with false.
    bool processTreeHoldsArgument(pid_t pid, const std::string& argument);
    // Waits up to the activation limit for the application to appear in the workspace and
    // activates it; gives up silently.
    void activateApplicationWithPID(pid_t pid);
    // Quits the Chrome on the profile, and is over only once every process of it has ended (see
    // above), as its process handle tells. Each process is watched through a handle taken as it
    // is found, and the processes are looked for again at every step, so a helper process started
    // meanwhile is ended and waited for too. Steps: normal quit of the workspace's Chrome
    // applications whose tree is on the profile and SIGTERM to the browser process found; up to
    // the quit limit for every process to end; then force-quit of those applications and SIGKILL
    // of every process that still runs (and of any found later), and up to the kill limit for
    // them to end. None when every process has ended (at once when none runs: also the helper
    // processes of a Chrome killed from outside are ended this way); otherwise a text for the
    // user naming a process that has not ended. An empty profile: none, nothing done.
    [[nodiscard]] std::optional<std::string> quitChromeUsingProfile(
        const std::string& profileFolder);
    // The pid of a session browser: a Chrome process holding every needle of
    // `controlledChromeCommandLineNeedles` as a whole argument ("--user-data-dir=<profile>",
    // "--remote-debugging-pipe" and the marker); 0 when none or the marker is empty.
    pid_t adoptableChromePID(const std::string& profileFolder, const std::string& marker);

    // True when `process` is a Chrome browser process (the workspace's Chrome rule).
    bool isChromeBrowserProcess(const platform::ProcessInfo& process) const;

  private:
    // A process for good: its pid and start time.
    using ProcessKey = std::pair<pid_t, std::uint64_t>;

    // The processes of the Chrome on the profile whose argument is `profileArgument`, in the
    // process table now: those of `known` (and those they still run), and those the rule above
    // finds with `programs` (the files of the browsers found) counting as Chrome's program.
    std::vector<platform::ProcessInfo> processesOfChrome(
        const std::string& profileArgument, const std::vector<ProcessKey>& known,
        const std::vector<std::filesystem::path>& programs) const;

    std::shared_ptr<platform::Workspace> workspace_;
    platform::ChromeApplicationRecognizer recognizer_;
    std::filesystem::path processRoot_;
    std::shared_ptr<platform::ProcessHandles> processHandles_;
    ChromeProcessTimings timings_;
};

}  // namespace quillaro::app
