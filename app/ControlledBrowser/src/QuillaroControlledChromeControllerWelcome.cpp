// Blank pages and the welcome page: a new tab Chrome made blank is looked at once its page events
// are on, and a blank document goes to the welcome page by one navigation at a time, which never
// overtakes a navigation the page has begun since.

#include "DevToolsMessageFields.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"
#include "quillaro/app/UrlComponents.hpp"

namespace quillaro::app {
namespace {

using devtools::dictionaryForKey;
using devtools::stringForKey;

// Failed welcome navigations of one blank document that are retried at once; past them only the
// enforcement passes retry, one a pass.
constexpr int kWelcomeAttemptsBeforePasses = 3;

}  // namespace

void QuillaroControlledChromeController::lookAtNewBlankTab(const std::string& sessionID) {
    const std::int64_t before = nextMessageID_;
    requestFrameTreeForSessionID(sessionID);
    if (nextMessageID_ == before) return;
    firstLookCommandIDs_.insert(nextMessageID_);
    blankTabsStandingStill_.insert(sessionID);
}

void QuillaroControlledChromeController::handleFirstLookFrameTree(const LooseValue& result,
                                                                  const std::string& sessionID) {
    const bool standingStill = blankTabsStandingStill_.erase(sessionID) > 0;
    const LooseValue& frame = dictionaryForKey(dictionaryForKey(result, "frameTree"), "frame");
    if (!standingStill && isAboutBlankURL(stringForKey(frame, "url"))) return;
    handlePageFrameTreeResult(result, sessionID);
}

void QuillaroControlledChromeController::judgeTopFrameDocument(const std::string& url,
                                                               const std::string& loaderID,
                                                               const std::string& sessionID) {
    const bool blank = isAboutBlankURL(url) && !loaderID.empty();
    if (blank) {
        // Left to the page's own navigation until that commits.
        if (pagesSetOff_.contains(sessionID)) return;
        // A look answered from the document the page showed before its last reported commit (or
        // from one whose commit is still to be reported, and judged then).
        const auto committed = committedLoaderIDs_.find(sessionID);
        if (committed != committedLoaderIDs_.end() && committed->second != loaderID) return;
        const auto sent = welcomeNavigations_.find(sessionID);
        // One welcome navigation at a time; a failed one is sent again only by a fresh look.
        if (sent != welcomeNavigations_.end() &&
            (sent->second.status != WelcomeNavigation::Status::failed ||
             sent->second.blankLoaderID == loaderID)) {
            return;
        }
        sendWelcomeNavigation(url, loaderID, sessionID, 1);
        return;
    }
    enforceTopLevelNavigationURL(url, sessionID);
}

void QuillaroControlledChromeController::sendWelcomeNavigation(const std::string& url,
                                                               const std::string& loaderID,
                                                               const std::string& sessionID,
                                                               int attempt) {
    const std::int64_t before = nextMessageID_;
    enforceTopLevelNavigationURL(url, sessionID);
    if (nextMessageID_ == before) return;
    welcomeNavigations_[sessionID] =
        WelcomeNavigation{loaderID, nextMessageID_, WelcomeNavigation::Status::pending, attempt};
}

void QuillaroControlledChromeController::handleWelcomeNavigationAnswer(
    std::int64_t commandID, const LooseValue& response, const std::string& sessionID) {
    const auto sent = welcomeNavigations_.find(sessionID);
    if (sent == welcomeNavigations_.end() || sent->second.commandID != commandID) return;
    const bool failed = isDictionary(valueForKey(response, "error")) ||
                        !stringForKey(dictionaryForKey(response, "result"), "errorText").empty();
    if (!failed) {
        // Chrome has begun it: the welcome page commits next, unless something newer replaces it.
        sent->second.status = WelcomeNavigation::Status::started;
        return;
    }
    sent->second.status = WelcomeNavigation::Status::failed;
    // A fresh look tells whether the page still shows that blank document and stands still.
    if (sent->second.attempts >= kWelcomeAttemptsBeforePasses) return;
    const std::int64_t before = nextMessageID_;
    requestFrameTreeForSessionID(sessionID);
    if (nextMessageID_ != before) rejudgeCommandIDs_.insert(nextMessageID_);
}

bool QuillaroControlledChromeController::resendFailedWelcomeNavigation(
    const std::string& url, const std::string& loaderID, const std::string& sessionID) {
    const auto sent = welcomeNavigations_.find(sessionID);
    if (sent == welcomeNavigations_.end() ||
        sent->second.status != WelcomeNavigation::Status::failed ||
        sent->second.blankLoaderID != loaderID || pagesSetOff_.contains(sessionID)) {
        return false;
    }
    const int attempt = sent->second.attempts + 1;
    welcomeNavigations_.erase(sent);
    sendWelcomeNavigation(url, loaderID, sessionID, attempt);
    return true;
}

void QuillaroControlledChromeController::noteTopFrameCommitted(const std::string& url,
                                                               const std::string& loaderID,
                                                               const std::string& sessionID) {
    blankTabsStandingStill_.erase(sessionID);
    pagesSetOff_.erase(sessionID);
    if (!loaderID.empty()) committedLoaderIDs_[sessionID] = loaderID;
    // A blank document committed while our welcome navigation is unanswered was on its way before
    // it (Chrome reports in order): that navigation goes on, or its answer says it failed.
    const auto sent = welcomeNavigations_.find(sessionID);
    if (sent == welcomeNavigations_.end()) return;
    if (isAboutBlankURL(url) && sent->second.status == WelcomeNavigation::Status::pending) return;
    welcomeNavigations_.erase(sent);
}

void QuillaroControlledChromeController::noteTopFrameSetOff(const std::string& sessionID) {
    blankTabsStandingStill_.erase(sessionID);
    welcomeNavigations_.erase(sessionID);
    pagesSetOff_.insert(sessionID);
}

void QuillaroControlledChromeController::noteFrameSetOff(const std::string& frameID) {
    if (frameID.empty()) return;
    for (const auto& [page, target] : targetIDsBySession_) {
        if (target == frameID && pageSessionIDs_.contains(page)) noteTopFrameSetOff(page);
    }
}

}  // namespace quillaro::app
