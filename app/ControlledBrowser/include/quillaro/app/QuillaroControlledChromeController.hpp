#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillaro/app/ChromeProcessControl.hpp"
#include "quillaro/app/LooseValue.hpp"
#include "quillaro/app/WebSocketConnection.hpp"
#include "quillaro/platform/SerialQueue.hpp"

namespace quillaro::app {

// The one object through which the application drives the controlled Chrome. It keeps the whole
// controlled-browser state on its own serial queue (`queue()`, a serial queue it owns over the
// executor it is given) and enforces a session's website rules inside Chrome over the Chrome
// DevTools Protocol: one connection to Chrome's browser endpoint (the DevTools pipe of the Chrome
// it launched; a WebSocket only where a test connects it to a browser of its own), discovery of
// every page and iframe target and attachment to it in flattened mode, interception of document
// requests browser-wide (every target's, each paused once) and page events on each page target. A
// refused document request is answered with the blocked page; a top-level page that shows a refused
// URL is navigated to the blocked page, and a blank one to the welcome page.
//
// Threading: every method below and every field runs or is read only on `queue()`, except
// `create` and `queue()` itself. WebSocket completions arrive on `queue()` and are acted on only
// while the connection they belong to is still the current one, so completions of a closed
// connection are ignored.
//
// Ownership: made by `create` and held through shared pointers; completions and queued work hold
// it weakly, so dropping the last reference ends it (its connection is closed, and so a Chrome it
// launched ends too). The WebSocket client (none in the program) and the pipe factory are shared
// with whoever made them and must outlive every connection they made.
class QuillaroControlledChromeController
    : public std::enable_shared_from_this<QuillaroControlledChromeController> {
  public:
    using Queue = platform::SerialQueue;

    // A command sent and not yet answered: its method and the DevTools session it went to (the
    // empty string for a browser-level command).
    struct CommandContext {
        std::string method;
        std::string sessionID;
        bool operator==(const CommandContext&) const = default;
    };

    // Without a Chrome environment: DevTools enforcement only (no Chrome is ever found or
    // launched; the state machine reports "unavailable").
    static std::shared_ptr<QuillaroControlledChromeController> create(
        boost::asio::any_io_executor executor, std::shared_ptr<WebSocketClient> webSocketClient);
    // The whole controller: it launches, finds and quits Chrome through `environment`.
    static std::shared_ptr<QuillaroControlledChromeController> create(
        boost::asio::any_io_executor executor, std::shared_ptr<WebSocketClient> webSocketClient,
        ControlledChromeEnvironment environment);

    ~QuillaroControlledChromeController();
    QuillaroControlledChromeController(const QuillaroControlledChromeController&) = delete;
    QuillaroControlledChromeController& operator=(const QuillaroControlledChromeController&) =
        delete;

    // The controller's serial queue, labelled "at.vorn.quillaro.controlled-chrome". Safe on every
    // thread.
    Queue& queue() { return queue_; }

    // ---- Fields (on `queue()` only) ----

    // The session being enforced (a `SessionPayload`); its `websites` and `websiteMode` are read.
    const LooseValue& session() const { return session_; }
    void setSession(LooseValue session) { session_ = std::move(session); }
    // "idle", "starting", "active", "error" or "unavailable".
    const std::string& phase() const { return phase_; }
    void setPhase(std::string phase) { phase_ = std::move(phase); }
    // The status text shown to the user.
    const std::string& message() const { return message_; }
    void setMessage(std::string message) { message_ = std::move(message); }
    // The last document or top-level URL seen.
    const std::string& currentURL() const { return currentURL_; }
    void setCurrentURL(std::string url) { currentURL_ = std::move(url); }
    // Whether website rules are enforced in the current Chrome.
    bool enforcementEnabled() const { return enforcementEnabled_; }
    void setEnforcementEnabled(bool enabled) { enforcementEnabled_ = enabled; }
    // The last command id used; never reset, so ids keep growing across connections.
    std::int64_t nextMessageID() const { return nextMessageID_; }
    // The DevTools connection, or none when not connected.
    const std::shared_ptr<WebSocketConnection>& webSocketTask() const { return webSocketTask_; }
    // True once the current connection's handshake has succeeded.
    bool webSocketIsOpen() const { return webSocketIsOpen_; }
    const std::set<std::string>& attachedSessionIDs() const { return attachedSessionIDs_; }
    const std::set<std::string>& pageSessionIDs() const { return pageSessionIDs_; }
    const std::set<std::string>& attachedTargetIDs() const { return attachedTargetIDs_; }
    const std::set<std::string>& requestedTargetIDs() const { return requestedTargetIDs_; }
    const std::map<std::int64_t, CommandContext>& pendingCommandContexts() const {
        return pendingCommandContexts_;
    }

    // ---- DevTools session and enforcement (on `queue()` only) ----

    // Opens the connection to Chrome's browser endpoint. A text that is not a URL sets the phase
    // "error" with "Controlled Chrome DevTools URL is invalid.". Otherwise the phase is
    // "starting" until the handshake settles: on success the phase becomes "active" ("Controlled
    // Chrome is enforcing website rules.") and discovery starts; on failure the connection fails
    // as a receive error does. A connection still open is closed first.
    void connectToWebSocketURL(std::string_view url, bool enforcementEnabled);
    // The same over the DevTools pipe of a Chrome just launched (`connection` not yet connected):
    // "starting" until Chrome has answered its first command, then as above.
    void connectThroughPipe(std::shared_ptr<WebSocketConnection> connection,
                            bool enforcementEnabled);
    // Runs `handler` on `queue()` once no handshake and no release (`letGoOfConnection`) is
    // pending any more (at once when none is).
    void notifyWhenConnectionSettled(std::function<void()> handler);

    void attachToBrowserTargets();
    void enableBrowserEnforcement();
    void receiveNextMessage();
    void handleWebSocketMessage(std::string_view text);
    void handleCommandResponse(const LooseValue& response);
    void handleTargetListResult(const LooseValue& result);
    void handleAttachedTarget(const LooseValue& params);
    // The browser-wide interception ("Fetch.enable" without a session) and page events on every
    // page; targets get no interception of their own.
    void enableFetchForAttachedSessions();
    void enablePageEventsForSessionID(const std::string& sessionID);
    void requestFrameTreeForSessionID(const std::string& sessionID);
    // "Fetch.enable" for document requests to `sessionID` (the empty string: browser-wide).
    void enableFetchForSessionID(const std::string& sessionID);
    void handlePageFrameTreeResult(const LooseValue& result, const std::string& sessionID);
    void handlePageFrameNavigated(const LooseValue& params, const std::string& sessionID);
    // Sends a page that shows `url` to the blocked page when the rules refuse it (not again while
    // the same navigation is unanswered and the page has committed nothing since), and a blank
    // one to the welcome page.
    void enforceTopLevelNavigationURL(const std::string& url, const std::string& sessionID);
    void handleFetchRequestPaused(const LooseValue& params, const std::string& sessionID);
    void continueRequest(const std::string& requestID, const std::string& sessionID);
    void fulfillBlockedRequest(const std::string& requestID, const std::string& url,
                               const std::string& sessionID, const std::string& mode);
    // Sends one command (`params` an object, else an empty object stands in; `sessionID` empty
    // for the browser). Dropped without using an id while no connection is open.
    void sendCommand(std::string_view method, LooseValue params, std::string_view sessionID);
    // Closes the connection with code 1000 and forgets all DevTools state. Safe when not
    // connected; `nextMessageID` keeps counting.
    void closeWebSocketOnQueue();
    void disableFetchForAttachedSessions();
    // Lets go of the connection while Chrome keeps running, as a plain browser: on an open
    // connection, auto-attachment is switched off (browser-wide and in every target),
    // interception is off, the page guards are removed, every target still held for us runs and
    // every target is detached; then the connection is no longer the controller's. A pipe is
    // kept (closing it would end Chrome) and read until Chrome closes it: what Chrome still
    // writes is dropped, except that a target attached before auto-attachment was off runs and
    // is detached too, and a request paused before interception was off goes on. A WebSocket is
    // closed once Chrome has answered. Until Chrome has answered those commands (at most a few
    // seconds), `notifyWhenConnectionSettled` waits. The DevTools state is forgotten afterwards
    // by `closeWebSocketOnQueue`, which the caller runs next.
    void letGoOfConnection();

    // ---- Public operations (any thread but `queue()`) ----
    //
    // "async" operations copy their arguments, queue the work and return at once. The waiting
    // calls and `statusPayload` block their caller until the queue has run them, including any
    // launch, adoption or quit queued before them, and until a DevTools handshake they started
    // has settled (so they see "active" or "error", never "starting") and a release queued before
    // them has been answered by Chrome (a few seconds at most). They must never be called
    // on `queue()` (that would deadlock; they throw std::logic_error instead).

    // Serves the session with enforcement on.
    void startWithSession(const LooseValue& session);
    // The monitor's tick: serves a session that needs the controlled browser, else lets go of
    // Chrome ("Controlled Chrome is idle.") and leaves it running, unless a session that needs
    // the browser is being enforced (the tick's session is then an older one: it is ignored).
    void ensureRunningForSession(const LooseValue& session);
    // Serves the session with enforcement on; true when the phase is then "active" (or the
    // session does not need the controlled browser). On failure `errorMessage` (when given)
    // receives the status text, "Controlled Chrome could not be launched." when there is none.
    bool startWithSessionAndWait(const LooseValue& session, std::string* errorMessage);
    // The same with enforcement off: the sign-in window before a session.
    bool prepareWithSessionAndWait(const LooseValue& session, std::string* errorMessage);
    // Opens the default profile for the user (the profile-browser session, enforcement off);
    // true when the phase is then "active".
    bool openInternalProfileChromeAndWait(std::string* errorMessage);
    // Lets go of a sign-in window on the session's profile folder; nothing during enforcement.
    void cancelPreparationForSession(const LooseValue& session);
    // Lets go of Chrome and leaves it running as a plain browser (see `letGoOfConnection`).
    void releaseControlKeepingBrowser();
    // Ends the owned Chrome (SIGTERM, SIGINT one second later if it still runs); an adopted
    // Chrome is left running.
    void stop();
    // The `ControlledBrowserStatusPayload`: exactly "phase", "chromeInstalled", "profilePath",
    // "currentUrl" and "message".
    LooseValue statusPayload();
    // The profile-browser session (a new id each call).
    LooseValue makeProfileBrowserSession() const;

    // ---- Chrome process control and state machine (on `queue()` only) ----

    const std::shared_ptr<platform::LaunchedProcess>& task() const { return task_; }
    const std::string& profilePath() const { return profilePath_; }
    void setProfilePath(std::string path) { profilePath_ = std::move(path); }
    ChromeProcessControl& processControl() { return processControl_; }
    const ControlledChromeEnvironment& chromeEnvironment() const { return environment_; }

    // The profile folder of a session: its `controlledChromeUserDataDir` when that is a non-empty
    // string, else the default profile folder.
    std::string profileFolderForSession(const LooseValue& session) const;
    void startOrUpdateWithSession(const LooseValue& session, bool enforce);
    bool taskIsRunning() const;
    void releaseControlOnQueueWithMessage(const std::string& message);
    void stopOnQueueWithMessage(const std::string& message);
    // The launches first quit whatever still runs of a Chrome on the profile (a sign-in window, a
    // Chrome started some other way, the helper processes of one killed from outside): Chrome
    // starts only once every process of an earlier one has ended, and not at all when one has
    // not ("error").
    void launchChromeForLoginPreparation(const LooseValue& session);
    void launchChromeForSession(const LooseValue& session, bool enforce);
    bool connectToExistingChromeForSession(const LooseValue& session, bool enforce);
    LooseValue statusPayloadOnQueue();

  private:
    QuillaroControlledChromeController(boost::asio::any_io_executor executor,
                                       std::shared_ptr<WebSocketClient> webSocketClient,
                                       ControlledChromeEnvironment environment);

    void openConnection(std::shared_ptr<WebSocketConnection> task, bool enforcementEnabled);
    // Holds the pipe of a Chrome the controller does not drive (a sign-in window; a released
    // browser's is kept by `letGoOfConnection`), reading and dropping what it writes, until
    // Chrome closes it: the browser lives as long as the program unless someone quits it.
    void keepPipeOpen(std::shared_ptr<WebSocketConnection> connection);
    // Asks a kept connection for its next message (one receive outstanding at a time).
    void drainKeptConnection(const std::shared_ptr<WebSocketConnection>& connection);
    // A receive of a kept connection has completed (ignored unless it is still kept).
    void handleKeptConnectionCompletion(const std::shared_ptr<WebSocketConnection>& connection,
                                        const std::optional<WebSocketFailure>& failure,
                                        const WebSocketMessage& message);
    void handleKeptConnectionMessage(const std::shared_ptr<WebSocketConnection>& connection,
                                     std::string_view text);
    // Sends one command on a kept connection (ids from `nextMessageID`; nothing is recorded).
    void sendOnKeptConnection(const std::shared_ptr<WebSocketConnection>& connection,
                              std::string_view method, LooseValue params,
                              std::string_view sessionID);
    // Sends the commands that leave Chrome to itself (see `letGoOfConnection`) on the current
    // connection; the id of the last one, whose answer tells that Chrome has taken them all (0
    // when nothing was sent).
    std::int64_t sendReleaseCommands();
    // The release on `connection` is over (answered, timed out or Chrome gone): a WebSocket is
    // closed, and waiters run once nothing else is pending.
    void finishRelease(const std::shared_ptr<WebSocketConnection>& connection);
    // True while a handshake or a release is under way.
    bool connectionSettling() const;
    void handleConnectCompletion(const std::shared_ptr<WebSocketConnection>& task,
                                 const std::optional<WebSocketFailure>& failure);
    void handleReceiveCompletion(const std::shared_ptr<WebSocketConnection>& task,
                                 const std::optional<WebSocketFailure>& failure,
                                 const WebSocketMessage& message);
    void failConnection(const std::optional<WebSocketFailure>& failure);
    void settleConnectionWaiters();

    // ---- Targets held until their enforcement is set up (DevTools enforcement) ----
    // Sends a command that sets up a target's interception in the browser; a target waiting for
    // us is released once all of them have been answered.
    void sendSetupCommand(std::string_view method, LooseValue params, const std::string& sessionID);
    void retireSetupCommand(std::int64_t id);
    void releaseWaitingTarget(const std::string& sessionID);
    // While websites are enforced, every page runs a guard first in each new document: a
    // document Chrome fetched ahead of the navigation stops before it runs and loads again
    // through interception, and, in allow-list mode, so does a top-level document made from a
    // page's own data ("blob:"), which is then sent to the blocked page. A guard of the other
    // mode is replaced; without enforced websites the guard is taken away. Called when a page is
    // attached and on each pass.
    void updateDocumentGuard(const std::string& sessionID);
    // The browser has answered a browser-wide "Fetch.enable" (`enabled` unless with an error):
    // held targets that waited for it may run.
    void handleBrowserInterceptionAnswer(bool enabled);
    // Forgets every command sent to a target that has gone (they will never be answered).
    void settleCommandsOfSession(const std::string& sessionID);
    // Navigates a refused child frame (or an out-of-process frame's root) to the blocked page.
    void enforceChildFrame(const std::string& frameID, const std::string& url,
                           const std::string& sessionID);

    // ---- New tabs that Chrome made blank (DevTools enforcement) ----
    // A held tab that Chrome made at "about:blank" may finish its blank load before its page
    // events are on, and then no stop event ever tells: its frame tree is asked for right after
    // them. The answer is judged like a newly attached page's (a blank page becomes the welcome
    // page), except that a tab seen setting off for an address meanwhile is left to that
    // navigation, which is judged when it commits.
    void lookAtNewBlankTab(const std::string& sessionID);
    void handleFirstLookFrameTree(const LooseValue& result, const std::string& sessionID);
    // True when `frameID` is the top frame of the target attached as `sessionID` (a target's top
    // frame has the target's id).
    bool isTopFrameOf(const std::string& sessionID, const std::string& frameID) const;

    // ---- Blank pages sent to the welcome page (DevTools enforcement) ----
    // A blank document goes to the welcome page by one navigation at a time, and none of them
    // may overtake a navigation that the page has begun since (a person typing an address into a
    // new tab at once must get that address):
    // - while a welcome navigation of the page is unanswered, no other is sent, whatever the page
    //   is seen showing meanwhile (what the controller reads may be older than what Chrome already
    //   shows); once Chrome has answered that it began, none is sent until the page commits a
    //   document (a blank one committed after that answer replaced it, and is judged afresh);
    // - one is sent again only when Chrome has answered that it failed (an error, or an
    //   "errorText"), and a fresh look then finds the same blank document in a page that has not
    //   set off;
    // - a page that has set off for an address of its own leaves its blank document to that
    //   navigation until the page commits a document;
    // - a look that reports a blank document other than the last one the page was reported
    //   committing is an older answer (a frame tree may be answered from the document a page
    //   showed before), and is not acted on;
    // - what the controller reads may lag far behind Chrome, so a welcome navigation can reach
    //   Chrome after the person's own has set off: Chrome then takes ours as the newer one. When
    //   Chrome reports ours begun after the page set off for (or committed) an address of the
    //   person's, that address is asked for again, which cuts ours short in turn.
    struct WelcomeNavigation {
        enum class Status { pending, started, failed };
        std::string blankLoaderID;  // the blank document it replaces
        std::int64_t commandID = 0;
        Status status = Status::pending;
        int attempts = 1;    // navigations sent for that blank document
        bool begun = false;  // Chrome has reported it setting off
        // The person's address the page set off for or committed before Chrome began ours.
        std::string personsAddress;
    };
    // Judges the document `loaderID` that the page's top frame shows at `url`: a blank one by the
    // rules above, any other by `enforceTopLevelNavigationURL`.
    void judgeTopFrameDocument(const std::string& url, const std::string& loaderID,
                               const std::string& sessionID);
    void sendWelcomeNavigation(const std::string& url, const std::string& loaderID,
                               const std::string& sessionID, int attempt);
    // Chrome's answer to the "Page.navigate" `commandID` of the page session `sessionID`.
    void handleWelcomeNavigationAnswer(std::int64_t commandID, const LooseValue& response,
                                       const std::string& sessionID);
    // A fresh look found the blank document `loaderID`: sends it to the welcome page again when
    // its welcome navigation failed and the page has not set off since; true when it did.
    bool resendFailedWelcomeNavigation(const std::string& url, const std::string& loaderID,
                                       const std::string& sessionID);
    // The page's top frame has committed the document `loaderID` at `url`.
    void noteTopFrameCommitted(const std::string& url, const std::string& loaderID,
                               const std::string& sessionID);
    // Chrome reports the top frame of the page session `sessionID` setting off for `url`.
    void noteTopFrameStartedNavigating(const std::string& url, const std::string& sessionID);
    // The top frame of the page session `sessionID` has set off for `url`, an address that is
    // not one of our pages.
    void noteTopFrameSetOff(const std::string& sessionID, const std::string& url);
    // The same for the page whose top frame is `frameID` (a document request's frame).
    void noteFrameSetOff(const std::string& frameID, const std::string& url);
    // Chrome reports the page's top frame setting off for the welcome page: ours has begun.
    void noteWelcomeNavigationBegun(const std::string& sessionID);

    // ---- Pages that would stay (DevTools enforcement) ----
    // A same-document navigation: the page's when its top frame made it, else a child frame's.
    void handleNavigatedWithinDocument(const LooseValue& params, const std::string& sessionID);
    // Accepts the "Leave site?" question of a page being sent away or of a refused frame; leaves
    // every other dialog to the person.
    void handleJavaScriptDialogOpening(const LooseValue& params, const std::string& sessionID);
    // Asks every page and frame target for its frame tree again (on each enforcement pass); the
    // answers are judged like a newly attached target's, except that a blank page is left alone.
    void rejudgeTopFrames();
    void handleRejudgedFrameTree(const LooseValue& result, const std::string& sessionID);
    // ---- Refused pages answered in place (DevTools enforcement) ----
    // Remembers the navigation of a paused top-frame document request that is answered with the
    // blocked document: that document is already the blocked page, so the move to the blocked
    // page's own address waits until it has loaded instead of cutting its load short.
    void rememberTopFrameAnsweredInPlace(const LooseValue& pausedParams);
    // True, forgetting it, when `frame` (of "Page.frameNavigated" in the page session
    // `sessionID`) committed a document that was answered in place; the page is then marked as
    // showing it until its next commit.
    bool takeTopFrameAnsweredInPlace(const LooseValue& frame, const std::string& sessionID);
    // "Page.frameStartedLoading" and "Page.loadEventFired" of a page's top frame: a page that
    // shows a document answered in place is judged afresh once it has loaded, whichever of its
    // load event and its commit is reported first.
    void handlePageFrameStartedLoading(const LooseValue& params, const std::string& sessionID);
    void handlePageLoadEventFired(const std::string& sessionID);
    // True while the page's top frame shows a document answered in place that has not loaded.
    bool showsAnswerInPlaceStillLoading(const std::string& sessionID) const;

    Queue queue_;
    std::shared_ptr<WebSocketClient> webSocketClient_;  // declared before the task it makes

    LooseValue session_;
    std::string phase_ = "idle";
    std::string message_ = "Controlled Chrome is idle.";
    std::string currentURL_;
    bool enforcementEnabled_ = false;

    std::shared_ptr<WebSocketConnection> webSocketTask_;
    bool webSocketIsPipe_ = false;  // the connection is the launched Chrome's pipe
    bool webSocketIsOpen_ = false;
    // Connections let go of: pipes of Chrome that runs on without us, and released WebSockets
    // until Chrome has answered their release.
    std::vector<std::shared_ptr<WebSocketConnection>> keptConnections_;
    // Releases not yet answered, by connection: the id of the answer that ends each, and whether
    // the connection is then closed (a WebSocket) or kept (a pipe).
    struct PendingRelease {
        std::int64_t answerID = 0;
        bool closeWhenAnswered = false;
    };
    std::map<std::shared_ptr<WebSocketConnection>, PendingRelease> pendingReleases_;
    // Bounds the wait for those answers (on the queue's strand).
    boost::asio::steady_timer releaseTimer_{queue_.strand()};
    bool receiveOutstanding_ = false;
    std::vector<std::function<void()>> connectionSettledHandlers_;
    std::int64_t nextMessageID_ = 0;
    std::set<std::string> attachedSessionIDs_;
    std::set<std::string> pageSessionIDs_;
    std::set<std::string> attachedTargetIDs_;
    std::set<std::string> requestedTargetIDs_;
    std::map<std::int64_t, CommandContext> pendingCommandContexts_;
    // Sessions of targets held at start, with their setup commands not yet answered.
    std::map<std::string, int> setupCommandsBySession_;
    std::map<std::int64_t, std::string> setupCommandIDs_;  // command id -> held session
    // Every attached session, of any kind, with the session it was attached through (the empty
    // string for the browser's own).
    std::map<std::string, std::string> parentSessionIDs_;
    // Target id of every attached page and iframe session; a page's top frame has that id.
    std::map<std::string, std::string> targetIDsBySession_;
    // Page sessions we have sent to the blocked or welcome page and that have not navigated
    // since: their "Leave site?" questions are ours to answer.
    std::set<std::string> redirectingSessionIDs_;
    // Page sessions with the navigation to the blocked page last sent for them, until Chrome
    // answers it or the page commits a document: the same one is not sent again meanwhile.
    struct BlockedRedirect {
        std::string url;
        std::int64_t commandID = 0;
    };
    std::map<std::string, BlockedRedirect> blockedRedirects_;
    std::set<std::int64_t> rejudgeCommandIDs_;  // "Page.getFrameTree" of an enforcement pass
    // "Page.getFrameTree" of new tabs made blank, and those tabs not seen setting off since.
    std::set<std::int64_t> firstLookCommandIDs_;
    std::set<std::string> blankTabsStandingStill_;
    // Page sessions with the welcome navigation last sent for their blank document, until the
    // page commits a document or sets off for an address of its own after Chrome began ours.
    std::map<std::string, WelcomeNavigation> welcomeNavigations_;
    // Page sessions whose top frame has set off for an address of its own and not committed since.
    std::set<std::string> pagesSetOff_;
    // Page sessions with the loader id of the last document their top frame was reported
    // committing.
    std::map<std::string, std::string> committedLoaderIDs_;
    // Loader ids of top-frame navigations answered with the blocked document, not yet committed.
    std::set<std::string> navigationsAnsweredInPlace_;
    // Page sessions whose top frame shows such a document (until the page's next commit).
    std::set<std::string> pagesShowingAnswerInPlace_;
    // Page sessions whose top frame has fired its load event since it last started loading.
    std::set<std::string> pagesLoadedSinceStart_;
    // Page sessions with the guard of `updateDocumentGuard`: its identifier ("" until the
    // browser has answered) and source, and the commands that put it in place, by id.
    struct InstalledDocumentGuard {
        std::string identifier;
        std::string source;
    };
    std::map<std::string, InstalledDocumentGuard> documentGuards_;
    std::map<std::int64_t, std::string> documentGuardCommandIDs_;
    // Whether the browser-wide interception has been answered as on for this connection; the
    // commands that ask for it, not yet answered; held targets waiting for that answer.
    bool browserInterceptionOn_ = false;
    std::set<std::int64_t> browserInterceptionCommandIDs_;
    std::set<std::string> sessionsAwaitingBrowserInterception_;
    // Addresses of the last session's tabs, opened once the connection is up and interception is
    // on (a relaunch never lets Chrome restore them itself, before it is attached).
    std::vector<std::string> tabsToReopen_;

    // Chrome process control and state machine.
    enum class LaunchKind { signInWindow, sessionBrowser };
    bool runAndWait(LooseValue session, bool enforce, std::string* errorMessage);
    // Launches Chrome with its DevTools pipe; the controller's side of the pipe, or none (the
    // phase is then "error").
    std::shared_ptr<WebSocketConnection> launchProcess(const std::vector<std::string>& arguments,
                                                       LaunchKind kind);
    void handleTaskTermination(const std::shared_ptr<platform::LaunchedProcess>& process,
                               LaunchKind kind);
    void resetDevToolsStateForLaunch();
    // Quits the Chrome on `profile` and waits until every process of it has ended
    // (`ChromeProcessControl::quitChromeUsingProfile`); when one has not, the phase is "error"
    // with the quit's text as the message, and false.
    bool quitChromeOnProfile(const std::string& profile);
    // Opens `tabsToReopen_` as new tabs and forgets them; on an open connection only.
    void reopenLastSessionTabs();

    ControlledChromeEnvironment environment_;
    ChromeProcessControl processControl_;
    std::shared_ptr<platform::LaunchedProcess> task_;
    bool taskAnswered_ = true;  // the launched session browser has answered over its pipe
    std::string profilePath_;
};

}  // namespace quillaro::app
