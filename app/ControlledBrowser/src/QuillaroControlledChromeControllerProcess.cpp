// The controller's Chrome process work: the sign-in and session launches with their DevTools
// pipes, adoption (which finds nothing to adopt) and the termination handlers of launched Chrome.

#include "quillaro/app/ChromeSessionFileReader.hpp"
#include "quillaro/app/ControlledProfilePreferences.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"
#include "quillaro/app/SessionPredicates.hpp"

namespace quillaro::app {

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

bool QuillaroControlledChromeController::quitChromeOnProfile(const std::string& profile) {
    std::optional<std::string> error = processControl_.quitChromeUsingProfile(profile);
    if (!error) return true;
    phase_ = "error";
    message_ = std::move(*error);
    return false;
}

std::shared_ptr<WebSocketConnection> QuillaroControlledChromeController::launchProcess(
    const std::vector<std::string>& arguments, LaunchKind kind) {
    const char* failure = "Controlled Chrome could not be launched.";
    if (!environment_.processLauncher || !environment_.devToolsPipes) {
        phase_ = "error";
        message_ = failure;
        return nullptr;
    }
    std::string pipeError;
    std::optional<DevToolsPipe> pipe = environment_.devToolsPipes->makePipe(
        queue_.strand(), environment_.timings.devToolsLimit, pipeError);
    if (!pipe) {
        phase_ = "error";
        message_ = pipeError.empty() ? failure : pipeError;
        return nullptr;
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
    // Chrome's ends of the pipes become its descriptors 3 and 4, and only its; ours close once
    // it runs (`pipe` goes out of scope), so its end is the only writer and reader left.
    if (pipe->chromeReads.get() >= 0) {
        process->inheritDescriptor(pipe->chromeReads.get(),
                                   DevToolsPipeFactory::kChromeReadsDescriptor);
        process->inheritDescriptor(pipe->chromeWrites.get(),
                                   DevToolsPipeFactory::kChromeWritesDescriptor);
    }
    if (std::optional<std::string> error = process->launch()) {
        pipe->connection->close(1000);
        phase_ = "error";
        message_ = error->empty() ? failure : *error;
        return nullptr;
    }
    task_ = std::move(process);
    return pipe->connection;
}

void QuillaroControlledChromeController::handleTaskTermination(
    const std::shared_ptr<platform::LaunchedProcess>& process, LaunchKind kind) {
    if (!process || process != task_) return;  // a Chrome the controller has let go of
    // A session browser that ends before it has answered over its pipe never offered DevTools.
    const bool answered = taskAnswered_;
    task_.reset();
    closeWebSocketOnQueue();
    if (kind == LaunchKind::sessionBrowser && !answered) {
        phase_ = "error";
        message_ = "Controlled Chrome did not expose DevTools.";
    } else if (kind == LaunchKind::signInWindow) {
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
    if (!quitChromeOnProfile(profile)) return;

    std::error_code error;
    std::filesystem::create_directories(profile, error);
    if (error) {
        phase_ = "error";
        message_ = error.message().empty() ? "Controlled Chrome profile could not be created."
                                           : error.message();
        return;
    }

    std::shared_ptr<WebSocketConnection> pipe = launchProcess(
        signInWindowArguments(profile, environment_.launchSettings), LaunchKind::signInWindow);
    if (!pipe) return;
    keepPipeOpen(std::move(pipe));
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
    if (!quitChromeOnProfile(profile)) return;

    std::error_code error;
    std::filesystem::create_directories(profile, error);
    if (error) {
        phase_ = "error";
        message_ = error.message().empty() ? "Controlled Chrome profile could not be created."
                                           : error.message();
        return;
    }
    // Pages fetched ahead of a navigation would later be shown without a request that
    // interception pauses; the profile's own setting keeps Chrome from fetching them (a failure
    // leaves the profile as it is: the browser still runs, under the interception alone).
    turnOffSpeculativeLoading(profile);
    // So are pages Chrome would open by itself as it starts (its "On startup" setting).
    turnOffStartupRestore(profile);

    // Chrome restoring the last session itself would load its tabs before the controller is
    // attached, so that a refused one would reach its server and run. Chrome opens the welcome
    // page instead, and the controller opens the last session's tabs once interception is on.
    std::vector<std::string> lastSessionTabs;
    if (!isFreshChromeProfile(profile)) {
        lastSessionTabs = ChromeSessionFileReader::lastSessionTabURLs(profile);
    }
    std::shared_ptr<WebSocketConnection> pipe =
        launchProcess(sessionBrowserArguments(profile, sessionProcessMarker(session),
                                              environment_.launchSettings),
                      LaunchKind::sessionBrowser);
    if (!pipe) return;
    taskAnswered_ = false;
    tabsToReopen_ = std::move(lastSessionTabs);
    // The first commands go out as soon as Chrome answers; a Chrome that ends or stays silent
    // fails the connection with "Controlled Chrome did not expose DevTools." (it stays the
    // controller's task while it runs; the next run of the state machine quits and relaunches it).
    connectThroughPipe(std::move(pipe), enforce);
    processControl_.activateApplicationWithPID(task_->processIdentifier());
}

bool QuillaroControlledChromeController::connectToExistingChromeForSession(const LooseValue&,
                                                                           bool) {
    // A controlled Chrome answers only the pipe of the program that launched it, and ends with
    // that program: a session browser of an earlier start has ended with it, and a Chrome on the
    // profile now was started some other way. There is nothing to adopt; the caller quits
    // whatever runs on the profile and launches the session browser.
    return false;
}

}  // namespace quillaro::app
