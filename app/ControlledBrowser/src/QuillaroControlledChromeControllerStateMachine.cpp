// The controller's state machine and public operations: what to do for a session (open a
// sign-in window, adopt a running controlled Chrome, launch one, re-assert enforcement, or let
// go), release and stop, and the status payload.

#include <future>
#include <stdexcept>

#include "quillaro/app/ControlledChrome.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"
#include "quillaro/app/SessionPredicates.hpp"
#include "quillaro/support/Uuid.hpp"

namespace quillaro::app {
namespace {

constexpr const char* kIdleMessage = "Controlled Chrome is idle.";
constexpr const char* kReleasedMessage =
    "Controlled Chrome is open without an active Quillaro session.";
constexpr const char* kSignInMessage = "Chrome is open for sign-in before session.";
constexpr const char* kLaunchFailedMessage = "Controlled Chrome could not be launched.";

}  // namespace

// ---- State machine (on the queue) ----

bool QuillaroControlledChromeController::taskIsRunning() const {
    return task_ && task_->isRunning();
}

void QuillaroControlledChromeController::startOrUpdateWithSession(const LooseValue& session,
                                                                  bool enforce) {
    // 1. A session without the controlled browser: let go.
    if (!sessionNeedsControlledBrowser(session)) {
        releaseControlOnQueueWithMessage(kIdleMessage);
        return;
    }
    // 2, 3. The profile; an owned Chrome on another profile ends first, and so does a kept
    // connection to an adopted Chrome on another profile.
    const std::string profile = profileFolderForSession(session);
    if (taskIsRunning() && !profilePath_.empty() && profilePath_ != profile) {
        stopOnQueueWithMessage(kIdleMessage);
    }
    if (!taskIsRunning() && webSocketTask_ && profilePath_ != profile) closeWebSocketOnQueue();
    // 4.
    session_ = session;
    profilePath_ = profile;
    enforcementEnabled_ = enforce;
    // 5.
    if (!isChromeInstalled(environment_.launchSettings.executablePath)) {
        stopOnQueueWithMessage("Google Chrome is required for controlled website sessions.");
        phase_ = "unavailable";
        return;
    }

    if (enforce) {
        // 6.1 An owned Chrome without DevTools connection (a sign-in window, or a session
        // browser whose connection failed or never came) is quit.
        if (taskIsRunning() && !webSocketTask_) {
            closeWebSocketOnQueue();
            const bool quit = quitChromeOnProfile(profile);
            task_.reset();
            if (!quit) return;
        }
        // A connection kept to an adopted Chrome is used as an owned one's would be, rather than
        // adopting the same Chrome again on every run.
        const bool connected = webSocketTask_ != nullptr;
        if (!taskIsRunning() && !connected) {
            // 6.2 Adopt the session's Chrome, else quit whatever runs on the profile and launch
            // (the launch quits it: also what is left of a Chrome killed from outside).
            if (connectToExistingChromeForSession(session, true)) return;
            if (processControl_.chromePIDForProfile(profile) > 0) {
                message_ = "Restarting Chrome in controlled mode.";
            }
            launchChromeForSession(session, true);
            return;
        }
        // 6.3 Re-assert enforcement on the connected Chrome. While its handshake is still under
        // way the connection settles the phase itself (and enables interception when open).
        if (!webSocketIsOpen_) return;
        enableBrowserEnforcement();
        message_ = "Controlled Chrome is enforcing website rules.";
        phase_ = "active";
        return;
    }

    // 7. Sign-in before a session.
    if (!taskIsRunning()) {
        const pid_t pid = processControl_.chromePIDForProfile(profile);
        if (pid <= 0) {
            launchChromeForLoginPreparation(session);
            return;
        }
        closeWebSocketOnQueue();
        task_.reset();
        phase_ = "active";
        message_ = kSignInMessage;
        processControl_.activateApplicationWithPID(pid);
        return;
    }
    processControl_.activateApplicationWithPID(task_->processIdentifier());
    phase_ = "active";
    message_ = kSignInMessage;
}

void QuillaroControlledChromeController::releaseControlOnQueueWithMessage(
    const std::string& message) {
    // Chrome is left to itself as a plain browser (its pipe held open for the person: closing it
    // would end Chrome).
    letGoOfConnection();
    closeWebSocketOnQueue();
    task_.reset();  // Chrome keeps running; its termination handler no longer matches
    session_ = LooseValue::object();
    enforcementEnabled_ = false;
    phase_ = "idle";
    message_ = message.empty() ? kIdleMessage : message;
    currentURL_.clear();
}

void QuillaroControlledChromeController::stopOnQueueWithMessage(const std::string& message) {
    closeWebSocketOnQueue();
    if (task_) {
        std::shared_ptr<platform::LaunchedProcess> process = std::move(task_);
        task_.reset();
        if (process->isRunning()) {
            process->terminate();
            queue_.asyncAfter(std::chrono::seconds(1), [process] {
                if (process->isRunning()) process->interrupt();
            });
        }
    }
    session_ = LooseValue::object();
    enforcementEnabled_ = false;
    phase_ = "idle";
    message_ = message.empty() ? kIdleMessage : message;
    currentURL_.clear();
}

LooseValue QuillaroControlledChromeController::statusPayloadOnQueue() {
    const std::string profile =
        profilePath_.empty() ? environment_.defaultProfilePath : profilePath_;
    std::string phase = phase_.empty() ? "idle" : phase_;
    std::string message = message_;
    if (phase == "idle" && processControl_.chromePIDForProfile(profile) > 0) {
        phase = "active";
        message = kReleasedMessage;
    }
    return LooseValue{
        {"phase", phase},
        {"chromeInstalled", isChromeInstalled(environment_.launchSettings.executablePath)},
        {"profilePath", profile},
        {"currentUrl", currentURL_},
        {"message", message}};
}

LooseValue QuillaroControlledChromeController::makeProfileBrowserSession() const {
    return LooseValue{{"id", support::makeLowercaseUuid()},
                      {"profileName", "Quillaro Profile Browser"},
                      {"apps", LooseValue::array()},
                      {"websites", LooseValue::array()},
                      {"websiteMode", "allowlist"},
                      {"browserEnforcementEnabled", true},
                      {"controlledChromeUserDataDir", environment_.defaultProfilePath}};
}

// ---- Public operations ----

void QuillaroControlledChromeController::startWithSession(const LooseValue& session) {
    queue_.async(
        [self = shared_from_this(), session] { self->startOrUpdateWithSession(session, true); });
}

void QuillaroControlledChromeController::ensureRunningForSession(const LooseValue& session) {
    queue_.async([self = shared_from_this(), session] {
        if (sessionNeedsControlledBrowser(session)) {
            self->startOrUpdateWithSession(session, true);
        } else if (self->enforcementEnabled_ && sessionNeedsControlledBrowser(self->session_)) {
            // A running session never loses its websites: a tick without them while a session
            // with them is enforced carries an older session (the one the monitor still holds
            // while a waiting call brings in its successor), and must not undo that call's work.
            return;
        } else {
            self->releaseControlOnQueueWithMessage(kIdleMessage);
        }
    });
}

bool QuillaroControlledChromeController::runAndWait(LooseValue session, bool enforce,
                                                    std::string* errorMessage) {
    if (queue_.isCurrent()) {
        throw std::logic_error("a waiting call of the controlled browser ran on its own queue");
    }
    std::promise<std::pair<bool, std::string>> outcome;
    queue_.async([self = shared_from_this(), session = std::move(session), enforce, &outcome] {
        self->startOrUpdateWithSession(session, enforce);
        // Answer once a handshake started above has settled to "active" or "error".
        self->notifyWhenConnectionSettled([self, session, &outcome] {
            const bool success =
                !sessionNeedsControlledBrowser(session) || self->phase_ == "active";
            outcome.set_value({success, self->message_});
        });
    });
    auto [success, message] = outcome.get_future().get();
    if (!success && errorMessage) *errorMessage = message.empty() ? kLaunchFailedMessage : message;
    return success;
}

bool QuillaroControlledChromeController::startWithSessionAndWait(const LooseValue& session,
                                                                 std::string* errorMessage) {
    return runAndWait(session, true, errorMessage);
}

bool QuillaroControlledChromeController::prepareWithSessionAndWait(const LooseValue& session,
                                                                   std::string* errorMessage) {
    return runAndWait(session, false, errorMessage);
}

bool QuillaroControlledChromeController::openInternalProfileChromeAndWait(
    std::string* errorMessage) {
    return runAndWait(makeProfileBrowserSession(), false, errorMessage);
}

void QuillaroControlledChromeController::cancelPreparationForSession(const LooseValue& session) {
    queue_.async([self = shared_from_this(), session] {
        const LooseValue* folder = valueForKey(session, "controlledChromeUserDataDir");
        if (folder && folder->is_string() && !folder->get_ref<const std::string&>().empty() &&
            folder->get_ref<const std::string&>() == self->profilePath_ &&
            !self->enforcementEnabled_) {
            self->releaseControlOnQueueWithMessage(kReleasedMessage);
        }
    });
}

void QuillaroControlledChromeController::releaseControlKeepingBrowser() {
    queue_.async(
        [self = shared_from_this()] { self->releaseControlOnQueueWithMessage(kReleasedMessage); });
}

void QuillaroControlledChromeController::stop() {
    queue_.async([self = shared_from_this()] { self->stopOnQueueWithMessage(kIdleMessage); });
}

LooseValue QuillaroControlledChromeController::statusPayload() {
    if (queue_.isCurrent()) {
        throw std::logic_error("the controlled browser's status was read on its own queue");
    }
    std::promise<LooseValue> payload;
    queue_.async([self = shared_from_this(), &payload] {
        self->notifyWhenConnectionSettled(
            [self, &payload] { payload.set_value(self->statusPayloadOnQueue()); });
    });
    return payload.get_future().get();
}

}  // namespace quillaro::app
