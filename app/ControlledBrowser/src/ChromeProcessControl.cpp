#include "quillaro/app/ChromeProcessControl.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <thread>

#include "quillaro/app/ControlledChrome.hpp"
#include "quillaro/app/GeneratedPages.hpp"
#include "quillaro/app/ProcessTree.hpp"
#include "quillaro/platform/LinuxWorkspace.hpp"
#include "quillaro/platform/PidfdProcessHandles.hpp"

namespace quillaro::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBrowserEndpointPrefix = "/devtools/browser/";
constexpr std::string_view kProfileSwitch = "--user-data-dir=";

bool holdsArgument(const platform::ProcessInfo& process, std::string_view argument) {
    if (process.arguments.size() < 2) return false;
    return std::find(process.arguments.begin() + 1, process.arguments.end(), argument) !=
           process.arguments.end();
}

// The profile folders a command line names: each argument after argument zero that begins with
// "--user-data-dir=", or, when the process has rewritten its command line into one string of
// switches separated by spaces (Chrome's helper processes do), each switch there that does (its
// value runs to the next " --", so a folder with spaces in its name is read whole).
std::vector<std::string_view> namedProfiles(const std::vector<std::string>& arguments) {
    std::vector<std::string_view> profiles;
    if (arguments.size() == 1) {
        const std::string_view line = arguments.front();
        for (std::size_t at = line.find(" --"); at != std::string_view::npos;) {
            const std::size_t start = at + 1;
            at = line.find(" --", start);
            const std::string_view word =
                line.substr(start, at == std::string_view::npos ? at : at - start);
            if (word.starts_with(kProfileSwitch)) {
                profiles.push_back(word.substr(kProfileSwitch.size()));
            }
        }
        return profiles;
    }
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const std::string_view argument = arguments[index];
        if (argument.starts_with(kProfileSwitch)) {
            profiles.push_back(argument.substr(kProfileSwitch.size()));
        }
    }
    return profiles;
}

// Splits at LF, CR and CR LF.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    while (!text.empty()) {
        const std::size_t end = text.find_first_of("\r\n");
        result.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        const std::size_t next =
            text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? end + 2 : end + 1;
        text.remove_prefix(next);
    }
    return result;
}

bool isRegularEntry(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    return !error && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

std::string profileArgument(const std::string& profileFolder) {
    return "--user-data-dir=" + profileFolder;
}

}  // namespace

// ---- Launch settings and arguments ----

ChromeLaunchSettings ChromeLaunchSettings::forThisSystem(
    std::filesystem::path executablePath, const std::map<std::string, std::string>& environment) {
    ChromeLaunchSettings settings;
    settings.executablePath = std::move(executablePath);
    const auto isSet = [&](const char* name) {
        const auto found = environment.find(name);
        return found != environment.end() && !found->second.empty();
    };
    settings.headless = !isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY");
    settings.noSandbox = ::geteuid() == 0;
    // Set only by the tests and the demo, which watch the controlled browser through a
    // connection of their own.
    if (const auto port = environment.find(ChromeLaunchSettings::kTestObserverPortVariable);
        port != environment.end() && !port->second.empty() && port->second.size() <= 5 &&
        std::all_of(port->second.begin(), port->second.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
        const unsigned number = static_cast<unsigned>(std::stoul(port->second));
        if (number <= 65535) settings.testObserverPort = static_cast<std::uint16_t>(number);
    }
    return settings;
}

std::vector<std::string> ChromeLaunchSettings::platformArguments() const {
    std::vector<std::string> arguments;
    if (headless) arguments.emplace_back("--headless=new");
    if (noSandbox) arguments.emplace_back("--no-sandbox");
    arguments.insert(arguments.end(), additionalArguments.begin(), additionalArguments.end());
    if (testObserverPort) {
        arguments.emplace_back("--remote-debugging-address=127.0.0.1");
        arguments.push_back("--remote-debugging-port=" + std::to_string(*testObserverPort));
    }
    return arguments;
}

std::vector<std::string> signInWindowArguments(const std::string& profileFolder,
                                               const ChromeLaunchSettings& settings) {
    std::vector<std::string> arguments = {profileArgument(profileFolder),
                                          DevToolsPipeFactory::kChromeArgument,
                                          "--no-first-run",
                                          "--no-default-browser-check",
                                          "--new-window",
                                          welcomePageURL()};
    const std::vector<std::string> platform = settings.platformArguments();
    arguments.insert(arguments.end(), platform.begin(), platform.end());
    return arguments;
}

std::vector<std::string> sessionBrowserArguments(const std::string& profileFolder,
                                                 const std::string& marker,
                                                 const ChromeLaunchSettings& settings) {
    std::vector<std::string> arguments = {profileArgument(profileFolder),
                                          DevToolsPipeFactory::kChromeArgument, "--no-first-run",
                                          "--no-default-browser-check"};
    if (!marker.empty()) arguments.push_back(marker);
    arguments.emplace_back("--new-window");
    arguments.push_back(welcomePageURL());
    for (const char* argument : kSessionBrowserEnforcementSwitches)
        arguments.emplace_back(argument);
    const std::vector<std::string> platform = settings.platformArguments();
    arguments.insert(arguments.end(), platform.begin(), platform.end());
    return arguments;
}

// ---- Profile and endpoint files ----

std::optional<std::string> devToolsWebSocketURLFromActivePortText(std::string_view text) {
    const std::vector<std::string_view> fileLines = lines(text);
    const std::string port = fileLines.empty() ? "" : trimWhitespaceAndNewlines(fileLines[0]);
    const std::string path = fileLines.size() < 2 ? "" : trimWhitespaceAndNewlines(fileLines[1]);

    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    unsigned number = 0;
    std::from_chars(port.data(), port.data() + port.size(), number);
    if (number < 1 || number > 65535) return std::nullopt;

    if (!path.starts_with(kBrowserEndpointPrefix) || path.size() == kBrowserEndpointPrefix.size()) {
        return std::nullopt;
    }
    // Bytes up to the space and DEL (white space, control characters) and the non-ASCII white
    // space that trimming knows are refused alike: no ASCII control or space, and no byte >= 0x80
    // (Chrome's endpoint ids are plain ASCII).
    if (std::any_of(path.begin(), path.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte >= 0x7f;
        })) {
        return std::nullopt;
    }
    return "ws://127.0.0.1:" + port + path;
}

bool isFreshChromeProfile(const std::filesystem::path& profileFolder) {
    const std::filesystem::path defaultFolder = profileFolder / "Default";
    if (isRegularEntry(defaultFolder / "Last Session") ||
        isRegularEntry(defaultFolder / "Last Tabs")) {
        return false;
    }
    // Current Chromium keeps the same session files in "Sessions_Encrypted".
    for (const char* folder : {"Sessions", "Sessions_Encrypted"}) {
        std::error_code error;
        for (std::filesystem::directory_iterator entry(defaultFolder / folder, error), end;
             !error && entry != end; entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            if ((name.starts_with("Session_") || name.starts_with("Tabs_")) &&
                isRegularEntry(entry->path())) {
                return false;
            }
        }
    }
    return true;
}

// ---- Process control ----

ChromeProcessControl::ChromeProcessControl(const ControlledChromeEnvironment& environment)
    : workspace_(environment.workspace),
      recognizer_(environment.launchSettings.executablePath),
      processRoot_(environment.processRoot),
      processHandles_(environment.processHandles
                          ? environment.processHandles
                          : std::make_shared<platform::PidfdProcessHandles>(processRoot_)),
      timings_(environment.timings) {}

bool ChromeProcessControl::isChromeBrowserProcess(const platform::ProcessInfo& process) const {
    return recognizer_.recognize(process).has_value();
}

std::optional<platform::ProcessInfo> ChromeProcessControl::chromeProcessForProfile(
    const std::string& profileFolder) {
    if (profileFolder.empty()) return std::nullopt;
    const std::string argument = profileArgument(profileFolder);
    const pid_t self = ::getpid();
    // A Chrome process carrying the profile argument itself. (Matching the bare folder as a
    // substring of any command line would find an editor showing a file of the profile.)
    for (platform::ProcessInfo& process : platform::listProcesses(processRoot_)) {
        if (process.pid == self || !isChromeBrowserProcess(process)) continue;
        if (holdsArgument(process, argument)) return std::move(process);
    }
    // A Chrome application started by a process that carried it.
    if (!workspace_) return std::nullopt;
    for (const platform::RunningApplication& application : workspace_->runningApplications()) {
        if (application.bundleIdentifier !=
                platform::ChromeApplicationRecognizer::kBundleIdentifier ||
            application.processIdentifier == self) {
            continue;
        }
        if (!processTreeHoldsArgument(application.processIdentifier, argument)) continue;
        platform::ProcessInfo process;
        process.pid = application.processIdentifier;
        process.startTime = application.startTime;
        process.executablePath = application.executablePath;
        return process;
    }
    return std::nullopt;
}

pid_t ChromeProcessControl::chromePIDForProfile(const std::string& profileFolder) {
    const auto process = chromeProcessForProfile(profileFolder);
    return process ? process->pid : 0;
}

bool ChromeProcessControl::processTreeHoldsArgument(pid_t pid, const std::string& argument) {
    if (argument.empty()) return false;
    const bool profile = argument.starts_with(kProfileSwitch);
    std::set<pid_t> visited;
    for (bool first = true; pid > 0; first = false) {
        if (!visited.insert(pid).second) return false;  // a cycle
        const std::optional<platform::ProcessInfo> process =
            platform::readProcessInfo(pid, processRoot_);
        if (!process) return false;
        if (profile) {
            // A Chrome started from a Chrome (a link opened in a new browser) runs on a profile
            // of its own; otherwise the nearest process that names a profile decides.
            if (!first && isChromeBrowserProcess(*process)) return false;
            if (holdsArgument(*process, argument)) return true;
            if (!namedProfiles(process->arguments).empty()) return false;
        } else if (holdsArgument(*process, argument)) {
            return true;
        }
        pid = process->parentPid;
    }
    return false;
}

void ChromeProcessControl::activateApplicationWithPID(pid_t pid) {
    if (pid <= 0 || !workspace_) return;
    const auto deadline = Clock::now() + timings_.activationLimit;
    while (true) {
        if (auto application = workspace_->runningApplicationWithProcessIdentifier(pid)) {
            workspace_->activate(*application);
            return;
        }
        if (Clock::now() >= deadline) return;
        std::this_thread::sleep_for(timings_.activationInterval);
    }
}

std::optional<std::string> ChromeProcessControl::quitChromeUsingProfile(
    const std::string& profileFolder) {
    if (profileFolder.empty()) return std::nullopt;
    const std::string argument = profileArgument(profileFolder);

    // The browsers: the workspace's Chrome applications on the profile, asked to quit normally,
    // and the browser process that carries the profile's argument.
    std::vector<platform::RunningApplication> remembered;
    std::vector<ProcessKey> browsers;
    std::vector<std::filesystem::path> programs;
    if (workspace_) {
        for (const auto& application : workspace_->runningApplications()) {
            if (application.bundleIdentifier !=
                    platform::ChromeApplicationRecognizer::kBundleIdentifier ||
                application.processIdentifier == ::getpid() ||
                !processTreeHoldsArgument(application.processIdentifier, argument)) {
                continue;
            }
            remembered.push_back(application);
            std::uint64_t startTime = application.startTime;
            if (startTime == 0) {  // unknown: the process that has the pid now
                const auto now =
                    platform::readProcessInfo(application.processIdentifier, processRoot_);
                if (!now) continue;
                startTime = now->startTime;
            }
            browsers.emplace_back(application.processIdentifier, startTime);
            if (!application.executablePath.empty()) {
                programs.push_back(application.executablePath);
            }
        }
    }
    const std::optional<platform::ProcessInfo> browser = chromeProcessForProfile(profileFolder);
    if (browser) {
        browsers.emplace_back(browser->pid, browser->startTime);
        if (!browser->executablePath.empty()) programs.push_back(browser->executablePath);
    }

    // Every process of that Chrome, watched from the moment it is found. Chrome's helper
    // processes (its zygotes, renderers and network service) end a while after the browser
    // process, and until then its network service still sends what the browser had asked of it;
    // a zygote may start one more as the browser quits. Each look finds those that have appeared
    // since the last one.
    struct Watched {
        platform::ProcessInfo process;
        std::unique_ptr<platform::ProcessHandles::Handle> handle;  // none: it had already ended
    };
    std::map<ProcessKey, Watched> watched;
    bool killing = false;
    // True when it found processes not watched before.
    const auto look = [&] {
        std::vector<ProcessKey> known = browsers;
        for (const auto& [key, entry] : watched) known.push_back(key);
        bool foundMore = false;
        for (platform::ProcessInfo& process : processesOfChrome(argument, known, programs)) {
            const ProcessKey key{process.pid, process.startTime};
            if (watched.contains(key)) continue;
            auto handle = processHandles_->open(process.pid, process.startTime);
            if (handle && killing) handle->signal(SIGKILL);
            watched.emplace(key, Watched{std::move(process), std::move(handle)});
            foundMore = true;
        }
        return foundMore;
    };
    const auto stillRunning = [&] {
        std::vector<platform::ProcessHandles::Handle*> running;
        for (auto& [key, entry] : watched) {
            if (entry.handle && !entry.handle->hasEnded()) running.push_back(entry.handle.get());
        }
        return running;
    };
    // True once every process has ended and a look after that finds no more (a process started
    // before its parent ended is in the table by then).
    const auto waitUntilAllEnded = [&](std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (true) {
            look();
            std::vector<platform::ProcessHandles::Handle*> running = stillRunning();
            if (running.empty()) {
                if (!look()) return true;
                continue;
            }
            const auto now = Clock::now();
            if (now >= deadline) return false;
            processHandles_->waitForAnyEnd(
                running,
                std::min(timings_.quitInterval,
                         std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
        }
    };

    look();  // before any signal, while the browser still holds its helpers below it
    for (const auto& application : remembered) workspace_->terminate(application);
    if (browser) {
        const auto found = watched.find({browser->pid, browser->startTime});
        if (found != watched.end() && found->second.handle) {
            found->second.handle->signal(SIGTERM);
        }
    }
    if (waitUntilAllEnded(timings_.quitLimit)) return std::nullopt;

    for (const auto& application : remembered) {
        if (!workspace_->isTerminated(application)) workspace_->forceTerminate(application);
    }
    killing = true;
    for (auto& [key, entry] : watched) {
        if (entry.handle && !entry.handle->hasEnded()) entry.handle->signal(SIGKILL);
    }
    if (waitUntilAllEnded(timings_.killLimit)) return std::nullopt;

    // The kernel holds a process it was told to kill (one stuck in an uninterruptible wait, say):
    // nothing may start on the profile beside it.
    for (auto& [key, entry] : watched) {
        if (!entry.handle || entry.handle->hasEnded()) continue;
        const std::string program = entry.process.executablePath.filename().string();
        return "Chrome on the controlled profile did not end: its process " +
               std::to_string(entry.process.pid) + (program.empty() ? "" : " (" + program + ")") +
               " still runs after it was killed.";
    }
    return std::nullopt;
}

std::vector<platform::ProcessInfo> ChromeProcessControl::processesOfChrome(
    const std::string& profileArgument, const std::vector<ProcessKey>& known,
    const std::vector<std::filesystem::path>& programs) const {
    const std::string_view folder = std::string_view(profileArgument).substr(kProfileSwitch.size());
    const std::vector<platform::ProcessInfo> table = platform::listProcesses(processRoot_);
    const pid_t self = ::getpid();
    const auto isKnown = [&](const platform::ProcessInfo& process) {
        return std::find(known.begin(), known.end(), ProcessKey{process.pid, process.startTime}) !=
               known.end();
    };
    const auto runsProgram = [&](const platform::ProcessInfo& process) {
        if (process.executablePath.empty()) return false;  // not readable now; read at next look
        return recognizer_.runsChromeExecutable(process) ||
               std::find(programs.begin(), programs.end(), process.executablePath) !=
                   programs.end();
    };

    std::map<pid_t, const platform::ProcessInfo*> members;
    const auto take = [&](const platform::ProcessInfo& process) {
        members[process.pid] = &process;
    };
    // A zombie (no arguments) has ended already; this application is never one of them.
    const auto candidate = [&](const platform::ProcessInfo& process) {
        return process.pid > 0 && process.pid != self && !process.arguments.empty() &&
               !members.contains(process.pid);
    };
    for (const platform::ProcessInfo& process : table) {
        if (!candidate(process)) continue;
        if (isKnown(process)) {
            take(process);
            continue;
        }
        if (!runsProgram(process)) continue;
        const std::vector<std::string_view> profiles = namedProfiles(process.arguments);
        if (std::find(profiles.begin(), profiles.end(), folder) != profiles.end()) take(process);
    }
    // Below them, through processes of the program. Parents usually have lower pids than their
    // children, but pids wrap: repeat until a pass finds no more.
    for (bool grew = true; grew;) {
        grew = false;
        for (const platform::ProcessInfo& process : table) {
            if (!candidate(process)) continue;
            const auto parent = members.find(process.parentPid);
            if (parent == members.end() || !runsProgram(process)) continue;
            // A Chrome on another profile, and whatever it runs, is no part of this one.
            if (!namedProfiles(process.arguments).empty()) continue;
            // Only Chrome's helper processes, and a fork that has not yet run its program (it
            // still shows its parent's command line); a browser below this one is another Chrome.
            if (!platform::isChromeHelperCommandLine(process.arguments) &&
                process.arguments != parent->second->arguments) {
                continue;
            }
            take(process);
            grew = true;
        }
    }

    std::vector<platform::ProcessInfo> found;
    for (const platform::ProcessInfo& process : table) {
        if (members.contains(process.pid) && members.at(process.pid) == &process) {
            found.push_back(process);
        }
    }
    return found;
}

pid_t ChromeProcessControl::adoptableChromePID(const std::string& profileFolder,
                                               const std::string& marker) {
    const std::vector<std::string> needles =
        controlledChromeCommandLineNeedles(profileFolder, marker);
    if (needles.empty()) return 0;
    const pid_t self = ::getpid();
    for (const platform::ProcessInfo& process : platform::listProcesses(processRoot_)) {
        if (process.pid == self || !isChromeBrowserProcess(process)) continue;
        // Every needle must be there as a whole argument.
        const bool matches = std::all_of(needles.begin(), needles.end(), [&](const auto& needle) {
            return holdsArgument(process, needle);
        });
        if (matches) return process.pid;
    }
    return 0;
}

}  // namespace quillaro::app
