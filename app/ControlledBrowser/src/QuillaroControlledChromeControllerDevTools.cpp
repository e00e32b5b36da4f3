// The controller's DevTools client: the connection to Chrome's browser endpoint, target discovery
// and attachment, and the enforcement decisions on intercepted requests and top-level pages.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "quillaro/app/Base64.hpp"
#include "quillaro/app/GeneratedPages.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"
#include "quillaro/app/SessionPredicates.hpp"
#include "quillaro/app/UrlComponents.hpp"
#include "quillaro/app/WebsiteRules.hpp"

namespace quillaro::app {
namespace {

constexpr std::uint16_t kNormalClosure = 1000;
// How long a release waits for Chrome to answer its commands before it is over regardless.
constexpr auto kReleaseAnswerLimit = std::chrono::seconds(3);

const LooseValue& emptyObject() {
    static const LooseValue empty = LooseValue::object();
    return empty;
}

// The member `key` of `dictionary` when it is a dictionary, else an empty dictionary.
const LooseValue& dictionaryForKey(const LooseValue& dictionary, std::string_view key) {
    const LooseValue* value = valueForKey(dictionary, key);
    return isDictionary(value) ? *value : emptyObject();
}

std::string stringForKey(const LooseValue& dictionary, std::string_view key) {
    return stringOrDefault(valueForKey(dictionary, key), "");
}

// The command id of a response: a whole number (booleans count as numbers), else none.
std::optional<std::int64_t> commandIDOf(const LooseValue* value) {
    if (!isNumber(value)) return std::nullopt;
    if (value->is_number_float()) {
        const double number = value->get<double>();
        if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
    }
    return integerOrDefault(value, 0);
}

bool websitesNonEmpty(const LooseValue& session) {
    const LooseValue* websites = valueForKey(session, "websites");
    return isArray(websites) && !websites->empty();
}

const LooseValue& websitesOf(const LooseValue& session) {
    static const LooseValue none;
    const LooseValue* websites = valueForKey(session, "websites");
    return websites ? *websites : none;
}

std::string enforcementMode(const LooseValue& session) {
    return normalizeWebsiteMode(valueForKey(session, "websiteMode"), kWebsiteModeAllowlist);
}

// Document requests, paused before they are sent; and the requests a document makes of itself
// without asking (its icon): a blocked document answered in place at a refused address would
// otherwise have the browser fetch the refused site's icon.
LooseValue documentInterceptionPatterns() {
    return LooseValue::array(
        {{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}},
         {{"urlPattern", "*"}, {"resourceType", "Other"}, {"requestStage", "Request"}}});
}

bool isTrackedTargetType(std::string_view type) { return type == "page" || type == "iframe"; }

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

// The guard that runs first in every new document of a page, before any script of the document
// itself (everything a stopped document holds after it is parsed as plain text, so none of it
// runs):
// - A document that Chrome fetched ahead of the navigation (its preloading, should it be on
//   despite the controlled profile's setting) reached the page without a request that
//   interception paused: it stops and loads again, through interception, which judges it.
// - In allow-list mode, where every such document is refused, a top-level document that a page
//   made from its own data (a "blob:" address) stops too, and the top-level judgement then sends
//   the tab to the blocked page.
constexpr std::string_view kFetchedAheadGuard =
    "if(performance.getEntriesByType('navigation').some(function(n){"
    "return n.deliveryType==='navigational-prefetch';})){"
    "document.write('<plaintext>');location.reload();}";
constexpr std::string_view kMadeDocumentGuard =
    "else if(window===window.top&&location.protocol==='blob:'){document.write('<plaintext>');}";

std::string documentGuardSource(std::string_view mode) {
    std::string source(kFetchedAheadGuard);
    if (mode == kWebsiteModeAllowlist) source += kMadeDocumentGuard;
    return source;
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

void QuillaroControlledChromeController::reopenLastSessionTabs() {
    // Only once enforcement is on. Chrome handles the commands in order: each tab is made after
    // auto-attachment and the browser-wide interception are on, so it waits for its own setup and
    // its first document request is paused and judged like any new tab's.
    std::vector<std::string> urls;
    urls.swap(tabsToReopen_);
    for (const std::string& url : urls) sendCommand("Target.createTarget", {{"url", url}}, "");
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
        // that stays blank is found (it never reports a navigation).
        // (A blocked document answered in place is judged at its load event instead.)
        const auto target = targetIDsBySession_.find(sessionID);
        if (enforcementEnabled_ && pageSessionIDs_.contains(sessionID) &&
            !pagesShowingAnswerInPlace_.contains(sessionID) &&
            target != targetIDsBySession_.end() &&
            stringForKey(params, "frameId") == target->second) {
            requestFrameTreeForSessionID(sessionID);
        }
    } else if (method == "Page.frameStartedLoading") {
        handlePageFrameStartedLoading(params, sessionID);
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
    } else if (context.method == "Page.getFrameTree") {
        if (rejudgeCommandIDs_.erase(*id) > 0) {
            handleRejudgedFrameTree(result, context.sessionID);
        } else {
            handlePageFrameTreeResult(result, context.sessionID);
        }
    }
}

// ---- Targets ----

void QuillaroControlledChromeController::attachToBrowserTargets() {
    sendCommand("Target.setDiscoverTargets", {{"discover", true}}, "");
    // New targets wait until their interception is on (see `handleAttachedTarget`).
    sendCommand("Target.setAutoAttach",
                {{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", true}}, "");
    sendCommand("Target.getTargets", LooseValue::object(), "");
}

void QuillaroControlledChromeController::enableBrowserEnforcement() {
    enforcementEnabled_ = true;
    attachToBrowserTargets();
    enableFetchForAttachedSessions();
    reopenLastSessionTabs();
    rejudgeTopFrames();
}

void QuillaroControlledChromeController::handleTargetListResult(const LooseValue& result) {
    const LooseValue* targetInfos = valueForKey(result, "targetInfos");
    if (!isArray(targetInfos)) return;
    for (const LooseValue& info : *targetInfos) {
        if (!isDictionary(info)) continue;
        const std::string targetID = stringForKey(info, "targetId");
        const std::string type = stringForKey(info, "type");
        if (targetID.empty() || !isTrackedTargetType(type)) continue;
        if (attachedTargetIDs_.contains(targetID) || requestedTargetIDs_.contains(targetID)) {
            continue;
        }
        requestedTargetIDs_.insert(targetID);
        sendCommand("Target.attachToTarget", {{"targetId", targetID}, {"flatten", true}}, "");
    }
}

void QuillaroControlledChromeController::handleAttachedTarget(const LooseValue& params) {
    const std::string sessionID = stringForKey(params, "sessionId");
    const LooseValue& targetInfo = dictionaryForKey(params, "targetInfo");
    const std::string type = stringForKey(targetInfo, "type");
    const std::string targetID = stringForKey(targetInfo, "targetId");
    const bool waiting = truthOrDefault(valueForKey(params, "waitingForDebugger"), false);
    if (sessionID.empty()) return;
    if (!isTrackedTargetType(type)) {
        // Workers and other kinds are not tracked, but one held for us must not stay held.
        if (waiting) releaseWaitingTarget(sessionID);
        return;
    }

    attachedSessionIDs_.insert(sessionID);
    if (!targetID.empty()) {
        attachedTargetIDs_.insert(targetID);
        requestedTargetIDs_.erase(targetID);
        targetIDsBySession_[sessionID] = targetID;
    }
    if (type == "page") pageSessionIDs_.insert(sessionID);

    if (!enforcementEnabled_) {
        if (waiting) releaseWaitingTarget(sessionID);
        return;
    }
    // A target that waits for us has not loaded anything yet: it runs once the browser has
    // answered the commands that set up its enforcement, so its first document request is
    // already paused. (Commands that its page must answer, such as "Page.enable", are not waited
    // for: the page does not run before it is released.) (Its frame tree would show only the
    // initial blank document; it is judged once it has stopped loading.)
    // Document requests of every target are paused by the browser-wide interception alone (a
    // second, per-target interception would pause each of them twice): a held target also waits
    // until that is on.
    if (waiting) {
        setupCommandsBySession_[sessionID] = 0;
        if (!browserInterceptionOn_) {
            ++setupCommandsBySession_[sessionID];
            sessionsAwaitingBrowserInterception_.insert(sessionID);
        }
    }
    // Frames of this target that run in a process of their own (and their workers) are attached
    // in turn, held like this one, so that no frame at any depth loads unjudged.
    sendSetupCommand("Target.setAutoAttach",
                     {{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", true}},
                     sessionID);
    // Page events and the frame tree for frames too: what an out-of-process frame already shows
    // and where it goes next are judged like a page's child frames.
    // Documents a service worker would answer go to the network, where interception judges them
    // (the bypass holds only while the target's network events are on).
    sendCommand("Network.enable", {{"maxTotalBufferSize", 0}, {"maxResourceBufferSize", 0}},
                sessionID);
    sendCommand("Network.setBypassServiceWorker", {{"bypass", true}}, sessionID);
    // (The guard runs only in pages whose page events are on.)
    enablePageEventsForSessionID(sessionID);
    if (type == "page") updateDocumentGuard(sessionID);
    if (!waiting) requestFrameTreeForSessionID(sessionID);
    if (waiting && setupCommandsBySession_[sessionID] == 0) releaseWaitingTarget(sessionID);
}

void QuillaroControlledChromeController::sendSetupCommand(std::string_view method,
                                                          LooseValue params,
                                                          const std::string& sessionID) {
    const std::int64_t before = nextMessageID_;
    sendCommand(method, std::move(params), sessionID);
    const auto waiting = setupCommandsBySession_.find(sessionID);
    if (waiting == setupCommandsBySession_.end() || nextMessageID_ == before) return;
    ++waiting->second;
    setupCommandIDs_[nextMessageID_] = sessionID;
}

void QuillaroControlledChromeController::retireSetupCommand(std::int64_t id) {
    const auto found = setupCommandIDs_.find(id);
    if (found == setupCommandIDs_.end()) return;
    const std::string sessionID = found->second;
    setupCommandIDs_.erase(found);
    const auto waiting = setupCommandsBySession_.find(sessionID);
    if (waiting == setupCommandsBySession_.end()) return;
    if (--waiting->second <= 0) releaseWaitingTarget(sessionID);
}

void QuillaroControlledChromeController::releaseWaitingTarget(const std::string& sessionID) {
    setupCommandsBySession_.erase(sessionID);
    sendCommand("Runtime.runIfWaitingForDebugger", LooseValue::object(), sessionID);
}

void QuillaroControlledChromeController::enableFetchForAttachedSessions() {
    // Interception at browser level: it pauses the document requests of every target, attached
    // or not yet, the first request of a new tab included.
    enableFetchForSessionID("");
    const std::set<std::string> pages = pageSessionIDs_;
    for (const std::string& sessionID : pages) {
        enablePageEventsForSessionID(sessionID);
        updateDocumentGuard(sessionID);
    }
}

void QuillaroControlledChromeController::updateDocumentGuard(const std::string& sessionID) {
    const bool wanted =
        enforcementEnabled_ && pageSessionIDs_.contains(sessionID) && websitesNonEmpty(session_);
    const std::string source = wanted ? documentGuardSource(enforcementMode(session_)) : "";
    auto installed = documentGuards_.find(sessionID);
    // A guard of the other mode is taken away first (once the browser has named it).
    if (installed != documentGuards_.end() && installed->second.source != source &&
        !installed->second.identifier.empty()) {
        sendCommand("Page.removeScriptToEvaluateOnNewDocument",
                    {{"identifier", installed->second.identifier}}, sessionID);
        documentGuards_.erase(installed);
        installed = documentGuards_.end();
    }
    if (wanted && installed == documentGuards_.end()) {
        documentGuards_[sessionID] = InstalledDocumentGuard{"", source};  // named by the answer
        const std::int64_t before = nextMessageID_;
        // Not waited for by a held target: its page answers it only once it runs, and it takes
        // it before the command that lets it run.
        sendCommand("Page.addScriptToEvaluateOnNewDocument", {{"source", source}}, sessionID);
        if (nextMessageID_ != before) documentGuardCommandIDs_[nextMessageID_] = sessionID;
    }
}

void QuillaroControlledChromeController::enablePageEventsForSessionID(
    const std::string& sessionID) {
    if (!sessionID.empty()) sendCommand("Page.enable", LooseValue::object(), sessionID);
}

void QuillaroControlledChromeController::requestFrameTreeForSessionID(
    const std::string& sessionID) {
    if (!sessionID.empty()) sendCommand("Page.getFrameTree", LooseValue::object(), sessionID);
}

void QuillaroControlledChromeController::enableFetchForSessionID(const std::string& sessionID) {
    const std::int64_t before = nextMessageID_;
    sendCommand("Fetch.enable", {{"patterns", documentInterceptionPatterns()}}, sessionID);
    if (sessionID.empty() && nextMessageID_ != before) {
        browserInterceptionCommandIDs_.insert(nextMessageID_);
    }
}

void QuillaroControlledChromeController::handleBrowserInterceptionAnswer(bool enabled) {
    if (enabled) browserInterceptionOn_ = true;
    // Held targets wait for the first answer only (an error leaves nothing better to wait for;
    // the next pass asks again).
    std::set<std::string> waiting;
    waiting.swap(sessionsAwaitingBrowserInterception_);
    for (const std::string& sessionID : waiting) {
        const auto count = setupCommandsBySession_.find(sessionID);
        if (count != setupCommandsBySession_.end() && --count->second <= 0) {
            releaseWaitingTarget(sessionID);
        }
    }
}

void QuillaroControlledChromeController::disableFetchForAttachedSessions() {
    sendCommand("Fetch.disable", LooseValue::object(), "");
    const std::set<std::string> attached = attachedSessionIDs_;
    for (const std::string& sessionID : attached) {
        sendCommand("Fetch.disable", LooseValue::object(), sessionID);
    }
}

// ---- Enforcement ----

void QuillaroControlledChromeController::handlePageFrameTreeResult(const LooseValue& result,
                                                                   const std::string& sessionID) {
    // Every frame the target shows is judged: its top frame as the page, the others as frames.
    const LooseValue& tree = dictionaryForKey(result, "frameTree");
    const LooseValue& frame = dictionaryForKey(tree, "frame");
    if (pageSessionIDs_.contains(sessionID) && stringForKey(frame, "parentId").empty()) {
        // (A tree asked for earlier may show a blocked document answered in place that is still
        // loading: the page's load event has it judged.)
        if (!showsAnswerInPlaceStillLoading(sessionID)) {
            enforceTopLevelNavigationURL(stringForKey(frame, "url"), sessionID);
        }
    } else {
        enforceChildFrame(stringForKey(frame, "id"), stringForKey(frame, "url"), sessionID);
    }
    std::vector<const LooseValue*> pending;
    const auto addChildren = [&pending](const LooseValue& node) {
        const LooseValue* children = valueForKey(node, "childFrames");
        if (!isArray(children)) return;
        for (const LooseValue& child : *children) {
            if (isDictionary(child)) pending.push_back(&child);
        }
    };
    addChildren(tree);
    while (!pending.empty()) {
        const LooseValue& node = *pending.back();
        pending.pop_back();
        const LooseValue& child = dictionaryForKey(node, "frame");
        enforceChildFrame(stringForKey(child, "id"), stringForKey(child, "url"), sessionID);
        addChildren(node);
    }
}

void QuillaroControlledChromeController::handlePageFrameNavigated(const LooseValue& params,
                                                                  const std::string& sessionID) {
    const LooseValue& frame = dictionaryForKey(params, "frame");
    if (pageSessionIDs_.contains(sessionID) && stringForKey(frame, "parentId").empty()) {
        redirectingSessionIDs_.erase(sessionID);  // the page has moved on
        // The blocked document answered in place is shown now; the page goes on to the blocked
        // page's own address once it has loaded (`handlePageLoadEventFired`).
        if (takeTopFrameAnsweredInPlace(frame, sessionID)) {
            if (enforcementEnabled_) currentURL_ = stringForKey(frame, "url");
            return;
        }
        enforceTopLevelNavigationURL(stringForKey(frame, "url"), sessionID);
        return;
    }
    // A child frame, or the root of an out-of-process frame's own target.
    enforceChildFrame(stringForKey(frame, "id"), stringForKey(frame, "url"), sessionID);
}

void QuillaroControlledChromeController::enforceChildFrame(const std::string& frameID,
                                                           const std::string& url,
                                                           const std::string& sessionID) {
    if (!enforcementEnabled_ || sessionID.empty() || frameID.empty() || url.empty()) return;
    if (!attachedSessionIDs_.contains(sessionID) || !websitesNonEmpty(session_)) return;
    // Only web documents are judged in frames, as interception judges them; blank, srcdoc,
    // data and blob frames belong to the page that made them.
    if (isGeneratedPageURL(url) || !startsWithWebScheme(url)) return;
    const std::string mode = enforcementMode(session_);
    if (isURLAllowed(url, websitesOf(session_), mode)) return;
    sendCommand("Page.navigate", {{"url", blockedPageURL(url, mode)}, {"frameId", frameID}},
                sessionID);
}

void QuillaroControlledChromeController::enforceTopLevelNavigationURL(
    const std::string& url, const std::string& sessionID) {
    if (!enforcementEnabled_ || sessionID.empty() || url.empty()) return;
    if (!pageSessionIDs_.contains(sessionID) || !websitesNonEmpty(session_)) return;

    const std::string mode = enforcementMode(session_);
    if (isGeneratedPageURL(url)) return;
    if (isAboutBlankURL(url)) {
        currentURL_ = url;
        redirectingSessionIDs_.insert(sessionID);
        sendCommand("Page.navigate", {{"url", welcomePageURL()}}, sessionID);
        return;
    }
    currentURL_ = url;
    if (isURLAllowed(url, websitesOf(session_), mode)) return;
    redirectingSessionIDs_.insert(sessionID);
    sendCommand("Page.navigate", {{"url", blockedPageURL(url, mode)}}, sessionID);
}

void QuillaroControlledChromeController::handleNavigatedWithinDocument(
    const LooseValue& params, const std::string& sessionID) {
    // Only the top frame's own fragment or history changes are the page's; a child frame's
    // (a srcdoc frame moving to "about:srcdoc#x", say) is judged as that frame's.
    const std::string frameID = stringForKey(params, "frameId");
    const std::string url = stringForKey(params, "url");
    const auto target = targetIDsBySession_.find(sessionID);
    const bool topFrame = target != targetIDsBySession_.end() && frameID == target->second;
    if (topFrame && pageSessionIDs_.contains(sessionID)) {
        enforceTopLevelNavigationURL(url, sessionID);
    } else {
        enforceChildFrame(frameID, url, sessionID);
    }
}

void QuillaroControlledChromeController::handleJavaScriptDialogOpening(
    const LooseValue& params, const std::string& sessionID) {
    // A refused page that asks "Leave site?" is left: the question is answered when the page is
    // one we are sending away, or the frame asking shows a refused site. Every other dialog
    // (alerts, confirmations, prompts, and the questions of allowed pages) is the person's.
    if (!enforcementEnabled_ || sessionID.empty() || !attachedSessionIDs_.contains(sessionID)) {
        return;
    }
    if (stringForKey(params, "type") != "beforeunload") return;
    const std::string url = stringForKey(params, "url");
    const bool refusedFrame = websitesNonEmpty(session_) && startsWithWebScheme(url) &&
                              !isURLAllowed(url, websitesOf(session_), enforcementMode(session_));
    if (!redirectingSessionIDs_.contains(sessionID) && !refusedFrame) return;
    sendCommand("Page.handleJavaScriptDialog", {{"accept", true}}, sessionID);
}

void QuillaroControlledChromeController::rejudgeTopFrames() {
    // Each pass asks every page what it shows, so that a refused page that stayed (its redirect
    // held up, or its site refused only since the rules changed) is sent away again. Frames that
    // run in a process of their own are missing from their page's tree: each such frame target is
    // asked for its own.
    const std::set<std::string> targets = attachedSessionIDs_;
    for (const std::string& sessionID : targets) {
        const std::int64_t before = nextMessageID_;
        requestFrameTreeForSessionID(sessionID);
        if (nextMessageID_ != before) rejudgeCommandIDs_.insert(nextMessageID_);
    }
}

void QuillaroControlledChromeController::handleRejudgedFrameTree(const LooseValue& result,
                                                                 const std::string& sessionID) {
    // A blank page may be a new tab on its way to its first address; it is judged once it has
    // stopped loading, never in passing.
    const LooseValue& frame = dictionaryForKey(dictionaryForKey(result, "frameTree"), "frame");
    if (pageSessionIDs_.contains(sessionID) && isAboutBlankURL(stringForKey(frame, "url"))) return;
    handlePageFrameTreeResult(result, sessionID);
}

void QuillaroControlledChromeController::handleFetchRequestPaused(const LooseValue& params,
                                                                  const std::string& sessionID) {
    const std::string requestID = stringForKey(params, "requestId");
    const LooseValue& request = dictionaryForKey(params, "request");
    const std::string url = stringForKey(request, "url");
    const std::string resourceType = stringForKey(params, "resourceType");
    if (requestID.empty()) return;
    if (resourceType == "Other") {
        // Refused sites are asked for nothing of the kind.
        if (websitesNonEmpty(session_) &&
            !isURLAllowed(url, websitesOf(session_), enforcementMode(session_))) {
            sendCommand("Fetch.failRequest",
                        {{"requestId", requestID}, {"errorReason", "BlockedByClient"}}, sessionID);
        } else {
            continueRequest(requestID, sessionID);
        }
        return;
    }
    if (!resourceType.empty() && resourceType != "Document") {
        continueRequest(requestID, sessionID);
        return;
    }
    currentURL_ = url;
    if (!websitesNonEmpty(session_)) {
        continueRequest(requestID, sessionID);
        return;
    }
    const std::string mode = enforcementMode(session_);
    if (isURLAllowed(url, websitesOf(session_), mode)) {
        continueRequest(requestID, sessionID);
    } else {
        rememberTopFrameAnsweredInPlace(params);
        fulfillBlockedRequest(requestID, url, sessionID, mode);
    }
}

void QuillaroControlledChromeController::rememberTopFrameAnsweredInPlace(
    const LooseValue& pausedParams) {
    // A navigation's paused request carries the navigation's loader id as its network id.
    const std::string navigation = stringForKey(pausedParams, "networkId");
    const std::string frameID = stringForKey(pausedParams, "frameId");
    if (navigation.empty() || frameID.empty() || !enforcementEnabled_) return;
    bool topFrame = false;
    for (const std::string& page : pageSessionIDs_) {
        const auto target = targetIDsBySession_.find(page);
        if (target != targetIDsBySession_.end() && target->second == frameID) topFrame = true;
    }
    if (!topFrame) return;
    // Navigations cut short never commit; a bound keeps their ids from piling up.
    if (navigationsAnsweredInPlace_.size() >= 256) navigationsAnsweredInPlace_.clear();
    navigationsAnsweredInPlace_.insert(navigation);
}

bool QuillaroControlledChromeController::takeTopFrameAnsweredInPlace(const LooseValue& frame,
                                                                     const std::string& sessionID) {
    pagesShowingAnswerInPlace_.erase(sessionID);
    const std::string loaderID = stringForKey(frame, "loaderId");
    if (loaderID.empty() || navigationsAnsweredInPlace_.erase(loaderID) == 0) return false;
    pagesShowingAnswerInPlace_.insert(sessionID);
    // The page's load event may come before the commit is reported (they travel apart).
    if (pagesLoadedSinceStart_.contains(sessionID)) requestFrameTreeForSessionID(sessionID);
    return true;
}

bool QuillaroControlledChromeController::showsAnswerInPlaceStillLoading(
    const std::string& sessionID) const {
    return pagesShowingAnswerInPlace_.contains(sessionID) &&
           !pagesLoadedSinceStart_.contains(sessionID);
}

void QuillaroControlledChromeController::handlePageFrameStartedLoading(
    const LooseValue& params, const std::string& sessionID) {
    const auto target = targetIDsBySession_.find(sessionID);
    if (target != targetIDsBySession_.end() && stringForKey(params, "frameId") == target->second) {
        pagesLoadedSinceStart_.erase(sessionID);
    }
}

void QuillaroControlledChromeController::handlePageLoadEventFired(const std::string& sessionID) {
    if (!pageSessionIDs_.contains(sessionID)) return;
    pagesLoadedSinceStart_.insert(sessionID);
    // A page showing a blocked document answered in place has loaded it: it is judged afresh
    // and moves on to the blocked page's address (it stays marked until its next commit).
    if (enforcementEnabled_ && pagesShowingAnswerInPlace_.contains(sessionID)) {
        requestFrameTreeForSessionID(sessionID);
    }
}

void QuillaroControlledChromeController::continueRequest(const std::string& requestID,
                                                         const std::string& sessionID) {
    sendCommand("Fetch.continueRequest", {{"requestId", requestID}}, sessionID);
}

void QuillaroControlledChromeController::fulfillBlockedRequest(const std::string& requestID,
                                                               const std::string& url,
                                                               const std::string& sessionID,
                                                               const std::string& mode) {
    LooseValue headers = LooseValue::array();
    headers.push_back({{"name", "Content-Type"}, {"value", "text/html; charset=utf-8"}});
    headers.push_back({{"name", "Cache-Control"}, {"value", "no-store"}});
    sendCommand("Fetch.fulfillRequest",
                {{"requestId", requestID},
                 {"responseCode", 200},
                 {"responseHeaders", std::move(headers)},
                 {"body", encodeBase64(blockedPageHTML(url, mode))}},
                sessionID);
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
