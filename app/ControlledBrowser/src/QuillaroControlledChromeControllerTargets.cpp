// The controller's DevTools targets: discovery of every page and frame, attachment in flattened
// mode, targets held until their enforcement is set up, the browser-wide interception, page
// events and the guard each page runs first in a new document.

#include <set>

#include "DevToolsMessageFields.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"
#include "quillaro/app/WebsiteRules.hpp"

namespace quillaro::app {
namespace {

using devtools::dictionaryForKey;
using devtools::enforcementMode;
using devtools::stringForKey;
using devtools::websitesNonEmpty;

// Document requests, paused before they are sent; and the requests a document makes of itself
// without asking (its icon): a blocked document answered in place at a refused address would
// otherwise have the browser fetch the refused site's icon.
LooseValue documentInterceptionPatterns() {
    return LooseValue::array(
        {{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}},
         {{"urlPattern", "*"}, {"resourceType", "Other"}, {"requestStage", "Request"}}});
}

bool isTrackedTargetType(std::string_view type) { return type == "page" || type == "iframe"; }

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

void QuillaroControlledChromeController::reopenLastSessionTabs() {
    // Only once enforcement is on. Chrome handles the commands in order: each tab is made after
    // auto-attachment and the browser-wide interception are on, so it waits for its own setup and
    // its first document request is paused and judged like any new tab's.
    std::vector<std::string> urls;
    urls.swap(tabsToReopen_);
    for (const std::string& url : urls) sendCommand("Target.createTarget", {{"url", url}}, "");
}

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
    // A target held for us runs no script of its page until the browser has answered the
    // commands that set up its enforcement. Chrome does not hold everything else: a tab it made
    // at an address has asked for its document, and a tab it made blank may have finished its
    // blank load, before we release it (or even see it). Its document requests are safe only
    // because the browser-wide interception pauses every one of them, attached or not; a blank
    // load is no request, so such a tab is looked at once its page events are on.
    // (Commands that its page must answer, such as "Page.enable", are not waited for: the page
    // answers them only once it is released.)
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
    if (!waiting) {
        requestFrameTreeForSessionID(sessionID);
    } else if (type == "page" && isAboutBlankURL(stringForKey(targetInfo, "url"))) {
        // (A page that opened it shows "" here, and its first navigation, if any, comes once it
        // runs, with its events on; a tab made at an address shows that address.)
        lookAtNewBlankTab(sessionID);
    }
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

}  // namespace quillaro::app
