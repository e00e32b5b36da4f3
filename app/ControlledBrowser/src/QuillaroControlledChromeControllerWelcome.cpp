// Blank pages and the welcome page: a new tab Chrome made blank is looked at once its page events
// are on, and a blank document goes to the welcome page by one navigation at a time, which never
// overtakes a navigation the page has begun since.

#include "DevToolsMessageFields.hpp"
#include "quillaro/app/GeneratedPages.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"
#include "quillaro/app/UrlComponents.hpp"

namespace quillaro::app {
namespace {

using devtools::dictionaryForKey;
using devtools::stringForKey;

// Failed welcome navigations of one blank document that are retried at once; past them only the
// enforcement passes retry, one a pass.
constexpr int kWelcomeAttemptsBeforePasses = 3;

// An address a page may set off for or commit that a welcome navigation must not replace.
bool isPersonsAddress(const std::string& url) {
    return !url.empty() && !isAboutBlankURL(url) && !isGeneratedPageURL(url);
}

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
    WelcomeNavigation& welcome = welcomeNavigations_[sessionID] = WelcomeNavigation{};
    welcome.blankLoaderID = loaderID;
    welcome.commandID = nextMessageID_;
    welcome.attempts = attempt;
}

void QuillaroControlledChromeController::handleWelcomeNavigationAnswer(
    std::int64_t commandID, const LooseValue& response, const std::string& sessionID) {
    const auto sent = welcomeNavigations_.find(sessionID);
    if (sent == welcomeNavigations_.end() || sent->second.commandID != commandID) return;
    const bool failed = isDictionary(valueForKey(response, "error")) ||
                        !stringForKey(dictionaryForKey(response, "result"), "errorText").empty();
    if (!failed) {
        // Chrome has begun it (its start is reported before this answer, but a start that was
        // never reported counts the same): the welcome page commits next, unless something newer
        // replaces it.
        if (!sent->second.begun) {
            noteWelcomeNavigationBegun(sessionID);
            if (!welcomeNavigations_.contains(sessionID)) return;
        }
        sent->second.status = WelcomeNavigation::Status::started;
        return;
    }
    if (!sent->second.personsAddress.empty()) {
        // The person's navigation cut ours short: nothing of ours is left to send.
        welcomeNavigations_.erase(sent);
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
        pagesSetOff_.contains(sessionID)) {
        return false;
    }
    // The blank document the page was last reported committing: the one that failed, or one
    // committed since (an older look is not acted on).
    const auto committed = committedLoaderIDs_.find(sessionID);
    if (committed != committedLoaderIDs_.end() ? committed->second != loaderID
                                               : sent->second.blankLoaderID != loaderID) {
        return false;
    }
    const bool sameDocument = sent->second.blankLoaderID == loaderID;
    const int attempt = sameDocument ? sent->second.attempts + 1 : 1;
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
    const auto sent = welcomeNavigations_.find(sessionID);
    if (sent == welcomeNavigations_.end()) return;
    WelcomeNavigation& welcome = sent->second;
    // A document committed while our welcome navigation is unanswered was on its way before it
    // (Chrome reports in order): ours goes on, or its answer says it failed. Until Chrome reports
    // ours begun, an address the page committed is the person's, which ours would replace.
    const bool ours = isWelcomePageURL(url);
    if (!ours && welcome.status == WelcomeNavigation::Status::pending &&
        (!welcome.begun || isAboutBlankURL(url))) {
        if (!welcome.begun && isPersonsAddress(url)) welcome.personsAddress = url;
        return;
    }
    welcomeNavigations_.erase(sent);
}

void QuillaroControlledChromeController::noteTopFrameSetOff(const std::string& sessionID,
                                                            const std::string& url) {
    blankTabsStandingStill_.erase(sessionID);
    pagesSetOff_.insert(sessionID);
    const auto sent = welcomeNavigations_.find(sessionID);
    if (sent == welcomeNavigations_.end()) return;
    WelcomeNavigation& welcome = sent->second;
    // Set off before Chrome has begun our welcome navigation: ours, begun later, is the newer one
    // and would cut this one short (or replace what it commits), so the address is kept to be
    // asked for again once ours begins. Set off after ours began: this one is newer, and Chrome
    // cuts ours short itself.
    if (welcome.status == WelcomeNavigation::Status::pending && !welcome.begun) {
        if (isPersonsAddress(url)) welcome.personsAddress = url;
        return;
    }
    welcomeNavigations_.erase(sent);
}

void QuillaroControlledChromeController::noteTopFrameStartedNavigating(
    const std::string& url, const std::string& sessionID) {
    if (isWelcomePageURL(url)) {
        noteWelcomeNavigationBegun(sessionID);
    } else if (!isGeneratedPageURL(url)) {
        noteTopFrameSetOff(sessionID, url);
    }
}

void QuillaroControlledChromeController::noteFrameSetOff(const std::string& frameID,
                                                         const std::string& url) {
    if (frameID.empty()) return;
    for (const auto& [page, target] : targetIDsBySession_) {
        if (target == frameID && pageSessionIDs_.contains(page)) noteTopFrameSetOff(page, url);
    }
}

void QuillaroControlledChromeController::noteWelcomeNavigationBegun(const std::string& sessionID) {
    const auto sent = welcomeNavigations_.find(sessionID);
    if (sent == welcomeNavigations_.end() || sent->second.begun ||
        sent->second.status != WelcomeNavigation::Status::pending) {
        return;
    }
    sent->second.begun = true;
    if (sent->second.personsAddress.empty()) return;
    // Ours began after the person's navigation had set off: theirs is cut short (or what it
    // committed is about to be replaced by the welcome page), so it is asked for again, which in
    // turn cuts ours short. It is judged like any navigation of the page's own.
    const std::string address = sent->second.personsAddress;
    welcomeNavigations_.erase(sent);
    sendCommand("Page.navigate", {{"url", address}}, sessionID);
}

}  // namespace quillaro::app
