#include "quillaro/app/ChromeProcessControl.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <thread>

#include "quillaro/app/ControlledChrome.hpp"
#include "quillaro/app/GeneratedPages.hpp"
#include "quillaro/app/ProcessTree.hpp"
#include "quillaro/platform/LinuxWorkspace.hpp"

namespace quillaro::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBrowserEndpointPrefix = "/devtools/browser/";

bool holdsArgument(const platform::ProcessInfo& process, std::string_view argument) {
    if (process.arguments.size() < 2) return false;
    return std::find(process.arguments.begin() + 1, process.arguments.end(), argument) !=
           process.arguments.end();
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
    std::set<pid_t> visited;
    while (pid > 0) {
        if (!visited.insert(pid).second) return false;  // a cycle
        const std::optional<platform::ProcessInfo> process =
            platform::readProcessInfo(pid, processRoot_);
        if (!process) return false;
        if (holdsArgument(*process, argument)) return true;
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

void ChromeProcessControl::quitChromeUsingProfile(const std::string& profileFolder) {
    if (profileFolder.empty()) return;
    const std::string argument = profileArgument(profileFolder);

    std::vector<platform::RunningApplication> remembered;
    std::vector<pid_t> browsers;
    if (workspace_) {
        for (const auto& application : workspace_->runningApplications()) {
            if (application.bundleIdentifier !=
                    platform::ChromeApplicationRecognizer::kBundleIdentifier ||
                application.processIdentifier == ::getpid() ||
                !processTreeHoldsArgument(application.processIdentifier, argument)) {
                continue;
            }
            remembered.push_back(application);
            browsers.push_back(application.processIdentifier);
        }
    }
    const std::optional<platform::ProcessInfo> found = chromeProcessForProfile(profileFolder);
    if (found) browsers.push_back(found->pid);
    // Chrome's helper processes (its zygotes, renderers and network service) end a while after
    // the browser process, and until then its network service still sends what the browser had
    // asked of it. Chrome has quit only once they have ended too: they are taken now, before
    // the browser ends and they lose their parent.
    const std::vector<platform::ProcessInfo> helpers = helperProcessesOf(browsers);

    for (const auto& application : remembered) workspace_->terminate(application);
    if (found) {
        platform::signalProcessIdentity(found->pid, found->startTime, SIGTERM, processRoot_);
    }

    const auto quit = [&] {
        if (chromeProcessForProfile(profileFolder)) return false;
        return std::none_of(helpers.begin(), helpers.end(),
                            [&](const platform::ProcessInfo& helper) { return runs(helper); });
    };
    const auto waitUntilQuit = [&] {
        const auto deadline = Clock::now() + timings_.quitLimit;
        while (Clock::now() < deadline) {
            if (quit()) return true;
            std::this_thread::sleep_for(timings_.quitInterval);
        }
        return quit();
    };
    if (waitUntilQuit()) return;

    for (const auto& application : remembered) {
        if (workspace_ && !workspace_->isTerminated(application)) {
            workspace_->forceTerminate(application);
        }
    }
    if (const auto process = chromeProcessForProfile(profileFolder)) {
        platform::signalProcessIdentity(process->pid, process->startTime, SIGKILL, processRoot_);
    }
    for (const platform::ProcessInfo& helper : helpers) {
        if (runs(helper)) {
            platform::signalProcessIdentity(helper.pid, helper.startTime, SIGKILL, processRoot_);
        }
    }
    waitUntilQuit();
}

std::vector<platform::ProcessInfo> ChromeProcessControl::helperProcessesOf(
    const std::vector<pid_t>& browsers) const {
    std::vector<platform::ProcessInfo> table = platform::listProcesses(processRoot_);
    std::set<std::filesystem::path> programs;
    for (const platform::ProcessInfo& process : table) {
        if (std::find(browsers.begin(), browsers.end(), process.pid) != browsers.end() &&
            !process.executablePath.empty()) {
            programs.insert(process.executablePath);
        }
    }
    std::set<pid_t> below(browsers.begin(), browsers.end());
    std::vector<platform::ProcessInfo> found;
    // Parents usually have lower pids than their children, but pids wrap: repeat until a pass
    // finds no more.
    for (bool grew = true; grew;) {
        grew = false;
        for (platform::ProcessInfo& process : table) {
            if (process.pid <= 0 || below.contains(process.pid) ||
                !below.contains(process.parentPid)) {
                continue;
            }
            below.insert(process.pid);
            // Only Chrome's own processes: a program it started for the person (a handler of a
            // link, say) is no part of it.
            if (programs.contains(process.executablePath)) found.push_back(process);
            process.pid = 0;  // taken
            grew = true;
        }
    }
    return found;
}

bool ChromeProcessControl::runs(const platform::ProcessInfo& process) const {
    const std::optional<platform::ProcessInfo> now =
        platform::readProcessInfo(process.pid, processRoot_);
    // A process that has ended but is not reaped yet (a zombie) shows no arguments.
    return now && now->startTime == process.startTime && !now->arguments.empty();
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
