// The controller's Chrome process work: the sign-in and session launches, adoption of a running
// session browser, the DevTools endpoint wait and the termination handlers of launched Chrome.

#include <chrono>
#include <fstream>
#include <iterator>

#include "quillaro/app/ControlledProfilePreferences.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"
#include "quillaro/app/SessionPredicates.hpp"
#include "quillaro/platform/FileChangeWatch.hpp"

namespace quillaro::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDevToolsActivePortFile = "DevToolsActivePort";

// The file's text; none when it is missing or cannot be read (never an exception).
std::optional<std::string> readTextFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    try {
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string QuillaroControlledChromeController::profileFolderForSession(
    const LooseValue& session) const {
    const LooseValue* folder = valueForKey(session, "controlledChromeUserDataDir");
    if (folder && folder->is_string() && !folder->get_ref<const std::string&>().empty()) {
        return folder->get<std::string>();
    }
    return environment_.defaultProfilePath;
}

void QuillaroControlledChromeController::resetDevToolsStateForLaunch() {
    // Closing the connection also empties the attached, page, target and requested id sets and
    // the pending command contexts.
    closeWebSocketOnQueue();
}

void QuillaroControlledChromeController::launchProcess(const std::vector<std::string>& arguments,
                                                       LaunchKind kind) {
    const char* failure = "Controlled Chrome could not be launched.";
    if (!environment_.processLauncher) {
        phase_ = "error";
        message_ = failure;
        return;
    }
    std::shared_ptr<platform::LaunchedProcess> process = environment_.processLauncher->makeProcess(
        environment_.launchSettings.executablePath.string(), arguments);
    std::weak_ptr<QuillaroControlledChromeController> weakSelf = weak_from_this();
    process->setTerminationHandler(
        [weakSelf, kind](const std::shared_ptr<platform::LaunchedProcess>& ended) {
            auto self = weakSelf.lock();
            if (!self) return;
            self->queue_.async([self, ended, kind] { self->handleTaskTermination(ended, kind); });
        });
    if (std::optional<std::string> error = process->launch()) {
        phase_ = "error";
        message_ = error->empty() ? failure : *error;
        return;
    }
    task_ = std::move(process);
}

void QuillaroControlledChromeController::handleTaskTermination(
    const std::shared_ptr<platform::LaunchedProcess>& process, LaunchKind kind) {
    if (!process || process != task_) return;  // a Chrome the controller has let go of
    task_.reset();
    closeWebSocketOnQueue();
    if (kind == LaunchKind::signInWindow) {
        phase_ = "idle";
        message_ = "Chrome sign-in window closed.";
    } else if (sessionNeedsControlledBrowser(session_)) {
        phase_ = "error";
        message_ = "Controlled Chrome exited.";
    } else {
        phase_ = "idle";
        message_ = "Controlled Chrome is idle.";
    }
}

void QuillaroControlledChromeController::launchChromeForLoginPreparation(
    const LooseValue& session) {
    const std::string profile = profileFolderForSession(session);
    profilePath_ = profile;
    phase_ = "starting";
    message_ = "Starting Chrome for sign-in.";
    currentURL_.clear();
    resetDevToolsStateForLaunch();

    std::error_code error;
    std::filesystem::create_directories(profile, error);
    if (error) {
        phase_ = "error";
        message_ = error.message().empty() ? "Controlled Chrome profile could not be created."
                                           : error.message();
        return;
    }
    std::filesystem::remove(std::filesystem::path(profile) / kDevToolsActivePortFile, error);

    launchProcess(signInWindowArguments(profile, environment_.launchSettings),
                  LaunchKind::signInWindow);
    if (phase_ == "error") return;
    phase_ = "active";
    message_ = "Chrome is open for sign-in before session.";
    processControl_.activateApplicationWithPID(task_->processIdentifier());
}

void QuillaroControlledChromeController::launchChromeForSession(const LooseValue& session,
                                                                bool enforce) {
    const std::string profile = profileFolderForSession(session);
    profilePath_ = profile;
    phase_ = "starting";
    message_ = "Starting controlled Chrome.";
    currentURL_.clear();
    resetDevToolsStateForLaunch();

    std::error_code error;
    std::filesystem::create_directories(profile, error);
    if (error) {
        phase_ = "error";
        message_ = error.message().empty() ? "Controlled Chrome profile could not be created."
                                           : error.message();
        return;
    }
    // A port file of an earlier run must never be read for this one.
    const std::filesystem::path portFile = std::filesystem::path(profile) / kDevToolsActivePortFile;
    std::filesystem::remove(portFile, error);
    // Pages fetched ahead of a navigation would later be shown without a request that
    // interception pauses; the profile's own setting keeps Chrome from fetching them (a failure
    // leaves the profile as it is: the browser still runs, under the interception alone).
    turnOffSpeculativeLoading(profile);

    const bool fresh = isFreshChromeProfile(profile);
    launchProcess(sessionBrowserArguments(profile, sessionProcessMarker(session), fresh,
                                          environment_.launchSettings),
                  LaunchKind::sessionBrowser);
    if (phase_ == "error") return;

    const std::shared_ptr<platform::LaunchedProcess> launched = task_;
    processControl_.activateApplicationWithPID(launched->processIdentifier());
    const std::string url = waitForDevToolsWebSocketURLAtPath(portFile, launched);
    if (url.empty()) {
        // The launched Chrome stays the controller's task (a running one is quit and launched
        // again by the next run of the state machine).
        phase_ = "error";
        message_ = "Controlled Chrome did not expose DevTools.";
        return;
    }
    connectToWebSocketURL(url, enforce);
}

bool QuillaroControlledChromeController::connectToExistingChromeForSession(
    const LooseValue& session, bool enforce) {
    const std::string profile = profileFolderForSession(session);
    const pid_t pid = processControl_.adoptableChromePID(profile, sessionProcessMarker(session));
    if (pid <= 0) return false;
    const std::string url =
        waitForDevToolsWebSocketURLAtPath(std::filesystem::path(profile) / kDevToolsActivePortFile);
    if (url.empty()) return false;

    profilePath_ = profile;
    phase_ = "starting";
    message_ = "Connecting to controlled Chrome.";
    currentURL_.clear();
    closeWebSocketOnQueue();
    connectToWebSocketURL(url, enforce);
    processControl_.activateApplicationWithPID(pid);
    // "starting" here means the handshake is under way; it settles to "active" or "error".
    return phase_ == "active" || phase_ == "starting";
}

std::string QuillaroControlledChromeController::waitForDevToolsWebSocketURLAtPath(
    const std::filesystem::path& path, const std::shared_ptr<platform::LaunchedProcess>& launched) {
    const auto deadline = Clock::now() + environment_.timings.devToolsLimit;
    // Chrome writes the file once its DevTools server listens, long before its first window is
    // ready: waking on the write (instead of only every poll interval) saves up to a whole
    // interval on every launch. The watch is set before the first read, so a write between the
    // read and the wait still wakes it; the interval stays as the fallback.
    platform::FileChangeWatch watch(path.parent_path(), path.filename().string());
    while (true) {
        if (Clock::now() > deadline) return "";
        if (const std::optional<std::string> text = readTextFile(path)) {
            if (auto url = devToolsWebSocketURLFromActivePortText(*text)) return *url;
        }
        if (launched && !launched->isRunning()) return "";
        watch.waitForChange(environment_.timings.devToolsInterval);
    }
}

}  // namespace quillaro::app
