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
#include <vector>

#include "quillaro/app/DevToolsPipeFactory.hpp"
#include "quillaro/platform/ChromeLocation.hpp"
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
    // True when the process or one of its ancestors holds `argument` as a whole argument (a
    // cycle in the parent chain ends the walk with false).
    bool processTreeHoldsArgument(pid_t pid, const std::string& argument);
    // Waits up to the activation limit for the application to appear in the workspace and
    // activates it; gives up silently.
    void activateApplicationWithPID(pid_t pid);
    // Quits every Chrome on the profile: normal quit of the workspace's Chrome applications whose
    // tree holds the profile, SIGTERM to the pid found; waits up to the quit limit for them and
    // for the processes of the same program below them when the quit began (Chrome's helper
    // processes) to end; then
    // force-quit of those applications, SIGKILL of a pid still found and of those helper
    // processes that still run, and up to the quit limit again for them to end.
    void quitChromeUsingProfile(const std::string& profileFolder);
    // The pid of a session browser: a Chrome process holding every needle of
    // `controlledChromeCommandLineNeedles` as a whole argument ("--user-data-dir=<profile>",
    // "--remote-debugging-pipe" and the marker); 0 when none or the marker is empty.
    pid_t adoptableChromePID(const std::string& profileFolder, const std::string& marker);

    // True when `process` is a Chrome browser process (the workspace's Chrome rule).
    bool isChromeBrowserProcess(const platform::ProcessInfo& process) const;

  private:
    // The processes below `browsers` in the process table now that run the program one of them
    // runs (Chrome's helper processes), each with its start time.
    std::vector<platform::ProcessInfo> helperProcessesOf(const std::vector<pid_t>& browsers) const;
    // True while `process` (the same pid and start time) runs and has not ended.
    bool runs(const platform::ProcessInfo& process) const;

    std::shared_ptr<platform::Workspace> workspace_;
    platform::ChromeApplicationRecognizer recognizer_;
    std::filesystem::path processRoot_;
    ChromeProcessTimings timings_;
};

}  // namespace quillaro::app
