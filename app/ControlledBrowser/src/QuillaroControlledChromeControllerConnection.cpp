// The controller's DevTools connection: opening it (a WebSocket or the launched Chrome's pipe),
// receiving and dispatching Chrome's messages, sending commands, and letting go of Chrome on a
// release (a released pipe is kept and drained).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "DevToolsMessageFields.hpp"
#include "quillaro/app/GeneratedPages.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"
#include "quillaro/app/SessionPredicates.hpp"
#include "quillaro/app/UrlComponents.hpp"

namespace quillaro::app {
namespace {

using devtools::dictionaryForKey;
using devtools::stringForKey;

constexpr std::uint16_t kNormalClosure = 1000;
// How long a release waits for Chrome to answer its commands before it is over regardless.
constexpr auto kReleaseAnswerLimit = std::chrono::seconds(3);

// The command id of a response: a whole number (booleans count as numbers), else none.
std::optional<std::int64_t> commandIDOf(const LooseValue* value) {
    if (!isNumber(value)) return std::nullopt;
    if (value->is_number_float()) {
        const double number = value->get<double>();
        if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
    }
    return integerOrDefault(value, 0);
}

// The wire text of one command, or none when it holds text that is not UTF-8 (strings taken from
// Chrome may hold such bytes).
std::optional<std::string> commandText(std::int64_t id, std::string_view method, LooseValue params,
                                       std::string_view sessionID) {
    LooseValue command = {
        {"id", id},
        {"method", method},
        {"params", isDictionary(params) ? std::move(params) : LooseValue::object()}};
    if (!sessionID.empty()) command["sessionId"] = sessionID;
    try {
        return command.dump(-1, ' ', false, LooseValue::error_handler_t::strict);
    } catch (const LooseValue::type_error&) {
        return std::nullopt;
    }
}

}  // namespace

// ---- Connection ----

void QuillaroControlledChromeController::connectToWebSocketURL(std::string_view url,
                                                               bool enforcementEnabled) {
    const std::optional<UrlComponents> components = parseUrlComponents(url);
    if (!components || components->scheme.empty()) {
        phase_ = "error";
        message_ = "Controlled Chrome DevTools URL is invalid.";
        return;
    }
    if (!webSocketClient_) {
        phase_ = "error";
        message_ = "Controlled Chrome DevTools disconnected.";
        return;
    }
    if (webSocketTask_) closeWebSocketOnQueue();
    openConnection(webSocketClient_->makeConnection(url, queue_.strand()), enforcementEnabled);
    webSocketIsPipe_ = false;
}

void QuillaroControlledChromeController::connectThroughPipe(
    std::shared_ptr<WebSocketConnection> connection, bool enforcementEnabled) {
    if (webSocketTask_) closeWebSocketOnQueue();
    openConnection(std::move(connection), enforcementEnabled);
    webSocketIsPipe_ = true;
}

void QuillaroControlledChromeController::openConnection(std::shared_ptr<WebSocketConnection> task,
                                                        bool enforcementEnabled) {
    webSocketTask_ = task;
    webSocketIsOpen_ = false;
    enforcementEnabled_ = enforcementEnabled;
    phase_ = "starting";
    message_ = "Connecting to controlled Chrome.";

    std::weak_ptr<QuillaroControlledChromeController> weakSelf = weak_from_this();
    std::weak_ptr<WebSocketConnection> weakTask = task;
    task->connect([weakSelf, weakTask](std::optional<WebSocketFailure> failure) {
        auto self = weakSelf.lock();
        auto task = weakTask.lock();
        if (self && task) self->handleConnectCompletion(task, failure);
    });
}

void QuillaroControlledChromeController::keepPipeOpen(
    std::shared_ptr<WebSocketConnection> connection) {
    if (!connection) return;
    keptConnections_.push_back(connection);
    // The pipe's first answer is not waited for: nothing is sent on it but that probe.
    connection->connect([](std::optional<WebSocketFailure>) {});
    drainKeptConnection(connection);
}

void QuillaroControlledChromeController::drainKeptConnection(
    const std::shared_ptr<WebSocketConnection>& connection) {
    std::weak_ptr<QuillaroControlledChromeController> weakSelf = weak_from_this();
    std::weak_ptr<WebSocketConnection> weakConnection = connection;
    connection->receive([weakSelf, weakConnection](std::optional<WebSocketFailure> failure,
                                                   WebSocketMessage message) {
        auto self = weakSelf.lock();
        auto connection = weakConnection.lock();
        if (self && connection) self->handleKeptConnectionCompletion(connection, failure, message);
    });
}

void QuillaroControlledChromeController::handleKeptConnectionCompletion(
    const std::shared_ptr<WebSocketConnection>& connection,
    const std::optional<WebSocketFailure>& failure, const WebSocketMessage& message) {
    if (std::ranges::find(keptConnections_, connection) == keptConnections_.end()) return;
    if (failure) {
        // Chrome has closed it (it ended), or it was closed: let go of it.
        finishRelease(connection);
        connection->close(kNormalClosure);
        std::erase(keptConnections_, connection);
        return;
    }
    if (!message.oversize) handleKeptConnectionMessage(connection, message.data);
    // (A released WebSocket is gone once its release has been answered.)
    if (std::ranges::find(keptConnections_, connection) != keptConnections_.end()) {
        drainKeptConnection(connection);
    }
}

void QuillaroControlledChromeController::handleKeptConnectionMessage(
    const std::shared_ptr<WebSocketConnection>& connection, std::string_view text) {
    if (text.empty()) return;
    const LooseValue parsed = LooseValue::parse(text, nullptr, false);
    if (parsed.is_discarded() || !isDictionary(parsed)) return;
    const std::string method = stringForKey(parsed, "method");
    const LooseValue& params = dictionaryForKey(parsed, "params");
    const std::string sessionID = stringForKey(parsed, "sessionId");
    if (method.empty()) {
        const std::optional<std::int64_t> id = commandIDOf(valueForKey(parsed, "id"));
        const auto pending = pendingReleases_.find(connection);
        if (id && pending != pendingReleases_.end() && *id == pending->second.answerID) {
            finishRelease(connection);
        }
    } else if (method == "Target.attachedToTarget") {
        // A target attached before auto-attachment was off (it may be held for us): it runs on
        // and is let go of, through the session it was attached through.
        const std::string attached = stringForKey(params, "sessionId");
        if (attached.empty()) return;
        if (truthOrDefault(valueForKey(params, "waitingForDebugger"), false)) {
            sendOnKeptConnection(connection, "Runtime.runIfWaitingForDebugger",
                                 LooseValue::object(), attached);
        }
        sendOnKeptConnection(connection, "Target.detachFromTarget", {{"sessionId", attached}},
                             sessionID);
    } else if (method == "Fetch.requestPaused") {
        // Paused before interception was off: it goes on unjudged.
        const std::string requestID = stringForKey(params, "requestId");
        if (!requestID.empty()) {
            sendOnKeptConnection(connection, "Fetch.continueRequest", {{"requestId", requestID}},
                                 sessionID);
        }
    }
}

void QuillaroControlledChromeController::sendOnKeptConnection(
    const std::shared_ptr<WebSocketConnection>& connection, std::string_view method,
    LooseValue params, std::string_view sessionID) {
    std::optional<std::string> text =
        commandText(++nextMessageID_, method, std::move(params), sessionID);
    if (text) connection->sendText(std::move(*text), [](std::optional<WebSocketFailure>) {});
}

void QuillaroControlledChromeController::letGoOfConnection() {
    if (!webSocketTask_) return;
    const bool isPipe = webSocketIsPipe_;
    // A WebSocket whose handshake has not finished has set nothing up: closing it is enough.
    if (!isPipe && !webSocketIsOpen_) return;
    const std::int64_t answerID = webSocketIsOpen_ ? sendReleaseCommands() : 0;
    if (!isPipe && answerID == 0) return;
    std::shared_ptr<WebSocketConnection> connection = std::move(webSocketTask_);
    webSocketTask_.reset();
    keptConnections_.push_back(connection);
    if (answerID > 0) {
        pendingReleases_[connection] = PendingRelease{answerID, !isPipe};
        releaseTimer_.expires_after(kReleaseAnswerLimit);
        std::weak_ptr<QuillaroControlledChromeController> weakSelf = weak_from_this();
        releaseTimer_.async_wait([weakSelf](const boost::system::error_code& error) {
            auto self = weakSelf.lock();
            if (error || !self) return;
            // Chrome has not answered in time: the releases are over regardless (the commands
            // stay queued on a kept pipe).
            std::vector<std::shared_ptr<WebSocketConnection>> late;
            for (const auto& entry : self->pendingReleases_) late.push_back(entry.first);
            for (const auto& connection : late) self->finishRelease(connection);
        });
    }
    // The receive still outstanding on the connection (of its receive loop) goes on as the kept
    // connection's; without one, the kept connection asks for its own.
    if (!receiveOutstanding_) drainKeptConnection(connection);
}

std::int64_t QuillaroControlledChromeController::sendReleaseCommands() {
    // Chrome handles the commands in order. First no new target is attached (and held for us)
    // any more, browser-wide or by any target; a target attached meanwhile is let go of when
    // its event comes (`handleKeptConnectionMessage`).
    const LooseValue autoAttachOff = {
        {"autoAttach", false}, {"flatten", true}, {"waitForDebuggerOnStart", false}};
    sendCommand("Target.setAutoAttach", autoAttachOff, "");
    const std::set<std::string> tracked = attachedSessionIDs_;
    for (const std::string& sessionID : tracked) {
        sendCommand("Target.setAutoAttach", autoAttachOff, sessionID);
    }
    disableFetchForAttachedSessions();
    // The guards go (detaching would take them too; this does not depend on it).
    const std::map<std::string, InstalledDocumentGuard> guards = documentGuards_;
    for (const auto& [sessionID, guard] : guards) {
        if (guard.identifier.empty()) continue;
        sendCommand("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", guard.identifier}},
                    sessionID);
    }
    // Every target runs, held or not, and is detached: those attached through another target
    // through that one, before it, then those attached at browser level.
    std::map<std::string, std::string> sessions = parentSessionIDs_;
    for (const std::string& sessionID : tracked) sessions.try_emplace(sessionID, "");
    for (const auto& [sessionID, parent] : sessions) {
        sendCommand("Runtime.runIfWaitingForDebugger", LooseValue::object(), sessionID);
    }
    for (const bool throughTarget : {true, false}) {
        for (const auto& [sessionID, parent] : sessions) {
            if (parent.empty() == throughTarget) continue;
            sendCommand("Target.detachFromTarget", {{"sessionId", sessionID}}, parent);
        }
    }
    // Last, at browser level: its answer tells that Chrome has taken everything above.
    const std::int64_t before = nextMessageID_;
    sendCommand("Target.setDiscoverTargets", {{"discover", false}}, "");
    return nextMessageID_ != before ? nextMessageID_ : 0;
}

void QuillaroControlledChromeController::finishRelease(
    const std::shared_ptr<WebSocketConnection>& connection) {
    const auto pending = pendingReleases_.find(connection);
    if (pending == pendingReleases_.end()) return;
    const bool close = pending->second.closeWhenAnswered;
    pendingReleases_.erase(pending);
    if (close) {
        connection->close(kNormalClosure);
        std::erase(keptConnections_, connection);
    }
    if (pendingReleases_.empty()) releaseTimer_.cancel();
    settleConnectionWaiters();
}

bool QuillaroControlledChromeController::connectionSettling() const {
    return (webSocketTask_ && !webSocketIsOpen_) || !pendingReleases_.empty();
}

void QuillaroControlledChromeController::handleConnectCompletion(
    const std::shared_ptr<WebSocketConnection>& task,
    const std::optional<WebSocketFailure>& failure) {
    if (task != webSocketTask_ || webSocketIsOpen_) return;  // a connection closed meanwhile
    if (failure) {
        failConnection(failure);
        return;
    }
    webSocketIsOpen_ = true;
    if (webSocketIsPipe_) taskAnswered_ = true;
    phase_ = "active";
    message_ = "Controlled Chrome is enforcing website rules.";
    receiveNextMessage();
    attachToBrowserTargets();
    if (enforcementEnabled_) {
        enableFetchForAttachedSessions();
        reopenLastSessionTabs();
    }
    settleConnectionWaiters();
}

void QuillaroControlledChromeController::notifyWhenConnectionSettled(
    std::function<void()> handler) {
    if (!handler) return;
    if (connectionSettling()) {
        connectionSettledHandlers_.push_back(std::move(handler));
        return;
    }
    queue_.async(std::move(handler));
}

void QuillaroControlledChromeController::settleConnectionWaiters() {
    if (connectionSettling()) return;  // the last of them settles them
    std::vector<std::function<void()>> handlers;
    handlers.swap(connectionSettledHandlers_);
    for (auto& handler : handlers) queue_.async(std::move(handler));
}

void QuillaroControlledChromeController::failConnection(
    const std::optional<WebSocketFailure>& failure) {
    phase_ = sessionNeedsControlledBrowser(session_) ? "error" : "idle";
    message_ = failure && !failure->description.empty()
                   ? failure->description
                   : "Controlled Chrome DevTools disconnected.";
    closeWebSocketOnQueue();
}

void QuillaroControlledChromeController::closeWebSocketOnQueue() {
    if (webSocketTask_) webSocketTask_->close(kNormalClosure);
    webSocketTask_.reset();
    webSocketIsPipe_ = false;
    webSocketIsOpen_ = false;
    receiveOutstanding_ = false;
    attachedSessionIDs_.clear();
    pageSessionIDs_.clear();
    parentSessionIDs_.clear();
    attachedTargetIDs_.clear();
    requestedTargetIDs_.clear();
    pendingCommandContexts_.clear();
    setupCommandsBySession_.clear();
    setupCommandIDs_.clear();
    targetIDsBySession_.clear();
    redirectingSessionIDs_.clear();
    rejudgeCommandIDs_.clear();
    firstLookCommandIDs_.clear();
    blankTabsStandingStill_.clear();
    welcomeNavigations_.clear();
    blockedRedirects_.clear();
    pagesSetOff_.clear();
    committedLoaderIDs_.clear();
    navigationsAnsweredInPlace_.clear();
    pagesShowingAnswerInPlace_.clear();
    pagesLoadedSinceStart_.clear();
    documentGuards_.clear();
    documentGuardCommandIDs_.clear();
    browserInterceptionOn_ = false;
    browserInterceptionCommandIDs_.clear();
    sessionsAwaitingBrowserInterception_.clear();
    tabsToReopen_.clear();
    settleConnectionWaiters();
}

// ---- Receiving ----

void QuillaroControlledChromeController::receiveNextMessage() {
    if (!webSocketTask_ || !webSocketIsOpen_ || receiveOutstanding_) return;
    receiveOutstanding_ = true;
    std::weak_ptr<QuillaroControlledChromeController> weakSelf = weak_from_this();
    std::weak_ptr<WebSocketConnection> weakTask = webSocketTask_;
    webSocketTask_->receive(
        [weakSelf, weakTask](std::optional<WebSocketFailure> failure, WebSocketMessage message) {
            auto self = weakSelf.lock();
            auto task = weakTask.lock();
            if (self && task) self->handleReceiveCompletion(task, failure, message);
        });
}

void QuillaroControlledChromeController::handleReceiveCompletion(
    const std::shared_ptr<WebSocketConnection>& task,
    const std::optional<WebSocketFailure>& failure, const WebSocketMessage& message) {
    if (task != webSocketTask_) {
        // A completion of a closed connection; on one let go of but kept, its receive loop goes
        // on as the kept connection's.
        handleKeptConnectionCompletion(task, failure, message);
        return;
    }
    receiveOutstanding_ = false;
    if (failure) {
        failConnection(failure);
        return;
    }
    // Text frames arrive as UTF-8; binary frames are read as UTF-8 by the JSON parser, which
    // refuses anything else. A message too large for the client was skipped: nothing to read.
    if (!message.oversize) handleWebSocketMessage(message.data);
    receiveNextMessage();
}

void QuillaroControlledChromeController::handleWebSocketMessage(std::string_view text) {
    if (text.empty()) return;
    const LooseValue parsed = LooseValue::parse(text, nullptr, false);
    if (parsed.is_discarded() || !isDictionary(parsed)) return;

    const std::string method = stringForKey(parsed, "method");
    const LooseValue& params = dictionaryForKey(parsed, "params");
    if (method.empty()) {
        if (isNumber(valueForKey(parsed, "id"))) handleCommandResponse(parsed);
        return;
    }
    const std::string sessionID = stringForKey(parsed, "sessionId");
    if (method == "Target.attachedToTarget") {
        if (const std::string attached = stringForKey(params, "sessionId"); !attached.empty()) {
            parentSessionIDs_[attached] = sessionID;
        }
        handleAttachedTarget(params);
    } else if (method == "Target.detachedFromTarget") {
        if (const std::string detached = stringForKey(params, "sessionId"); !detached.empty()) {
            settleCommandsOfSession(detached);
            attachedSessionIDs_.erase(detached);
            pageSessionIDs_.erase(detached);
            parentSessionIDs_.erase(detached);
            setupCommandsBySession_.erase(detached);
            targetIDsBySession_.erase(detached);
            redirectingSessionIDs_.erase(detached);
            pagesShowingAnswerInPlace_.erase(detached);
            pagesLoadedSinceStart_.erase(detached);
            blankTabsStandingStill_.erase(detached);
            welcomeNavigations_.erase(detached);
            blockedRedirects_.erase(detached);
            pagesSetOff_.erase(detached);
            committedLoaderIDs_.erase(detached);
        }
        if (const std::string targetID = stringForKey(params, "targetId"); !targetID.empty()) {
            attachedTargetIDs_.erase(targetID);
            requestedTargetIDs_.erase(targetID);
        }
    } else if (method == "Fetch.requestPaused") {
        handleFetchRequestPaused(params, sessionID);
    } else if (method == "Page.frameNavigated") {
        handlePageFrameNavigated(params, sessionID);
    } else if (method == "Page.frameStoppedLoading") {
        // The top frame has finished loading: judge what it shows now. This is how a new tab
        // that stays blank is found (it never reports a navigation), unless its blank load
        // finished before its page events were on (`lookAtNewBlankTab`).
        // (A blocked document answered in place is judged at its load event instead.)
        if (enforcementEnabled_ && pageSessionIDs_.contains(sessionID) &&
            !pagesShowingAnswerInPlace_.contains(sessionID) &&
            isTopFrameOf(sessionID, stringForKey(params, "frameId"))) {
            requestFrameTreeForSessionID(sessionID);
        }
    } else if (method == "Page.frameStartedLoading") {
        handlePageFrameStartedLoading(params, sessionID);
    } else if (method == "Page.frameStartedNavigating") {
        // (The navigation is judged when it commits; until then the page is on its way.)
        if (isTopFrameOf(sessionID, stringForKey(params, "frameId"))) {
            noteTopFrameStartedNavigating(stringForKey(params, "url"), sessionID);
        }
    } else if (method == "Page.loadEventFired") {
        handlePageLoadEventFired(sessionID);
    } else if (method == "Page.navigatedWithinDocument") {
        handleNavigatedWithinDocument(params, sessionID);
    } else if (method == "Page.javascriptDialogOpening") {
        handleJavaScriptDialogOpening(params, sessionID);
    }
}

void QuillaroControlledChromeController::settleCommandsOfSession(const std::string& sessionID) {
    // A target that is gone answers nothing more: its commands are settled here, as failed, and
    // nothing waits on them any longer.
    std::erase_if(pendingCommandContexts_, [&](const auto& entry) {
        if (entry.second.sessionID != sessionID) return false;
        rejudgeCommandIDs_.erase(entry.first);
        firstLookCommandIDs_.erase(entry.first);
        return true;
    });
    std::erase_if(setupCommandIDs_, [&](const auto& entry) { return entry.second == sessionID; });
    std::erase_if(documentGuardCommandIDs_,
                  [&](const auto& entry) { return entry.second == sessionID; });
    documentGuards_.erase(sessionID);
    sessionsAwaitingBrowserInterception_.erase(sessionID);
}

void QuillaroControlledChromeController::handleCommandResponse(const LooseValue& response) {
    const std::optional<std::int64_t> id = commandIDOf(valueForKey(response, "id"));
    if (!id) return;
    retireSetupCommand(*id);
    const auto found = pendingCommandContexts_.find(*id);
    if (found == pendingCommandContexts_.end()) return;
    const CommandContext context = found->second;
    pendingCommandContexts_.erase(found);

    const LooseValue& result = dictionaryForKey(response, "result");
    if (browserInterceptionCommandIDs_.erase(*id) > 0) {
        handleBrowserInterceptionAnswer(!isDictionary(valueForKey(response, "error")));
    }
    if (const auto guard = documentGuardCommandIDs_.find(*id);
        guard != documentGuardCommandIDs_.end()) {
        const std::string identifier = stringForKey(result, "identifier");
        const auto installed = documentGuards_.find(guard->second);
        if (installed != documentGuards_.end()) {
            if (identifier.empty()) {
                documentGuards_.erase(installed);  // not in place: the next pass asks again
            } else {
                installed->second.identifier = identifier;
            }
        }
        documentGuardCommandIDs_.erase(guard);
    }
    if (context.method == "Target.getTargets") {
        handleTargetListResult(result);
    } else if (context.method == "Page.navigate") {
        handleWelcomeNavigationAnswer(*id, response, context.sessionID);
        if (const auto redirect = blockedRedirects_.find(context.sessionID);
            redirect != blockedRedirects_.end() && redirect->second.commandID == *id) {
            blockedRedirects_.erase(redirect);
        }
    } else if (context.method == "Page.getFrameTree") {
        if (rejudgeCommandIDs_.erase(*id) > 0) {
            handleRejudgedFrameTree(result, context.sessionID);
        } else if (firstLookCommandIDs_.erase(*id) > 0) {
            handleFirstLookFrameTree(result, context.sessionID);
        } else {
            handlePageFrameTreeResult(result, context.sessionID);
        }
    }
}

// ---- Sending ----

void QuillaroControlledChromeController::sendCommand(std::string_view method, LooseValue params,
                                                     std::string_view sessionID) {
    if (!webSocketTask_ || !webSocketIsOpen_ || method.empty()) return;
    const std::int64_t id = ++nextMessageID_;
    pendingCommandContexts_[id] = CommandContext{std::string(method), std::string(sessionID)};

    // A command with text that is not UTF-8 is not sent (its context stays recorded).
    std::optional<std::string> text = commandText(id, method, std::move(params), sessionID);
    if (!text) return;
    std::weak_ptr<QuillaroControlledChromeController> weakSelf = weak_from_this();
    std::weak_ptr<WebSocketConnection> weakTask = webSocketTask_;
    webSocketTask_->sendText(std::move(*text), [weakSelf,
                                                weakTask](std::optional<WebSocketFailure> failure) {
        if (!failure) return;
        auto self = weakSelf.lock();
        auto task = weakTask.lock();
        if (!self || !task || task != self->webSocketTask_) return;
        self->phase_ = "error";
        self->message_ = failure->description.empty() ? "Controlled Chrome DevTools send failed."
                                                      : failure->description;
    });
}

}  // namespace quillaro::app
