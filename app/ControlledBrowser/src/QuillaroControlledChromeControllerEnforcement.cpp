// The controller's enforcement decisions: intercepted document requests let through or answered
// with the blocked document, top-level pages and frames that show a refused address sent to the
// blocked page, and the per-pass re-judging of what pages show. (Blank pages and the welcome page
// have a file of their own.)

#include <algorithm>
#include <vector>

#include "DevToolsMessageFields.hpp"
#include "quillaro/app/Base64.hpp"
#include "quillaro/app/GeneratedPages.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"
#include "quillaro/app/UrlComponents.hpp"
#include "quillaro/app/WebsiteRules.hpp"

namespace quillaro::app {

using devtools::dictionaryForKey;
using devtools::enforcementMode;
using devtools::stringForKey;
using devtools::websitesNonEmpty;
using devtools::websitesOf;

void QuillaroControlledChromeController::handlePageFrameTreeResult(const LooseValue& result,
                                                                   const std::string& sessionID) {
    // Every frame the target shows is judged: its top frame as the page, the others as frames.
    const LooseValue& tree = dictionaryForKey(result, "frameTree");
    const LooseValue& frame = dictionaryForKey(tree, "frame");
    if (pageSessionIDs_.contains(sessionID) && stringForKey(frame, "parentId").empty()) {
        // (A tree asked for earlier may show a blocked document answered in place that is still
        // loading: the page's load event has it judged.)
        if (!showsAnswerInPlaceStillLoading(sessionID)) {
            judgeTopFrameDocument(stringForKey(frame, "url"), stringForKey(frame, "loaderId"),
                                  sessionID);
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
        blockedRedirects_.erase(sessionID);       // and what it shows now is judged afresh
        noteTopFrameCommitted(stringForKey(frame, "url"), stringForKey(frame, "loaderId"),
                              sessionID);
        // The blocked document answered in place is shown now; the page goes on to the blocked
        // page's own address once it has loaded (`handlePageLoadEventFired`).
        if (takeTopFrameAnsweredInPlace(frame, sessionID)) {
            if (enforcementEnabled_) currentURL_ = stringForKey(frame, "url");
            return;
        }
        judgeTopFrameDocument(stringForKey(frame, "url"), stringForKey(frame, "loaderId"),
                              sessionID);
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
    std::string blocked = blockedPageURL(url, mode);
    // One at a time: a second navigation to the same blocked page would only cut short the one
    // Chrome is still carrying out (on a slow machine, every pass would cut short the last).
    const auto sent = blockedRedirects_.find(sessionID);
    if (sent != blockedRedirects_.end() && sent->second.url == blocked) return;
    const std::int64_t before = nextMessageID_;
    sendCommand("Page.navigate", {{"url", blocked}}, sessionID);
    if (nextMessageID_ != before) {
        blockedRedirects_[sessionID] = BlockedRedirect{std::move(blocked), nextMessageID_};
    }
}

void QuillaroControlledChromeController::handleNavigatedWithinDocument(
    const LooseValue& params, const std::string& sessionID) {
    // Only the top frame's own fragment or history changes are the page's; a child frame's
    // (a srcdoc frame moving to "about:srcdoc#x", say) is judged as that frame's.
    const std::string frameID = stringForKey(params, "frameId");
    const std::string url = stringForKey(params, "url");
    if (isTopFrameOf(sessionID, frameID) && pageSessionIDs_.contains(sessionID)) {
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
    // stopped loading, never in passing. Only a blank document whose welcome navigation Chrome
    // answered as failed is sent again (`resendFailedWelcomeNavigation`).
    const LooseValue& frame = dictionaryForKey(dictionaryForKey(result, "frameTree"), "frame");
    if (pageSessionIDs_.contains(sessionID) && isAboutBlankURL(stringForKey(frame, "url")) &&
        !resendFailedWelcomeNavigation(stringForKey(frame, "url"), stringForKey(frame, "loaderId"),
                                       sessionID)) {
        return;
    }
    handlePageFrameTreeResult(result, sessionID);
}

bool QuillaroControlledChromeController::isTopFrameOf(const std::string& sessionID,
                                                      const std::string& frameID) const {
    const auto target = targetIDsBySession_.find(sessionID);
    return target != targetIDsBySession_.end() && target->second == frameID;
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
    noteFrameSetOff(stringForKey(params, "frameId"), url);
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
    const bool topFrame = std::ranges::any_of(
        pageSessionIDs_, [&](const std::string& page) { return isTopFrameOf(page, frameID); });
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
    if (isTopFrameOf(sessionID, stringForKey(params, "frameId"))) {
        pagesLoadedSinceStart_.erase(sessionID);
        // (Only a new blank tab's first look cares: nothing of ours has gone to it yet.)
        blankTabsStandingStill_.erase(sessionID);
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

}  // namespace quillaro::app
