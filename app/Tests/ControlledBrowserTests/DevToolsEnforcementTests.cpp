/*
 * Drives the DevTools controller through scripted exchanges with an in-memory WebSocket peer, and
 * checks three things: the exact commands the controller sends back, the state it keeps, and the
 * phase and message it reports. The fixture runs the io_context by hand. Each helper posts work or
 * delivers a message, then polls until nothing is ready, so every reaction is finished before the
 * next assertion. Commands are read back from the peer's sent texts, answered by id with `respond`
 * or `deliver`, and condensed by `methods` into method@session strings. The tests follow a
 * connection from handshake and target discovery, through setting up pages and frames and judging
 * navigations, paused requests, dialogs and blank tabs, to closing, failing or releasing it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>

#include "TestDecoding.hpp"
#include "quillaro/app/GeneratedPages.hpp"
#include "quillaro/app/InMemoryWebSocketClient.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"

namespace quillaro::app {
namespace {

using Json = LooseValue;
using Controller = QuillaroControlledChromeController;

const Json kAllowlistSession = {{"websites", Json::array({{{"domain", "allowed.test"}}})},
                                {"websiteMode", "allowlist"},
                                {"browserEnforcementEnabled", true}};

const Json kBlocklistSession = {{"websites", Json::array({{{"domain", "blocked.test"}}})},
                                {"websiteMode", "blocklist"},
                                {"browserEnforcementEnabled", true}};

// The controller on an io_context that the test runs by hand, talking to in-memory peers: every
// step is deterministic, and state is read between steps on the test's own thread.
class DevToolsEnforcementTest : public ::testing::Test {
  protected:
    // Once poll has run out of ready handlers the io_context counts as stopped, so restart is
    // needed before each poll, or later polls would run nothing. Poll never blocks, so a step that
    // waits on the peer simply leaves its handler pending.
    void drain() {
        io.restart();
        io.poll();
    }

    // Runs `body` on the controller's strand, as the controller's own handlers run. It then
    // drains, so the body and everything it triggers have finished when this returns.
    template <typename Body>
    void onQueue(Body body) {
        // `body` is copied into the posted handler. Reference captures inside it stay valid only
        // because the drain below runs the handler before the caller's frame ends.
        boost::asio::post(controller->queue().strand(), [this, body] { body(*controller); });
        drain();
    }

    std::shared_ptr<InMemoryWebSocketConnection> connect(const Json& session,
                                                         bool enforcement = true) {
        // Capturing by reference is enough here because onQueue drains before returning. The
        // session is set before connecting, so the discovery commands sent on open already see it.
        onQueue([&](Controller& c) {
            c.setSession(session);
            c.connectToWebSocketURL("ws://127.0.0.1:9222/devtools/browser/abc", enforcement);
        });
        // With the default automatic handshake the connection is already open and its discovery
        // commands are sent by now. A manual-handshake client leaves it pending instead.
        return client->lastConnection();
    }

    // Parses every text the peer has been sent, starting at index `from`. Recording the count
    // before a step and passing it here yields exactly the commands that step caused.
    static std::vector<Json> sent(const std::shared_ptr<InMemoryWebSocketConnection>& peer,
                                  std::size_t from = 0) {
        std::vector<Json> result;
        const std::vector<std::string> texts = peer->sentTexts();
        // Each sent text is parsed anew on every call, so results are copies; answering one does
        // not change what a later call returns.
        for (std::size_t i = from; i < texts.size(); ++i) result.push_back(Json::parse(texts[i]));
        return result;
    }

    // Condenses commands for comparison. For example,
    // {"method":"Page.enable","sessionId":"S-page"} becomes "Page.enable@S-page", and a
    // browser-level command keeps its bare method name.
    static std::vector<std::string> methods(const std::vector<Json>& commands) {
        std::vector<std::string> result;
        for (const Json& command : commands) {
            result.push_back(command["method"].get<std::string>() +
                             (command.contains("sessionId")
                                  ? "@" + command["sessionId"].get<std::string>()
                                  : ""));
        }
        return result;
    }

    // Sends the message as text and drains, so the controller's full reaction to it is visible to
    // the next assertion.
    void deliver(const std::shared_ptr<InMemoryWebSocketConnection>& peer, const Json& message) {
        peer->deliverText(message.dump());
        drain();
    }

    // Answers the newest command of `method` with `result`.
    void respond(const std::shared_ptr<InMemoryWebSocketConnection>& peer,
                 const std::string& method, const Json& result) {
        // Searches the sent commands from newest to oldest, so when several commands of one method
        // are outstanding, the most recent is the one answered.
        const std::vector<Json> commands = sent(peer);
        for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
            if ((*it)["method"] == method) {
                // The reply carries only id and result, with no sessionId, so the controller must
                // match replies by id alone.
                deliver(peer, {{"id", (*it)["id"]}, {"result", result}});
                return;
            }
        }
        // FAIL returns only from this helper; the test goes on, with the failure recorded.
        FAIL() << "no " << method << " was sent";
    }

    // Reports a target attached with waitingForDebugger false: it is already running, so the
    // controller has nothing to release for it.
    void attachPage(const std::shared_ptr<InMemoryWebSocketConnection>& peer,
                    const std::string& sessionID, const std::string& targetID,
                    const std::string& type = "page") {
        deliver(peer, {{"method", "Target.attachedToTarget"},
                       {"params",
                        {{"sessionId", sessionID},
                         {"targetInfo", {{"targetId", targetID}, {"type", type}}},
                         {"waitingForDebugger", false}}}});
    }

    // The io_context is declared first, so the controller below is built on a live executor, and
    // members are destroyed in reverse, so the controller goes before the io_context.
    boost::asio::io_context io;
    // The client records every connection it makes, and tests swap it for a manual-handshake one
    // by reassigning both this and the controller.
    std::shared_ptr<InMemoryWebSocketClient> client = std::make_shared<InMemoryWebSocketClient>();
    // Created through a factory that takes the executor and the client; tests that need a fresh
    // controller simply assign a new one here.
    std::shared_ptr<Controller> controller = Controller::create(io.get_executor(), client);
};

TEST_F(DevToolsEnforcementTest, ConnectingStartsDiscoveryWithExactCommands) {
    auto peer = connect(kAllowlistSession);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->url(), "ws://127.0.0.1:9222/devtools/browser/abc");
    // With the automatic handshake the controller is active as soon as connect has drained.
    EXPECT_EQ(controller->phase(), "active");
    EXPECT_EQ(controller->message(), "Controlled Chrome is enforcing website rules.");
    EXPECT_TRUE(controller->enforcementEnabled());

    const std::vector<Json> commands = sent(peer);
    // Discovery is exactly these four commands, numbered from 1 on a fresh controller.
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[0], (Json{{"id", 1},
                                 {"method", "Target.setDiscoverTargets"},
                                 {"params", {{"discover", true}}}}));
    EXPECT_EQ(
        commands[1],
        (Json{{"id", 2},
              {"method", "Target.setAutoAttach"},
              {"params",
               {{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", true}}}}));
    EXPECT_EQ(commands[2],
              (Json{{"id", 3}, {"method", "Target.getTargets"}, {"params", Json::object()}}));
    EXPECT_EQ(commands[2]["params"], Json::object());
    // Document requests of every target (and what documents fetch unasked) are held at browser
    // level.
    EXPECT_EQ(commands[3], (Json{{"id", 4},
                                 {"method", "Fetch.enable"},
                                 {"params",
                                  {{"patterns", Json::array({{{"urlPattern", "*"},
                                                              {"resourceType", "Document"},
                                                              {"requestStage", "Request"}},
                                                             {{"urlPattern", "*"},
                                                              {"resourceType", "Other"},
                                                              {"requestStage", "Request"}}})}}}}));
    // Exactly one receive is posted: the receive loop re-arms after each message rather than
    // stacking reads.
    EXPECT_EQ(peer->outstandingReceives(), 1);
    // A context is kept for each of the four unanswered commands, keyed by id, until a reply or a
    // close retires it.
    EXPECT_EQ(controller->pendingCommandContexts().size(), 4u);
    // A browser-level command's context records an empty session id.
    EXPECT_EQ(controller->pendingCommandContexts().at(2),
              (Controller::CommandContext{"Target.setAutoAttach", ""}));
}

TEST_F(DevToolsEnforcementTest, InvalidURLIsAnErrorWithoutConnection) {
    // Covers unparsable text, a bad scheme with a space, and the empty string; each must fail the
    // same way.
    for (const char* url : {"not a url", "ht tp://127.0.0.1:1/x", ""}) {
        onQueue([&](Controller& c) { c.connectToWebSocketURL(url, true); });
        EXPECT_EQ(controller->phase(), "error") << url;
        EXPECT_EQ(controller->message(), "Controlled Chrome DevTools URL is invalid.");
        // No connection task is kept after an invalid URL.
        EXPECT_FALSE(controller->webSocketTask());
    }
    // The client was never asked to connect for any of the three URLs.
    EXPECT_TRUE(client->connections().empty());
}

TEST_F(DevToolsEnforcementTest, ActiveOnlyOnceTheHandshakeSucceeds) {
    // A manual handshake leaves the connection pending until the test accepts or refuses it; the
    // controller is rebuilt so it uses this client.
    client = std::make_shared<InMemoryWebSocketClient>(InMemoryWebSocketClient::Handshake::manual);
    controller = Controller::create(io.get_executor(), client);
    auto peer = connect(kAllowlistSession);
    bool settled = false;
    // Registered while the handshake is pending; it must not fire until the handshake resolves.
    onQueue([&](Controller& c) { c.notifyWhenConnectionSettled([&] { settled = true; }); });

    EXPECT_TRUE(peer->handshakePending());
    EXPECT_EQ(controller->phase(), "starting");
    EXPECT_EQ(controller->message(), "Connecting to controlled Chrome.");
    EXPECT_FALSE(controller->webSocketIsOpen());
    EXPECT_FALSE(settled);
    // Nothing is sent, and no id is used, before the connection is open.
    onQueue([](Controller& c) { c.enableBrowserEnforcement(); });
    EXPECT_TRUE(peer->sentTexts().empty());
    EXPECT_EQ(controller->nextMessageID(), 0);
    EXPECT_EQ(peer->outstandingReceives(), 0);

    // Accepting the handshake only queues completions, so the drain is what lets the controller go
    // active and send discovery.
    peer->acceptHandshake();
    drain();
    EXPECT_TRUE(settled);
    EXPECT_EQ(controller->phase(), "active");
    // The enforcement requested while pending did not queue a second discovery: the four commands
    // appear once.
    EXPECT_EQ(methods(sent(peer)),
              (std::vector<std::string>{"Target.setDiscoverTargets", "Target.setAutoAttach",
                                        "Target.getTargets", "Fetch.enable"}));
}

TEST_F(DevToolsEnforcementTest, RefusedHandshakeIsAFailureWithItsMessage) {
    struct Case {
        Json session;
        std::string description;
        std::string phase;
        std::string message;
    };
    // Three outcomes: a refusal with a description reports it as an error; an empty description
    // gets the default disconnect message; a session without browserEnforcementEnabled reports the
    // refusal but goes idle rather than error.
    const Case cases[] = {
        {kAllowlistSession, "The WebSocket handshake was declined by the remote peer", "error",
         "The WebSocket handshake was declined by the remote peer"},
        {kAllowlistSession, "", "error", "Controlled Chrome DevTools disconnected."},
        {Json{{"websites", Json::array()}}, "Connection refused", "idle", "Connection refused"},
    };
    client = std::make_shared<InMemoryWebSocketClient>(InMemoryWebSocketClient::Handshake::manual);
    controller = Controller::create(io.get_executor(), client);
    // One controller serves every case; each connect call opens a new peer on it.
    for (const Case& c : cases) {
        auto peer = connect(c.session);
        bool settled = false;
        // The lambda's parameter shadows the fixture member of the same name within this body.
        onQueue([&](Controller& controller) {
            controller.notifyWhenConnectionSettled([&] { settled = true; });
        });
        peer->refuseHandshake(c.description);
        drain();
        EXPECT_TRUE(settled);
        EXPECT_EQ(controller->phase(), c.phase);
        EXPECT_EQ(controller->message(), c.message);
        EXPECT_FALSE(controller->webSocketTask());
        // 1000 is the WebSocket code for a normal closure: a refused handshake still leaves the
        // connection closed properly.
        EXPECT_EQ(peer->closeCode(), 1000);
        EXPECT_TRUE(peer->sentTexts().empty());
    }
}

TEST_F(DevToolsEnforcementTest, TargetListAttachesNewPagesAndIframesInOrder) {
    auto peer = connect(kAllowlistSession);
    // T-known is attached before the list arrives, so the list must not ask for it again.
    attachPage(peer, "S-known", "T-known");
    const std::size_t before = peer->sentTexts().size();
    // The list mixes two wanted entries with ones to skip: a repeat of T-page, a worker, a
    // non-object, an empty and a missing target id, the already attached T-known, and an "other"
    // type.
    respond(peer, "Target.getTargets",
            {{"targetInfos", Json::array({{{"targetId", "T-page"}, {"type", "page"}},
                                          {{"targetId", "T-worker"}, {"type", "service_worker"}},
                                          "not a dictionary",
                                          {{"targetId", ""}, {"type", "page"}},
                                          {{"targetId", "T-frame"}, {"type", "iframe"}},
                                          {{"targetId", "T-known"}, {"type", "page"}},
                                          {{"targetId", "T-page"}, {"type", "page"}},
                                          {{"targetId", "T-other"}, {"type", "other"}},
                                          {{"type", "page"}}})}});
    const std::vector<Json> commands = sent(peer, before);
    // Only T-page and T-frame are asked for, in list order, and each once despite the repeat.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0]["method"], "Target.attachToTarget");
    // Attach requests go at browser level with flatten true.
    EXPECT_EQ(commands[0]["params"], (Json{{"targetId", "T-page"}, {"flatten", true}}));
    EXPECT_FALSE(commands[0].contains("sessionId"));
    EXPECT_EQ(commands[1]["params"], (Json{{"targetId", "T-frame"}, {"flatten", true}}));
    // Both ids are kept as requested until their attach event arrives.
    EXPECT_EQ(controller->requestedTargetIDs(), (std::set<std::string>{"T-page", "T-frame"}));

    // An error reply leaves the target requested: it is not asked for again on this connection.
    const Json attachCommand = commands[0];
    // -32000 is the code in this reply; what matters is that it is an error, not a result.
    deliver(peer, {{"id", attachCommand["id"]},
                   {"error", {{"code", -32000}, {"message", "No target with given id"}}}});
    EXPECT_TRUE(controller->requestedTargetIDs().contains("T-page"));
    // A second discovery round: its target list names T-page again.
    onQueue([](Controller& c) { c.attachToBrowserTargets(); });
    // Counted after the discovery commands went out, so only commands caused by the replies below
    // would raise it.
    const std::size_t again = peer->sentTexts().size();
    respond(peer, "Target.getTargets",
            {{"targetInfos", Json::array({{{"targetId", "T-page"}, {"type", "page"}}})}});
    EXPECT_EQ(peer->sentTexts().size(), again);

    // An error reply to the target list reads as an empty list.
    deliver(peer, {{"id", sent(peer).back()["id"]}, {"error", {{"message", "boom"}}}});
    EXPECT_EQ(peer->sentTexts().size(), again);
}

TEST_F(DevToolsEnforcementTest, AttachedTargetsAreTrackedAndEnabledByType) {
    auto peer = connect(kAllowlistSession);
    std::size_t before = peer->sentTexts().size();
    onQueue([](Controller& c) {
        // Called directly on the queue to feed a target list without a getTargets round trip; it
        // sends one attach request for T-page.
        c.handleTargetListResult(
            {{"targetInfos", Json::array({{{"targetId", "T-page"}, {"type", "page"}}})}});
    });
    EXPECT_TRUE(controller->requestedTargetIDs().contains("T-page"));
    // Reset after the attach request, so the setup commands below are counted alone.
    before = peer->sentTexts().size();

    attachPage(peer, "S-page", "T-page");
    const Json fetchPattern = {
        {"patterns",
         Json::array(
             {{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}},
              {{"urlPattern", "*"}, {"resourceType", "Other"}, {"requestStage", "Request"}}})}};
    std::vector<Json> commands = sent(peer, before);
    // A page's setup, in this order: auto-attach for its children, network events, service-worker
    // bypass, page events, the document guard script, and a look at its frame tree.
    ASSERT_EQ(methods(commands),
              (std::vector<std::string>{
                  "Target.setAutoAttach@S-page", "Network.enable@S-page",
                  "Network.setBypassServiceWorker@S-page", "Page.enable@S-page",
                  "Page.addScriptToEvaluateOnNewDocument@S-page", "Page.getFrameTree@S-page"}));
    EXPECT_EQ(commands[0]["params"],
              (Json{{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", true}}));
    EXPECT_EQ(commands[2]["params"], (Json{{"bypass", true}}));
    EXPECT_EQ(commands[3]["params"], Json::object());
    // The guard source contains the quoted 'blob:' in allow-list mode, where it also stops made
    // documents; a later test shows block-list mode without it.
    EXPECT_NE(commands[4]["params"]["source"].get<std::string>().find("'blob:'"),
              std::string::npos);
    // Attaching moves the target from requested to attached.
    EXPECT_FALSE(controller->requestedTargetIDs().contains("T-page"));
    EXPECT_TRUE(controller->attachedTargetIDs().contains("T-page"));
    EXPECT_EQ(controller->pageSessionIDs(), (std::set<std::string>{"S-page"}));

    before = peer->sentTexts().size();
    attachPage(peer, "S-frame", "T-frame", "iframe");
    // An iframe target gets the same setup minus the guard script.
    EXPECT_EQ(methods(sent(peer, before)),
              (std::vector<std::string>{"Target.setAutoAttach@S-frame", "Network.enable@S-frame",
                                        "Network.setBypassServiceWorker@S-frame",
                                        "Page.enable@S-frame", "Page.getFrameTree@S-frame"}));
    EXPECT_EQ(controller->attachedSessionIDs(), (std::set<std::string>{"S-page", "S-frame"}));
    EXPECT_EQ(controller->pageSessionIDs(), (std::set<std::string>{"S-page"}));

    // Workers and other kinds are never tracked; an empty session id is ignored.
    before = peer->sentTexts().size();
    // Neither attach sends anything: a service worker is not a tracked type, and an empty session
    // id has nothing to address.
    attachPage(peer, "S-worker", "T-worker", "service_worker");
    attachPage(peer, "", "T-nosession");
    EXPECT_EQ(peer->sentTexts().size(), before);
    EXPECT_EQ(controller->attachedSessionIDs().size(), 2u);

    // Re-enabling turns the browser-wide interception on (targets have none of their own, so
    // each document is paused once), page events on pages (the guard of each is in place
    // already), and asks every target what it shows.
    before = peer->sentTexts().size();
    onQueue([](Controller& c) { c.enableBrowserEnforcement(); });
    commands = sent(peer, before);
    // Sessions come out of std::set in sorted order, so S-frame is asked before S-page.
    // Page.enable goes to pages only, while the frame tree is asked of every attached session.
    EXPECT_EQ(methods(commands),
              (std::vector<std::string>{"Target.setDiscoverTargets", "Target.setAutoAttach",
                                        "Target.getTargets", "Fetch.enable", "Page.enable@S-page",
                                        "Page.getFrameTree@S-frame", "Page.getFrameTree@S-page"}));
    EXPECT_EQ(commands[3]["params"], fetchPattern);

    before = peer->sentTexts().size();
    // The browser-level interception is turned off first, then each attached session's, in set
    // order.
    onQueue([](Controller& c) { c.disableFetchForAttachedSessions(); });
    EXPECT_EQ(methods(sent(peer, before)),
              (std::vector<std::string>{"Fetch.disable", "Fetch.disable@S-frame",
                                        "Fetch.disable@S-page"}));

    // Detaching forgets the session and the target.
    deliver(peer, {{"method", "Target.detachedFromTarget"},
                   {"params", {{"sessionId", "S-page"}, {"targetId", "T-page"}}}});
    EXPECT_EQ(controller->attachedSessionIDs(), (std::set<std::string>{"S-frame"}));
    EXPECT_TRUE(controller->pageSessionIDs().empty());
    EXPECT_FALSE(controller->attachedTargetIDs().contains("T-page"));
}

TEST_F(DevToolsEnforcementTest, HeldTargetsRunOnceTheirInterceptionIsOn) {
    auto peer = connect(kAllowlistSession);
    // Like attachPage, but with waitingForDebugger true, so the target stays paused until the
    // controller releases it. Its target id is "T-" plus the session id.
    auto attachHeld = [&](const std::string& sessionID, const std::string& type) {
        deliver(peer, {{"method", "Target.attachedToTarget"},
                       {"params",
                        {{"sessionId", sessionID},
                         {"targetInfo", {{"targetId", "T-" + sessionID}, {"type", type}}},
                         {"waitingForDebugger", true}}}});
    };
    // A new tab: its setup and page events, no frame tree yet (it shows nothing), and it runs
    // only once the browser has answered its setup and the browser-wide interception is on.
    const auto browserInterception = [&] {
        // Finds the browser-level Fetch.enable sent at connect; the held tab cannot run until it
        // is answered.
        for (const Json& command : sent(peer)) {
            if (command["method"] == "Fetch.enable" && !command.contains("sessionId")) {
                return command;
            }
        }
        return Json();
    }();
    ASSERT_TRUE(browserInterception.is_object());
    std::size_t before = peer->sentTexts().size();
    // The attach event carries no URL, so no frame-tree request is part of this setup.
    attachHeld("S-new", "page");
    std::vector<Json> commands = sent(peer, before);
    EXPECT_EQ(methods(commands),
              (std::vector<std::string>{"Target.setAutoAttach@S-new", "Network.enable@S-new",
                                        "Network.setBypassServiceWorker@S-new", "Page.enable@S-new",
                                        "Page.addScriptToEvaluateOnNewDocument@S-new"}));
    before = peer->sentTexts().size();
    // Replies come in a different order from the sends, and with a session id; release waits for
    // all of them, whatever the order.
    deliver(peer, {{"id", commands[3]["id"]}, {"result", Json::object()}, {"sessionId", "S-new"}});
    deliver(peer, {{"id", commands[2]["id"]}, {"result", Json::object()}, {"sessionId", "S-new"}});
    deliver(peer, {{"id", commands[1]["id"]}, {"result", Json::object()}, {"sessionId", "S-new"}});
    deliver(peer,
            {{"id", commands[4]["id"]}, {"result", {{"identifier", "1"}}}, {"sessionId", "S-new"}});
    EXPECT_EQ(peer->sentTexts().size(), before);  // not before its frames are held too
    // Even an error answer to the child auto-attach counts as settled; what still blocks release
    // is the browser-level interception.
    deliver(peer, {{"id", commands[0]["id"]}, {"error", {{"message", "gone"}}}});
    EXPECT_EQ(peer->sentTexts().size(), before);  // nor before the interception is on
    // Answering the browser's Fetch.enable is the last condition, and the tab is released with one
    // command.
    deliver(peer, {{"id", browserInterception["id"]}, {"result", Json::object()}});
    EXPECT_EQ(methods(sent(peer, before)),
              (std::vector<std::string>{"Runtime.runIfWaitingForDebugger@S-new"}));

    // Once it is on, a new tab waits only for its own setup.
    before = peer->sentTexts().size();
    attachHeld("S-later", "page");
    commands = sent(peer, before);
    before = peer->sentTexts().size();
    for (const Json& command : commands) {
        // Answered without a session id; ids alone match them.
        deliver(peer, {{"id", command["id"]}, {"result", Json::object()}});
    }
    EXPECT_EQ(methods(sent(peer, before)),
              (std::vector<std::string>{"Runtime.runIfWaitingForDebugger@S-later"}));

    // Untracked kinds are released at once and not tracked.
    before = peer->sentTexts().size();
    // A held worker is released in the same step as its attach and never enters the tracked
    // sessions.
    attachHeld("S-worker", "service_worker");
    EXPECT_EQ(methods(sent(peer, before)),
              (std::vector<std::string>{"Runtime.runIfWaitingForDebugger@S-worker"}));
    EXPECT_FALSE(controller->attachedSessionIDs().contains("S-worker"));

    // When its top frame stops loading, a page is judged from its frame tree: a tab that stayed
    // blank becomes the welcome page.
    before = peer->sentTexts().size();
    // "some-child" is not the target's id, so this is not the top frame, and its stop triggers
    // nothing.
    deliver(peer, {{"method", "Page.frameStoppedLoading"},
                   {"sessionId", "S-new"},
                   {"params", {{"frameId", "some-child"}}}});
    EXPECT_EQ(peer->sentTexts().size(), before);
    // The top frame's id is the target id, "T-S-new", so its stop asks for the frame tree.
    deliver(peer, {{"method", "Page.frameStoppedLoading"},
                   {"sessionId", "S-new"},
                   {"params", {{"frameId", "T-S-new"}}}});
    EXPECT_EQ(methods(sent(peer, before)), (std::vector<std::string>{"Page.getFrameTree@S-new"}));
    before = peer->sentTexts().size();
    // The newest frame-tree request is the one just sent; a blank top frame is sent to the welcome
    // page.
    respond(peer, "Page.getFrameTree",
            {{"frameTree", {{"frame", {{"id", "T-S-new"}, {"url", "about:blank"}}}}}});
    commands = sent(peer, before);
    ASSERT_EQ(methods(commands), (std::vector<std::string>{"Page.navigate@S-new"}));
    EXPECT_EQ(commands[0]["params"]["url"], welcomePageURL());

    // A held target whose session goes away is forgotten; a late answer releases nothing.
    before = peer->sentTexts().size();
    // Held iframe whose session goes away before its setup is answered.
    attachHeld("S-gone", "iframe");
    commands = sent(peer, before);
    deliver(peer, {{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", "S-gone"}}}});
    before = peer->sentTexts().size();
    // The answer to its first setup command, arriving after the detach, releases nothing.
    deliver(peer, {{"id", commands[0]["id"]}, {"result", Json::object()}});
    EXPECT_EQ(peer->sentTexts().size(), before);

    // Without enforcement a held target is released at once.
    onQueue([](Controller& c) { c.setEnforcementEnabled(false); });
    before = peer->sentTexts().size();
    attachHeld("S-plain", "page");
    EXPECT_EQ(methods(sent(peer, before)),
              (std::vector<std::string>{"Runtime.runIfWaitingForDebugger@S-plain"}));
}

// A held tab that Chrome made blank may have finished its blank load before its page events were
// on: no stop event tells, so its frame tree is asked for with its setup and judged, unless the
// tab has set off for an address meanwhile.
TEST_F(DevToolsEnforcementTest, AHeldTabMadeBlankIsLookedAtWithItsSetup) {
    // Where a blank tab is sent.
    const Json welcome = welcomePageURL();
    // What blocked.test maps to under the block-list session used in this test.
    const Json blocked = blockedPageURL("http://blocked.test/", "blocklist");
    struct Case {
        std::string name;
        std::string attachedAt;       // the url of the target when it attached
        std::vector<Json> meanwhile;  // events before the frame tree is answered
        std::string shows;            // what the frame tree shows
        Json navigatedTo;             // where the page is sent (null: nowhere)
    };
    const Json startedNavigating = {{"method", "Page.frameStartedNavigating"},
                                    {"sessionId", "S"},
                                    {"params", {{"frameId", "T"}, {"url", "http://a.test/"}}}};
    const Json childNavigating = {{"method", "Page.frameStartedNavigating"},
                                  {"sessionId", "S"},
                                  {"params", {{"frameId", "child"}, {"url", "http://a.test/"}}}};
    const Json startedLoading = {
        {"method", "Page.frameStartedLoading"}, {"sessionId", "S"}, {"params", {{"frameId", "T"}}}};
    const Json documentAsked = {{"method", "Fetch.requestPaused"},
                                {"params",
                                 {{"requestId", "R"},
                                  {"frameId", "T"},
                                  {"resourceType", "Document"},
                                  {"request", {{"url", "http://a.test/"}}}}}};
    // Only a top frame that set off (a start of navigation or loading, or a paused document for
    // frame T) keeps the blank tab from the welcome page; a child frame's navigation does not.
    // When the tree already shows a page, it is judged like any other.
    const std::vector<Case> cases = {
        {"stays blank", "about:blank", {}, "about:blank", welcome},
        {"a child frame sets off", "about:blank", {childNavigating}, "about:blank", welcome},
        {"typed into", "about:blank", {startedNavigating}, "about:blank", nullptr},
        {"starts loading", "about:blank", {startedLoading}, "about:blank", nullptr},
        {"asks for a document", "about:blank", {documentAsked}, "about:blank", nullptr},
        {"already shows a refused page", "about:blank", {}, "http://blocked.test/", blocked},
        {"already shows an allowed page", "about:blank", {}, "http://a.test/", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case connects anew, which drops the previous case's connection and its "S" session.
        auto peer = connect(kBlocklistSession);
        std::size_t before = peer->sentTexts().size();
        deliver(peer,
                {{"method", "Target.attachedToTarget"},
                 {"params",
                  {{"sessionId", "S"},
                   {"targetInfo", {{"targetId", "T"}, {"type", "page"}, {"url", c.attachedAt}}},
                   {"waitingForDebugger", true}}}});
        const std::vector<std::string> setup = methods(sent(peer, before));
        // The frame-tree request must come after Page.enable in the setup, so the second search
        // starts at the page-events command.
        const auto pageEvents = std::ranges::find(setup, "Page.enable@S");
        ASSERT_NE(pageEvents, setup.end());
        EXPECT_NE(std::find(pageEvents, setup.end(), "Page.getFrameTree@S"), setup.end());
        // These arrive before the frame tree is answered, as they may in Chrome.
        for (const Json& event : c.meanwhile) deliver(peer, event);
        before = peer->sentTexts().size();
        // The newest frame-tree request here is the one from the setup.
        respond(peer, "Page.getFrameTree",
                {{"frameTree", {{"frame", {{"id", "T"}, {"url", c.shows}}}}}});
        Json navigatedTo;
        // Keeps the last Page.navigate URL, or null when none was sent.
        for (const Json& command : sent(peer, before)) {
            if (command["method"] == "Page.navigate") navigatedTo = command["params"]["url"];
        }
        EXPECT_EQ(navigatedTo, c.navigatedTo);
    }

    // A tab that a page opened (shown as "") or that Chrome made at an address is not looked at:
    // its navigation is reported once its events are on.
    for (const std::string attachedAt : {"", "http://a.test/"}) {
        SCOPED_TRACE(attachedAt);
        auto peer = connect(kBlocklistSession);
        const std::size_t before = peer->sentTexts().size();
        deliver(peer, {{"method", "Target.attachedToTarget"},
                       {"params",
                        {{"sessionId", "S"},
                         {"targetInfo", {{"targetId", "T"}, {"type", "page"}, {"url", attachedAt}}},
                         {"waitingForDebugger", true}}}});
        for (const std::string& command : methods(sent(peer, before))) {
            EXPECT_NE(command, "Page.getFrameTree@S");
        }
    }
}

// A new tab made blank, attached held at "S" (target "T"), whose first look found the blank
// document "L1": the controller has just sent it to the welcome page, and Chrome has not answered
// that navigation yet.
class WelcomeNavigationTest : public DevToolsEnforcementTest {
  protected:
    void SetUp() override {
        // Block-list session, so allowed.test navigations pass and blocked.test ones are refused.
        peer = connect(kBlocklistSession);
        deliver(peer,
                {{"method", "Target.attachedToTarget"},
                 {"params",
                  {{"sessionId", "S"},
                   {"targetInfo", {{"targetId", "T"}, {"type", "page"}, {"url", "about:blank"}}},
                   {"waitingForDebugger", true}}}});
        // The setup's frame-tree request is answered with blank loader L1, which sends exactly one
        // welcome navigation. ASSERT here ends only SetUp.
        ASSERT_EQ(welcomesAfter([&] { respond(peer, "Page.getFrameTree", tree("L1")); }), 1);
        // Kept so a case can answer this first navigation after a newer one has been sent.
        firstWelcome = lastCommandID("Page.navigate");
    }

    // A top frame "T" with the given loader; the loader id is how documents are told apart across
    // events.
    static Json tree(const std::string& loaderID, const std::string& url = "about:blank") {
        return {{"frameTree", {{"frame", {{"id", "T"}, {"loaderId", loaderID}, {"url", url}}}}}};
    }
    // Ids start at 1, so 0 stands for "none sent".
    std::int64_t lastCommandID(const std::string& method) const {
        const std::vector<Json> commands = sent(peer);
        for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
            if ((*it)["method"] == method) return (*it)["id"].get<std::int64_t>();
        }
        return 0;
    }
    // How many navigations to the welcome page `step` sends.
    int welcomesAfter(const std::function<void()>& step) {
        // Counts only the navigations to the welcome URL among the commands `step` caused, so
        // blocked-page or given-back navigations are not counted.
        const std::size_t before = peer->sentTexts().size();
        step();
        int count = 0;
        for (const Json& command : sent(peer, before)) {
            if (command["method"] == "Page.navigate" &&
                command["params"]["url"] == welcomePageURL())
                ++count;
        }
        return count;
    }

    // What Chrome reports or answers, and what the controller does of its own.
    void pass(const std::string& loaderID = "L1") {
        // A pass asks every attached session for its frame tree; only S is attached here, so
        // `respond` answers S's request with `loaderID`.
        onQueue([](Controller& c) { c.enableBrowserEnforcement(); });
        respond(peer, "Page.getFrameTree", tree(loaderID));
    }
    void stopped(const std::string& loaderID = "L1") {
        // A stop event of the top frame makes the controller ask for the frame tree, which is
        // answered at once.
        deliver(peer, {{"method", "Page.frameStoppedLoading"},
                       {"sessionId", "S"},
                       {"params", {{"frameId", "T"}}}});
        respond(peer, "Page.getFrameTree", tree(loaderID));
    }
    void committed(const std::string& loaderID, const std::string& url = "about:blank") {
        // A commit of the top frame with the given loader and URL.
        deliver(peer,
                {{"method", "Page.frameNavigated"},
                 {"sessionId", "S"},
                 {"params", {{"frame", {{"id", "T"}, {"loaderId", loaderID}, {"url", url}}}}}});
    }
    void startedNavigating(const std::string& url) {
        // The top frame reports setting off for an address.
        deliver(peer, {{"method", "Page.frameStartedNavigating"},
                       {"sessionId", "S"},
                       {"params", {{"frameId", "T"}, {"url", url}}}});
    }
    void askedForDocument(const std::string& url) {
        // A browser-level paused document request for frame T; the request id is built from the
        // URL, so each call pauses a distinct request.
        deliver(peer, {{"method", "Fetch.requestPaused"},
                       {"params",
                        {{"requestId", "R-" + url},
                         {"frameId", "T"},
                         {"resourceType", "Document"},
                         {"request", {{"url", url}}}}}});
    }
    // Chrome's answer to the newest welcome navigation: begun (a loader), or failed.
    void welcomeAnswered(const Json& answer) {
        const std::int64_t id = lastCommandID("Page.navigate");
        // A protocol error reply when the answer holds "error", else a navigate result; either way
        // it goes to the newest Page.navigate.
        if (answer.contains("error")) {
            deliver(peer, {{"id", id}, {"sessionId", "S"}, {"error", answer["error"]}});
        } else {
            deliver(peer, {{"id", id}, {"sessionId", "S"}, {"result", answer}});
        }
    }
    // The fresh look that a failed welcome navigation asks for, answered.
    void lookAnswered(const std::string& loaderID = "L1") {
        // Answers the newest frame-tree request, which after a failed welcome navigation is the
        // controller's fresh look.
        respond(peer, "Page.getFrameTree", tree(loaderID));
    }

    // A navigate result with a loader id: Chrome began the navigation.
    static inline const Json kBegun = {{"frameId", "T"}, {"loaderId", "W1"}};
    // A navigate result with an error text: Chrome cut the navigation short, which the controller
    // treats as failed.
    static inline const Json kAborted = {{"frameId", "T"}, {"errorText", "net::ERR_ABORTED"}};
    // A protocol error instead of a result: Chrome refused the navigation outright.
    static inline const Json kRefused = {
        {"error", {{"code", -32000}, {"message", "Cannot navigate to invalid URL"}}}};

    std::shared_ptr<InMemoryWebSocketConnection> peer;
    std::int64_t firstWelcome = 0;
};

// The person opens a new tab and types an address at once, while the welcome navigation is still
// under way: a pass that finds the blank document meanwhile sends no second welcome navigation,
// and the person's navigation goes on, even when Chrome then answers that it cut ours short.
TEST_F(WelcomeNavigationTest, APassWhileTheWelcomeNavigationIsUnderWayLeavesThePersonsNavigation) {
    // While the welcome navigation is unanswered, a pass that finds the same blank L1 sends no
    // second one.
    EXPECT_EQ(welcomesAfter([&] { pass(); }), 0);
    std::size_t before = peer->sentTexts().size();
    startedNavigating("http://allowed.test/");
    askedForDocument("http://allowed.test/");
    // The person's allowed document is continued; no welcome navigation is sent on top of it.
    EXPECT_EQ(methods(sent(peer, before)), (std::vector<std::string>{"Fetch.continueRequest"}));
    before = peer->sentTexts().size();
    // Our welcome navigation is reported cut short after the person set off; passes, stop events
    // and the person's commit must then leave the tab alone.
    welcomeAnswered(kAborted);
    pass();
    stopped();
    for (const Json& command : sent(peer, before)) EXPECT_NE(command["method"], "Page.navigate");
    EXPECT_EQ(welcomesAfter([&] { committed("L2", "http://allowed.test/"); }), 0);
}

// What the controller may read of the page while its welcome navigation is under way, or after
// Chrome has answered it, and how many more welcome navigations it then sends.
TEST_F(WelcomeNavigationTest, AWelcomeNavigationIsSentAgainOnlyWhenChromeSaysItFailed) {
    struct Case {
        std::string name;
        std::function<void()> steps;
        int welcomes;
    };
    // Each case counts the welcome navigations sent after SetUp's first one: 0 where the blank
    // document is not fresh evidence of failure, 1 where Chrome reported failure or a new blank
    // document committed afterwards.
    const std::vector<Case> cases = {
        {"a pass while unanswered", [this] { pass(); }, 0},
        {"a stop event while unanswered", [this] { stopped(); }, 0},
        {"a blank document committed before ours was answered",
         [this] {
             // A blank loader L0 committed before ours was answered is older than our navigation,
             // so neither the commit nor the looks that find it send another.
             committed("L0");
             stopped("L0");
             pass("L0");
         },
         0},
        {"begun, then passes and stop events",
         [this] {
             welcomeAnswered(kBegun);
             pass();
             stopped();
         },
         0},
        {"begun, then a blank document committed after it",
         [this] {
             welcomeAnswered(kBegun);
             // A new blank loader, L2, committed after ours began means our navigation did not
             // stick.
             committed("L2");
         },
         1},
        {"committed, then a blank document again",
         [this] {
             welcomeAnswered(kBegun);
             committed("W1", welcomePageURL());
             committed("L2");
         },
         1},
        {"failed, and a fresh look finds the same blank document",
         [this] {
             // A failure, followed by a look that still finds L1, brings one new welcome
             // navigation.
             welcomeAnswered(kAborted);
             lookAnswered();
         },
         1},
        {"reported setting off for the welcome page, then failed",
         [this] {
             startedNavigating(welcomePageURL());  // ours: the tab still stands still
             welcomeAnswered(kAborted);
             lookAnswered();
         },
         1},
        {"refused by Chrome, and the look finds the same blank document",
         [this] {
             // An outright refusal is treated as a failure.
             welcomeAnswered(kRefused);
             lookAnswered();
         },
         1},
        {"failed, and a stop event comes before the look",
         [this] {
             // After a failure, a stop event that arrives before the look sends nothing further.
             welcomeAnswered(kAborted);
             stopped();
         },
         0},
        {"failed, and the look finds the welcome page",
         [this] {
             welcomeAnswered(kAborted);
             // The look finds the welcome page itself (loader W1), so nothing is resent.
             respond(peer, "Page.getFrameTree", tree("W1", welcomePageURL()));
             committed("W1", welcomePageURL());
         },
         0},
        {"failed after the page set off for an address",
         [this] {
             // The person set off before ours failed; the tab is theirs from then on.
             startedNavigating("http://allowed.test/");
             welcomeAnswered(kAborted);
             pass();
             stopped();
         },
         0},
        {"failed after the page asked for a document",
         [this] {
             askedForDocument("http://allowed.test/");
             welcomeAnswered(kAborted);
             pass();
             stopped();
         },
         0},
        {"an older look answered after the welcome page committed",
         [this] {
             // A look answered after the welcome page committed reports stale blank state and must
             // not trigger a resend.
             welcomeAnswered(kBegun);
             committed("W1", welcomePageURL());
             stopped();
             pass();
         },
         0},
        {"an older look answered after the person's page committed",
         [this] {
             // The person's page committed before the look was answered, so the stale answer
             // changes nothing.
             startedNavigating("http://allowed.test/");
             welcomeAnswered(kAborted);
             committed("P1", "http://allowed.test/");
             stopped();
             lookAnswered();
         },
         0},
        {"set off for a blank document, committed while ours is unanswered",
         [this] {
             // A blank document the tab set off for and committed while ours was still unanswered
             // does not count.
             startedNavigating("about:blank");
             committed("L2");
             pass("L2");
         },
         0},
        {"set off for a blank document, committed, and ours failed",
         [this] {
             // The same blank document, but ours then failed and the look finds L2, so one
             // navigation is resent.
             startedNavigating("about:blank");
             committed("L2");
             welcomeAnswered(kAborted);
             lookAnswered("L2");
         },
         1},
        {"an answer to an older welcome navigation",
         [this] {
             welcomeAnswered(kBegun);
             // L2 committing after ours began sends a second welcome navigation, which stays
             // unanswered.
             committed("L2");  // sends a new one, unanswered
             // A late failure reported for the first navigation is ignored; only the newest one
             // counts, so the total stays at 1.
             deliver(peer, {{"id", firstWelcome}, {"sessionId", "S"}, {"result", kAborted}});
             pass("L2");
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old controller is dropped with the fixture's reference; the same client is reused.
        controller = Controller::create(io.get_executor(), client);  // a fresh tab and browser
        // SetUp reassigns `peer`, and the case lambdas read it through `this`, so each case acts
        // on the fresh connection.
        SetUp();
        EXPECT_EQ(welcomesAfter(c.steps), c.welcomes);
    }
}

// What the controller reads may lag far behind Chrome: its welcome navigation can reach Chrome
// after the person has typed an address into the new tab. Chrome then takes ours as the newer one,
// so the person's address is asked for again as soon as Chrome reports ours begun; a navigation of
// the person's that Chrome began after ours is left to Chrome.
TEST_F(WelcomeNavigationTest, AWelcomeNavigationBegunAfterThePersonsOwnGivesTheirAddressBack) {
    const std::string typed = "http://allowed.test/first";
    const std::string refused = "http://blocked.test/first";
    struct Case {
        std::string name;
        std::function<void()> steps;
        std::vector<std::string> navigatedTo;
    };
    // Each case lists the addresses sent to the tab. The person's address is given back when ours
    // began after theirs, even if it is refused, and the newer of two. Nothing is given back when
    // ours began first, failed, or followed a blank document, and an address is given back only
    // once.
    const std::vector<Case> cases = {
        {"set off, then ours begun",
         [&] {
             startedNavigating(typed);
             // The start event for the welcome URL is how the controller learns that ours began.
             startedNavigating(welcomePageURL());
         },
         {typed}},
        {"set off, then ours answered as begun without a start event",
         [&] {
             startedNavigating(typed);
             // With no start event, a begun navigate answer serves the same purpose.
             welcomeAnswered(kBegun);
         },
         {typed}},
        {"asked for its document, then ours begun",
         [&] {
             // A paused document counts as the person setting off.
             askedForDocument(typed);
             startedNavigating(welcomePageURL());
         },
         {typed}},
        {"committed, then ours begun",
         [&] {
             startedNavigating(typed);
             committed("P1", typed);
             startedNavigating(welcomePageURL());
             welcomeAnswered(kBegun);
         },
         {typed}},
        {"a refused address, then ours begun",
         [&] {
             // The refused address is given back unchanged; judging it is left to the request that
             // follows.
             startedNavigating(refused);
             startedNavigating(welcomePageURL());
         },
         {refused}},
        {"two addresses, then ours begun: the newer one",
         [&] {
             startedNavigating("http://allowed.test/older");
             startedNavigating(typed);
             startedNavigating(welcomePageURL());
         },
         {typed}},
        {"ours begun first: Chrome cuts ours short itself",
         [&] {
             startedNavigating(welcomePageURL());
             startedNavigating(typed);
             welcomeAnswered(kAborted);
             pass();
             // Ours began first, so Chrome's own cut-short and the person's commit need nothing
             // from the controller.
             committed("P1", typed);
         },
         {}},
        {"set off, and ours failed",
         [&] {
             startedNavigating(typed);
             welcomeAnswered(kAborted);
             pass();
             stopped();
         },
         {}},
        {"set off for a blank document, then ours begun",
         [&] {
             startedNavigating("about:blank");
             startedNavigating(welcomePageURL());
             welcomeAnswered(kBegun);
             committed("W1", welcomePageURL());
         },
         {}},
        {"given back once only",
         [&] {
             startedNavigating(typed);
             startedNavigating(welcomePageURL());
             welcomeAnswered(kBegun);
             committed("W1", welcomePageURL());
             // The same address set off for again after the welcome page committed is not given
             // back a second time.
             startedNavigating(typed);
             committed("P1", typed);
         },
         {typed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller = Controller::create(io.get_executor(), client);  // a fresh tab and browser
        SetUp();
        const std::size_t before = peer->sentTexts().size();
        c.steps();
        std::vector<std::string> navigatedTo;
        for (const Json& command : sent(peer, before)) {
            if (command["method"] == "Page.navigate")
                navigatedTo.push_back(command["params"]["url"]);
        }
        EXPECT_EQ(navigatedTo, c.navigatedTo);
    }
}

// Chrome that fails every welcome navigation: each failure is looked at and retried at once a few
// times, then only once a pass, so the controller never spins.
TEST_F(WelcomeNavigationTest, AWelcomeNavigationThatKeepsFailingIsRetriedOnceAPass) {
    // The first two failures are each followed by a look that finds the same blank document, and
    // each brings an immediate retry.
    for (int retry = 0; retry < 2; ++retry) {
        EXPECT_EQ(welcomesAfter([&] {
                      welcomeAnswered(kAborted);
                      lookAnswered();
                  }),
                  1);
    }
    std::size_t before = peer->sentTexts().size();
    // The third failure sends nothing at once.
    welcomeAnswered(kAborted);
    EXPECT_TRUE(sent(peer, before).empty());
    // From then on each pass sends one retry, so a Chrome that always fails gets one navigation
    // per pass and no more.
    EXPECT_EQ(welcomesAfter([&] { pass(); }), 1);
    welcomeAnswered(kAborted);
    EXPECT_EQ(welcomesAfter([&] { pass(); }), 1);
}

// Chrome asks for a held tab's document before the tab is released: the browser-wide
// interception pauses it, and it is judged at once, without waiting for the tab's setup.
TEST_F(DevToolsEnforcementTest, AHeldTabsDocumentIsJudgedBeforeTheTabRuns) {
    auto peer = connect(kBlocklistSession);
    deliver(
        peer,
        {{"method", "Target.attachedToTarget"},
         {"params",
          {{"sessionId", "S"},
           {"targetInfo", {{"targetId", "T"}, {"type", "page"}, {"url", "http://blocked.test/"}}},
           {"waitingForDebugger", true}}}});
    const std::size_t before = peer->sentTexts().size();
    // The browser-level interception is already on, so a document request for frame T pauses
    // there.
    deliver(peer, {{"method", "Fetch.requestPaused"},
                   {"params",
                    {{"requestId", "R"},
                     {"frameId", "T"},
                     {"resourceType", "Document"},
                     {"request", {{"url", "http://blocked.test/"}}}}}});
    // Judged at once and answered with the blocked document, without waiting for the tab's
    // release.
    EXPECT_EQ(methods(sent(peer, before)), (std::vector<std::string>{"Fetch.fulfillRequest"}));
}

TEST_F(DevToolsEnforcementTest, WithoutEnforcementAttachedTargetsAreOnlyTracked) {
    // Connects with enforcement off: the browser-level interception and discovery may still be set
    // up, but attached targets get no setup.
    auto peer = connect(kAllowlistSession, false);
    const std::size_t before = peer->sentTexts().size();
    attachPage(peer, "S-page", "T-page");
    EXPECT_EQ(peer->sentTexts().size(), before);
    // The page is tracked even though nothing was sent to it.
    EXPECT_TRUE(controller->pageSessionIDs().contains("S-page"));
    // Top-level pages are not judged either.
    deliver(peer, {{"method", "Page.frameNavigated"},
                   {"sessionId", "S-page"},
                   {"params", {{"frame", {{"id", "F"}, {"url", "https://refused.test/"}}}}}});
    EXPECT_EQ(peer->sentTexts().size(), before);
    // A request that Chrome still pauses is judged all the same.
    deliver(peer, {{"method", "Fetch.requestPaused"},
                   {"sessionId", "S-page"},
                   {"params",
                    {{"requestId", "R1"},
                     {"resourceType", "Document"},
                     {"request", {{"url", "https://refused.test/"}}}}}});
    // Interception left on in Chrome still yields paused requests, and each is judged and
    // answered.
    EXPECT_EQ(methods(sent(peer, before)),
              (std::vector<std::string>{"Fetch.fulfillRequest@S-page"}));
}

TEST_F(DevToolsEnforcementTest, TopLevelPagesAreRedirectedByTheRules) {
    struct Case {
        const char* name;
        Json session;
        std::string url;
        std::optional<std::string> navigateTo;  // none: no redirect
        bool recordsURL;                        // whether `currentURL` becomes the URL
    };
    // Columns: session, URL of a committed top frame, expected redirect, and whether currentURL
    // records it. The blocked and welcome pages and the cases with no usable list record nothing;
    // an unknown mode, case-sensitive "Blocklist" included, falls back to allow-list.
    const Case cases[] = {
        {"refused in allowlist", kAllowlistSession, "https://refused.test/a?b=<c>",
         blockedPageURL("https://refused.test/a?b=<c>", "allowlist"), true},
        {"allowed in allowlist", kAllowlistSession, "https://www.allowed.test/", std::nullopt,
         true},
        {"blank becomes welcome", kAllowlistSession, "about:blank", welcomePageURL(), true},
        {"blocked page never judged", kAllowlistSession,
         blockedPageURL("https://refused.test/", "allowlist"), std::nullopt, false},
        {"welcome page never judged", kAllowlistSession, welcomePageURL(), std::nullopt, false},
        {"refused in blocklist", kBlocklistSession, "http://blocked.test/x",
         blockedPageURL("http://blocked.test/x", "blocklist"), true},
        {"allowed in blocklist", kBlocklistSession, "http://other.test/", std::nullopt, true},
        {"blank in blocklist", kBlocklistSession, "about:blank", welcomePageURL(), true},
        {"mode defaults to allowlist", Json{{"websites", kAllowlistSession["websites"]}},
         "https://refused.test/", blockedPageURL("https://refused.test/", "allowlist"), true},
        {"unknown mode is allowlist",
         Json{{"websites", kAllowlistSession["websites"]}, {"websiteMode", "Blocklist"}},
         "https://refused.test/", blockedPageURL("https://refused.test/", "allowlist"), true},
        {"empty list redirects nothing", Json{{"websites", Json::array()}}, "about:blank",
         std::nullopt, false},
        {"websites not an array", Json{{"websites", "allowed.test"}}, "https://refused.test/",
         std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case connects anew, so the previous case's session and page are gone.
        auto peer = connect(c.session);
        // A marker that shows whether this navigation was recorded.
        onQueue([](Controller& controller) { controller.setCurrentURL("before"); });
        attachPage(peer, "S-page", "T-page");
        const std::size_t before = peer->sentTexts().size();
        // A frame without a parentId counts as the top frame here, though its id "F" is not the
        // target id.
        deliver(peer, {{"method", "Page.frameNavigated"},
                       {"sessionId", "S-page"},
                       {"params", {{"frame", {{"id", "F"}, {"url", c.url}}}}}});
        const std::vector<Json> commands = sent(peer, before);
        if (c.navigateTo) {
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_EQ(commands[0]["method"], "Page.navigate");
            EXPECT_EQ(commands[0]["sessionId"], "S-page");
            // The redirect names no frameId, so it moves the whole page.
            EXPECT_EQ(commands[0]["params"], (Json{{"url", *c.navigateTo}}));
        } else {
            EXPECT_TRUE(commands.empty());
        }
        EXPECT_EQ(controller->currentURL(), c.recordsURL ? c.url : "before");
        // Closes so the next case's connect starts from no connection.
        onQueue([](Controller& c) { c.closeWebSocketOnQueue(); });
    }
}

TEST_F(DevToolsEnforcementTest, OnlyTopFramesOfPageTargetsAreJudged) {
    auto peer = connect(kAllowlistSession);
    attachPage(peer, "S-page", "T-page");
    attachPage(peer, "S-frame", "T-frame", "iframe");
    std::size_t before = peer->sentTexts().size();

    // A child frame is left to interception; an iframe target's navigation is not a page's.
    deliver(peer, {{"method", "Page.frameNavigated"},
                   {"sessionId", "S-page"},
                   {"params", {{"frame", {{"parentId", "P"}, {"url", "https://refused.test/"}}}}}});
    // This frame carries no id: the iframe target's event sends nothing.
    deliver(peer, {{"method", "Page.frameNavigated"},
                   {"sessionId", "S-frame"},
                   {"params", {{"frame", {{"url", "https://refused.test/"}}}}}});
    // An event without a session id cannot be tied to a page.
    deliver(peer, {{"method", "Page.frameNavigated"},
                   {"params", {{"frame", {{"url", "https://refused.test/"}}}}}});
    EXPECT_EQ(peer->sentTexts().size(), before);

    // A same-document navigation of a child frame is that frame's: a srcdoc frame's fragment
    // leaves the page alone, a refused address sends only the frame away.
    onQueue([](Controller& c) { c.setCurrentURL("before"); });
    // A same-document navigation of a child frame: a srcdoc fragment is not a web address, so
    // nothing is judged.
    deliver(peer, {{"method", "Page.navigatedWithinDocument"},
                   {"sessionId", "S-page"},
                   {"params", {{"frameId", "child"}, {"url", "about:srcdoc#x"}}}});
    EXPECT_EQ(peer->sentTexts().size(), before);
    // A refused address pushed within a child frame is answered by sending only that frame away.
    deliver(peer, {{"method", "Page.navigatedWithinDocument"},
                   {"sessionId", "S-page"},
                   {"params", {{"frameId", "child"}, {"url", "https://refused.test/pushed"}}}});
    std::vector<Json> commands = sent(peer, before);
    ASSERT_EQ(methods(commands), (std::vector<std::string>{"Page.navigate@S-page"}));
    EXPECT_EQ(commands[0]["params"],
              (Json{{"url", blockedPageURL("https://refused.test/pushed", "allowlist")},
                    {"frameId", "child"}}));
    EXPECT_EQ(controller->currentURL(), "before");

    // The top frame's (its id is the target's) redirects the whole page.
    before = peer->sentTexts().size();
    // The frame id equals the target id, so this is the top frame, and the redirect covers the
    // whole page and is recorded.
    deliver(peer, {{"method", "Page.navigatedWithinDocument"},
                   {"sessionId", "S-page"},
                   {"params", {{"frameId", "T-page"}, {"url", "https://refused.test/top"}}}});
    commands = sent(peer, before);
    ASSERT_EQ(methods(commands), (std::vector<std::string>{"Page.navigate@S-page"}));
    EXPECT_EQ(commands[0]["params"],
              (Json{{"url", blockedPageURL("https://refused.test/top", "allowlist")}}));
    EXPECT_EQ(controller->currentURL(), "https://refused.test/top");
}

TEST_F(DevToolsEnforcementTest, OnlyTheLeaveQuestionsOfPagesBeingSentAwayAreAnswered) {
    struct Case {
        const char* name;
        std::string redirectedFrom;  // the page's address, when the controller sends it away
        std::string type;
        std::string url;  // of the frame that asks
        bool answered;
    };
    // A beforeunload dialog is accepted when the page is being sent away or the asking frame's URL
    // is refused. Alerts, confirms, prompts and the person's own leaving are never answered.
    const Case cases[] = {
        {"page being sent away", "https://refused.test/", "beforeunload", "https://refused.test/",
         true},
        {"allowed frame of a page being sent away", "https://refused.test/", "beforeunload",
         "https://allowed.test/editor", true},
        {"refused frame of an allowed page", "", "beforeunload", "https://refused.test/frame",
         true},
        {"allowed page left by the person", "", "beforeunload", "https://allowed.test/", false},
        {"blank page left by the person", "", "beforeunload", "about:blank", false},
        {"alert of a refused page", "https://refused.test/", "alert", "https://refused.test/",
         false},
        {"confirm of an allowed page", "", "confirm", "https://allowed.test/", false},
        {"prompt of an allowed page", "", "prompt", "https://allowed.test/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = connect(kAllowlistSession);
        attachPage(peer, "S-page", "T-page");
        // A refused address here makes the controller send the page away before the dialog opens;
        // otherwise an allowed page is shown.
        const std::string shown =
            c.redirectedFrom.empty() ? "https://allowed.test/" : c.redirectedFrom;
        deliver(peer, {{"method", "Page.frameNavigated"},
                       {"sessionId", "S-page"},
                       {"params", {{"frame", {{"id", "T-page"}, {"url", shown}}}}}});
        const std::size_t before = peer->sentTexts().size();
        deliver(peer, {{"method", "Page.javascriptDialogOpening"},
                       {"sessionId", "S-page"},
                       {"params", {{"type", c.type}, {"url", c.url}, {"message", ""}}}});
        const std::vector<Json> commands = sent(peer, before);
        if (c.answered) {
            ASSERT_EQ(methods(commands),
                      (std::vector<std::string>{"Page.handleJavaScriptDialog@S-page"}));
            // Accepting lets the page leave without the person answering.
            EXPECT_EQ(commands[0]["params"], (Json{{"accept", true}}));
        } else {
            EXPECT_TRUE(commands.empty());
        }
        // Closes so the next case starts from a fresh connection.
        onQueue([](Controller& c) { c.closeWebSocketOnQueue(); });
    }

    // Once the page has moved on to the blocked page, its next questions are the person's again.
    auto peer = connect(kAllowlistSession);
    attachPage(peer, "S-page", "T-page");
    // The page commits a refused address and is sent away.
    deliver(peer, {{"method", "Page.frameNavigated"},
                   {"sessionId", "S-page"},
                   {"params", {{"frame", {{"id", "T-page"}, {"url", "https://refused.test/"}}}}}});
    // Its commit of the blocked page means the redirect is done.
    deliver(
        peer,
        {{"method", "Page.frameNavigated"},
         {"sessionId", "S-page"},
         {"params",
          {{"frame",
            {{"id", "T-page"}, {"url", blockedPageURL("https://refused.test/", "allowlist")}}}}}});
    const std::size_t before = peer->sentTexts().size();
    deliver(peer, {{"method", "Page.javascriptDialogOpening"},
                   {"sessionId", "S-page"},
                   {"params", {{"type", "beforeunload"}, {"url", "https://allowed.test/x"}}}});
    // A beforeunload from an allowed frame now goes unanswered.
    EXPECT_EQ(peer->sentTexts().size(), before);
}

TEST_F(DevToolsEnforcementTest, EachEnforcementPassJudgesWhatPagesShowAgain) {
    auto peer = connect(kAllowlistSession);
    attachPage(peer, "S-page", "T-page");
    attachPage(peer, "S-frame", "T-frame", "iframe");
    // A top-frame tree for the page target.
    const auto frameTree = [](const std::string& url) {
        return Json{{"frameTree", {{"frame", {{"id", "T-page"}, {"url", url}}}}}};
    };
    struct Case {
        std::string shown;
        std::optional<std::string> navigateTo;
    };
    // A pass sends refused pages to the blocked page. Allowed pages, the blocked page itself and
    // blank pages are left alone: unlike the look on attach, a pass never turns blank into the
    // welcome page.
    const Case cases[] = {
        {"https://refused.test/stayed", blockedPageURL("https://refused.test/stayed", "allowlist")},
        {"https://allowed.test/", std::nullopt},
        // A blank page may be a new tab on its way somewhere: left to its own loading.
        {"about:blank", std::nullopt},
        {blockedPageURL("https://refused.test/", "allowlist"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        std::size_t before = peer->sentTexts().size();
        onQueue([](Controller& controller) { controller.enableBrowserEnforcement(); });
        const std::vector<Json> pass = sent(peer, before);
        // Pages and frame targets alike are asked.
        const std::vector<std::string> names = methods(pass);
        // With sessions in set order, the page's request is the last command of the pass.
        ASSERT_EQ(names.back(), "Page.getFrameTree@S-page");
        EXPECT_EQ(std::count(names.begin(), names.end(), "Page.getFrameTree@S-frame"), 1);
        before = peer->sentTexts().size();
        // Answers the page's request by id, leaving the frame target's unanswered.
        deliver(peer, {{"id", pass.back()["id"]}, {"result", frameTree(c.shown)}});
        const std::vector<Json> commands = sent(peer, before);
        if (c.navigateTo) {
            ASSERT_EQ(methods(commands), (std::vector<std::string>{"Page.navigate@S-page"}));
            EXPECT_EQ(commands[0]["params"], (Json{{"url", *c.navigateTo}}));
        } else {
            EXPECT_TRUE(commands.empty());
        }
    }

    // A frame target's own tree: its frame is judged as a frame, blank or not.
    const auto frameTargetTree = [](const std::string& url) {
        return Json{{"frameTree", {{"frame", {{"id", "T-frame"}, {"url", url}}}}}};
    };
    for (const std::string shown :
         {"https://refused.test/in-frame", "https://allowed.test/", "about:blank"}) {
        SCOPED_TRACE(shown);
        std::size_t before = peer->sentTexts().size();
        onQueue([](Controller& controller) { controller.enableBrowserEnforcement(); });
        const std::vector<Json> pass = sent(peer, before);
        const auto asked = std::find_if(pass.begin(), pass.end(), [](const Json& command) {
            return command["method"] == "Page.getFrameTree" && command["sessionId"] == "S-frame";
        });
        ASSERT_NE(asked, pass.end());
        before = peer->sentTexts().size();
        deliver(peer, {{"id", (*asked)["id"]}, {"result", frameTargetTree(shown)}});
        const std::vector<Json> commands = sent(peer, before);
        // Only the refused address is redirected, with the frame's id, so a frame target is never
        // sent to the welcome page.
        if (shown.starts_with("https://refused.test")) {
            ASSERT_EQ(methods(commands), (std::vector<std::string>{"Page.navigate@S-frame"}));
            EXPECT_EQ(commands[0]["params"],
                      (Json{{"url", blockedPageURL(shown, "allowlist")}, {"frameId", "T-frame"}}));
        } else {
            EXPECT_TRUE(commands.empty());
        }
    }

    // The frame tree asked for on attach still turns a blank page into the welcome page.
    std::size_t before = peer->sentTexts().size();
    // The same request the setup makes on attach; its answer goes through the blank-to-welcome
    // path, unlike a pass.
    onQueue([](Controller& c) { c.requestFrameTreeForSessionID("S-page"); });
    deliver(peer, {{"id", sent(peer).back()["id"]}, {"result", frameTree("about:blank")}});
    // Skips the one frame-tree request just sent.
    EXPECT_EQ(methods(sent(peer, before + 1)), (std::vector<std::string>{"Page.navigate@S-page"}));
}

// On a slow machine the navigation to the blocked page can take longer than a pass: the passes
// meanwhile still find the refused page, and a second navigation would only cut the first short
// (every pass the last, so that it never arrives). The same one is sent again only once Chrome has
// answered it, or the page has committed a document since.
TEST_F(DevToolsEnforcementTest, APassSendsNoSecondBlockedPageNavigationWhileTheFirstIsUnanswered) {
    const std::string refused = "https://refused.test/stayed";
    auto peer = connect(kAllowlistSession);
    attachPage(peer, "S-page", "T-page");
    // A pass that finds `shown`: the blocked-page navigations it sends, by id.
    const auto passFinding = [&](const std::string& shown) {
        std::size_t before = peer->sentTexts().size();
        onQueue([](Controller& controller) { controller.enableBrowserEnforcement(); });
        // The page's request is the last command of the pass.
        const Json asked = sent(peer, before).back();
        EXPECT_EQ(asked["method"], "Page.getFrameTree");
        before = peer->sentTexts().size();
        deliver(peer,
                {{"id", asked["id"]},
                 {"sessionId", "S-page"},
                 {"result", {{"frameTree", {{"frame", {{"id", "T-page"}, {"url", shown}}}}}}}});
        std::vector<std::int64_t> ids;
        for (const Json& command : sent(peer, before)) {
            if (command["method"] == "Page.navigate") {
                EXPECT_EQ(command["params"]["url"], blockedPageURL(shown, "allowlist"));
                ids.push_back(command["id"]);
            }
        }
        return ids;
    };
    const auto answer = [&](std::int64_t id, const Json& result) {
        deliver(peer, {{"id", id}, {"sessionId", "S-page"}, {"result", result}});
    };

    std::vector<std::int64_t> first = passFinding(refused);
    ASSERT_EQ(first.size(), 1u);
    // Three more passes while the first navigation is unanswered send none.
    for (int pass = 0; pass < 3; ++pass) EXPECT_TRUE(passFinding(refused).empty());
    // Another refused address is another navigation.
    const std::vector<std::int64_t> other = passFinding("https://refused.test/other");
    ASSERT_EQ(other.size(), 1u);
    // Cut short (Chrome answers with an error text): the next pass sends it again.
    answer(other[0], {{"frameId", "T-page"}, {"errorText", "net::ERR_ABORTED"}});
    first = passFinding(refused);
    ASSERT_EQ(first.size(), 1u);
    // Begun, and the page still shows the refused document: again too.
    answer(first[0], {{"frameId", "T-page"}, {"loaderId", "B1"}});
    first = passFinding(refused);
    ASSERT_EQ(first.size(), 1u);
    // The page commits a refused document of its own meanwhile: judged afresh at once.
    std::size_t before = peer->sentTexts().size();
    // A commit with a new loader, L2, is judged at once, and the pass that follows sends nothing
    // more while that navigation is unanswered.
    deliver(peer,
            {{"method", "Page.frameNavigated"},
             {"sessionId", "S-page"},
             {"params", {{"frame", {{"id", "T-page"}, {"loaderId", "L2"}, {"url", refused}}}}}});
    EXPECT_EQ(methods(sent(peer, before)), (std::vector<std::string>{"Page.navigate@S-page"}));
    EXPECT_TRUE(passFinding(refused).empty());
    // A target that goes away forgets its navigation; a new connection forgets them all.
    deliver(peer, {{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", "S-page"}}}});
    attachPage(peer, "S-page", "T-page");
    EXPECT_EQ(passFinding(refused).size(), 1u);
    // Reconnecting clears the memory too.
    peer = connect(kAllowlistSession);
    attachPage(peer, "S-page", "T-page");
    EXPECT_EQ(passFinding(refused).size(), 1u);
}

TEST_F(DevToolsEnforcementTest, CommandsToATargetThatGoesAwaySettleAtOnce) {
    auto peer = connect(kAllowlistSession);
    attachPage(peer, "S-page", "T-page");
    attachPage(peer, "S-gone", "T-gone");
    // A pass sends commands to both sessions; those to S-gone are left unanswered.
    onQueue([](Controller& c) { c.enableBrowserEnforcement(); });
    // Everything to the page that stays is answered; nothing to the one that goes.
    for (const Json& command : sent(peer)) {
        // Browser-level commands have no sessionId, so the default "" keeps them in the answered
        // group.
        if (command.value("sessionId", "") != "S-gone") {
            deliver(peer, {{"id", command["id"]}, {"result", Json::object()}});
        }
    }
    ASSERT_FALSE(controller->pendingCommandContexts().empty());
    deliver(peer, {{"method", "Target.detachedFromTarget"},
                   {"params", {{"sessionId", "S-gone"}, {"targetId", "T-gone"}}}});
    // Detaching S-gone retires all its pending contexts; with everything else answered, none
    // remain.
    EXPECT_TRUE(controller->pendingCommandContexts().empty());
    // A late answer for the gone target changes nothing.
    const std::size_t before = peer->sentTexts().size();
    for (const Json& command : sent(peer)) {
        // Answering its frame-tree request with a refused page afterwards must not redirect
        // anything.
        if (command.value("sessionId", "") == "S-gone" &&
            command["method"] == "Page.getFrameTree") {
            deliver(peer,
                    {{"id", command["id"]},
                     {"result",
                      {{"frameTree",
                        {{"frame", {{"id", "T-gone"}, {"url", "https://refused.test/"}}}}}}}});
        }
    }
    EXPECT_EQ(peer->sentTexts().size(), before);
}

TEST_F(DevToolsEnforcementTest, TheDocumentGuardFollowsTheMode) {
    auto peer = connect(kAllowlistSession);
    attachPage(peer, "S-page", "T-page");
    attachPage(peer, "S-frame", "T-frame", "iframe");
    // The guard commands sent since `from`: method, session, identifier, and whether the source
    // stops made ("blob:") documents too.
    const auto guardCommands = [&](std::size_t from) {
        std::vector<std::string> result;
        for (const Json& command : sent(peer, from)) {
            const std::string method = command["method"];
            if (method.find("ScriptToEvaluateOnNewDocument") == std::string::npos) continue;
            // Remove commands carry no source and add commands no identifier, so each defaults to
            // empty.
            const std::string source = command["params"].value("source", "");
            std::string line = method + "@" + command.value("sessionId", "") + " " +
                               command["params"].value("identifier", "");
            if (!source.empty()) {
                // Every guard source includes this text, whichever mode it is for.
                EXPECT_NE(source.find("navigational-prefetch"), std::string::npos);
                line += source.find("'blob:'") != std::string::npos ? "made" : "ahead";
            }
            result.push_back(line);
        }
        return result;
    };
    // Pages only, once.
    EXPECT_EQ(guardCommands(0),
              (std::vector<std::string>{"Page.addScriptToEvaluateOnNewDocument@S-page made"}));
    // The browser's identifier for the guard is kept so it can be removed later.
    respond(peer, "Page.addScriptToEvaluateOnNewDocument", {{"identifier", "7"}});
    std::size_t before = peer->sentTexts().size();
    onQueue([](Controller& c) { c.enableBrowserEnforcement(); });
    // Re-enabling in the same mode leaves an installed guard alone.
    EXPECT_TRUE(guardCommands(before).empty());
    // Block-list mode keeps the guard of documents fetched ahead only; allow-list mode brings
    // back the whole guard.
    before = peer->sentTexts().size();
    onQueue([](Controller& c) {
        c.setSession(kBlocklistSession);
        c.enableBrowserEnforcement();
    });
    // Switching to block-list mode removes the old guard by its identifier, then adds the one
    // without made documents; the iframe session gets neither.
    EXPECT_EQ(guardCommands(before),
              (std::vector<std::string>{"Page.removeScriptToEvaluateOnNewDocument@S-page 7",
                                        "Page.addScriptToEvaluateOnNewDocument@S-page ahead"}));
    respond(peer, "Page.addScriptToEvaluateOnNewDocument", {{"identifier", "8"}});
    before = peer->sentTexts().size();
    onQueue([](Controller& c) {
        c.setSession(kAllowlistSession);
        c.enableBrowserEnforcement();
    });
    EXPECT_EQ(guardCommands(before),
              (std::vector<std::string>{"Page.removeScriptToEvaluateOnNewDocument@S-page 8",
                                        "Page.addScriptToEvaluateOnNewDocument@S-page made"}));
    // A guard the browser did not put in place is asked for again on the next pass.
    for (const Json& command : sent(peer, before)) {
        if (command["method"] == "Page.addScriptToEvaluateOnNewDocument") {
            // The add commands fail, so no identifier is recorded.
            deliver(peer, {{"id", command["id"]}, {"error", {{"message", "no"}}}});
        }
    }
    before = peer->sentTexts().size();
    onQueue([](Controller& c) { c.enableBrowserEnforcement(); });
    // The next pass tries to add the guard again; with no identifier there is nothing to remove
    // first.
    EXPECT_EQ(guardCommands(before),
              (std::vector<std::string>{"Page.addScriptToEvaluateOnNewDocument@S-page made"}));
}

TEST_F(DevToolsEnforcementTest, FrameTreeJudgesWhatAPageAlreadyShows) {
    auto peer = connect(kAllowlistSession);
    attachPage(peer, "S-page", "T-page");
    const std::size_t before = peer->sentTexts().size();
    // The newest frame-tree request is the page's from its setup; a refused page it already shows
    // is sent to the blocked page.
    respond(peer, "Page.getFrameTree",
            {{"frameTree", {{"frame", {{"id", "F"}, {"url", "https://refused.test/old"}}}}}});
    std::vector<Json> commands = sent(peer, before);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(methods(commands), (std::vector<std::string>{"Page.navigate@S-page"}));
    EXPECT_EQ(commands[0]["params"]["url"],
              blockedPageURL("https://refused.test/old", "allowlist"));

    // An error reply reads as an empty frame URL, which enforces nothing.
    onQueue([](Controller& c) { c.requestFrameTreeForSessionID("S-page"); });
    const std::size_t afterRequest = peer->sentTexts().size();
    // The error reply is treated as an empty frame URL, so nothing is sent.
    deliver(peer, {{"id", sent(peer).back()["id"]}, {"error", {{"message", "gone"}}}});
    EXPECT_EQ(peer->sentTexts().size(), afterRequest);
    EXPECT_TRUE(controller->pendingCommandContexts().empty() ||
                !controller->pendingCommandContexts().contains(sent(peer).back()["id"]));
}

TEST_F(DevToolsEnforcementTest, RefusedChildFramesAreSentToTheBlockedPage) {
    auto peer = connect(kAllowlistSession);
    attachPage(peer, "S-page", "T-page");
    attachPage(peer, "S-frame", "T-frame", "iframe");
    // A frame tree with a refused child two levels down and children that are not web pages.
    std::size_t before = peer->sentTexts().size();
    // A srcdoc child holding a refused grandchild two levels below the top frame.
    const Json child = {
        {"frame", {{"id", "C1"}, {"parentId", "T-page"}, {"url", "about:srcdoc"}}},
        {"childFrames",
         Json::array(
             {{{"frame",
                {{"id", "C2"}, {"parentId", "C1"}, {"url", "https://refused.test/deep"}}}}})}};
    // A sibling at an allowed address is left alone.
    respond(peer, "Page.getFrameTree",
            {{"frameTree",
              {{"frame", {{"id", "T-page"}, {"url", "https://allowed.test/"}}},
               {"childFrames", Json::array({child,
                                            {{"frame",
                                              {{"id", "C3"},
                                               {"parentId", "T-page"},
                                               {"url", "https://allowed.test/ok"}}}}})}}}});
    std::vector<Json> commands = sent(peer, before);
    // (The answer goes to the newest frame tree asked for: the frame target's.)
    ASSERT_EQ(methods(commands), (std::vector<std::string>{"Page.navigate@S-frame"}));
    EXPECT_EQ(commands[0]["params"],
              (Json{{"url", blockedPageURL("https://refused.test/deep", "allowlist")},
                    {"frameId", "C2"}}));

    // An out-of-process frame that navigates to a refused site, and a blank child frame.
    before = peer->sentTexts().size();
    // The iframe target's own frame, identified by its target id, navigates to a refused site.
    deliver(peer, {{"method", "Page.frameNavigated"},
                   {"sessionId", "S-frame"},
                   {"params", {{"frame", {{"id", "T-frame"}, {"url", "http://refused.test/x"}}}}}});
    // A blank child frame of the page is not redirected.
    deliver(peer, {{"method", "Page.frameNavigated"},
                   {"sessionId", "S-page"},
                   {"params",
                    {{"frame", {{"id", "C4"}, {"parentId", "T-page"}, {"url", "about:blank"}}}}}});
    commands = sent(peer, before);
    ASSERT_EQ(methods(commands), (std::vector<std::string>{"Page.navigate@S-frame"}));
    EXPECT_EQ(commands[0]["params"]["frameId"], "T-frame");
}

TEST_F(DevToolsEnforcementTest, PausedRequestsAreContinuedOrFulfilled) {
    auto peer = connect(kAllowlistSession);
    attachPage(peer, "S-page", "T-page");
    attachPage(peer, "S-frame", "T-frame", "iframe");

    // Delivers one paused request, leaving out resourceType when null, and returns the commands it
    // caused.
    auto paused = [&](const std::string& sessionID, const std::string& requestID,
                      const std::string& url, const Json& resourceType) {
        Json params = {{"requestId", requestID}, {"request", {{"url", url}, {"method", "GET"}}}};
        if (!resourceType.is_null()) params["resourceType"] = resourceType;
        const std::size_t before = peer->sentTexts().size();
        deliver(peer,
                {{"method", "Fetch.requestPaused"}, {"sessionId", sessionID}, {"params", params}});
        return sent(peer, before);
    };

    std::vector<Json> commands = paused("S-page", "R1", "https://allowed.test/", "Document");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(methods(commands), (std::vector<std::string>{"Fetch.continueRequest@S-page"}));
    // A continued request carries only its request id.
    EXPECT_EQ(commands[0]["params"], (Json{{"requestId", "R1"}}));
    EXPECT_EQ(controller->currentURL(), "https://allowed.test/");

    // The query characters check that the address reaches the blocked page unchanged.
    const std::string refused = "https://refused.test/a?x=1&y=<z>";
    commands = paused("S-page", "R2", refused, "Document");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(methods(commands), (std::vector<std::string>{"Fetch.fulfillRequest@S-page"}));
    const Json& params = commands[0]["params"];
    EXPECT_EQ(params["requestId"], "R2");
    EXPECT_EQ(params["responseCode"], 200);
    // The blocked page is served as UTF-8 HTML and is not cached.
    EXPECT_EQ(params["responseHeaders"],
              Json::array({{{"name", "Content-Type"}, {"value", "text/html; charset=utf-8"}},
                           {{"name", "Cache-Control"}, {"value", "no-store"}}}));
    EXPECT_EQ(decodeBase64ForTest(params["body"].get<std::string>()),
              blockedPageHTML(refused, "allowlist"));
    // The response has exactly these four fields: no status text or other extras.
    EXPECT_EQ(params.size(), 4u);
    EXPECT_EQ(controller->currentURL(), refused);

    // Iframe documents are judged like top-level ones; a missing type counts as a document.
    EXPECT_EQ(methods(paused("S-frame", "R3", refused, "Document")),
              (std::vector<std::string>{"Fetch.fulfillRequest@S-frame"}));
    // A missing resource type is judged as a document.
    EXPECT_EQ(methods(paused("S-page", "R4", refused, nullptr)),
              (std::vector<std::string>{"Fetch.fulfillRequest@S-page"}));
    // Other resource types are let through unjudged; no request id means nothing to answer.
    EXPECT_EQ(methods(paused("S-page", "R5", refused, "Image")),
              (std::vector<std::string>{"Fetch.continueRequest@S-page"}));
    // What a document fetches unasked (its icon) goes to allowed sites only.
    commands = paused("", "R7", "https://refused.test/favicon.ico", "Other");
    ASSERT_EQ(methods(commands), (std::vector<std::string>{"Fetch.failRequest"}));
    EXPECT_EQ(commands[0]["params"],
              (Json{{"requestId", "R7"}, {"errorReason", "BlockedByClient"}}));
    EXPECT_EQ(methods(paused("", "R8", "https://allowed.test/favicon.ico", "Other")),
              (std::vector<std::string>{"Fetch.continueRequest"}));
    // No request id: nothing can be answered.
    EXPECT_TRUE(paused("S-page", "", refused, "Document").empty());

    // With an empty list every request continues.
    onQueue([](Controller& c) { c.setSession({{"websites", Json::array()}}); });
    EXPECT_EQ(methods(paused("S-page", "R6", refused, "Document")),
              (std::vector<std::string>{"Fetch.continueRequest@S-page"}));
}

TEST_F(DevToolsEnforcementTest, ATopFrameAnsweredInPlaceMovesOnOnceItHasLoaded) {
    auto peer = connect(kAllowlistSession);
    attachPage(peer, "S-page", "T-page");
    attachPage(peer, "S-other", "T-other");
    const std::string refused = "https://refused.test/a";
    // Starts loading the frame in the session that holds it, then pauses its document request in
    // `sessionID`, with the navigation named by its networkId.
    const auto pause = [&](const std::string& sessionID, const std::string& frameID,
                           const std::string& navigation) {
        // The frame starts loading (reported to the page that holds it), then its request pauses.
        deliver(peer, {{"method", "Page.frameStartedLoading"},
                       {"sessionId", frameID == "T-other" ? "S-other" : "S-page"},
                       {"params", {{"frameId", frameID}}}});
        deliver(peer, {{"method", "Fetch.requestPaused"},
                       {"sessionId", sessionID},
                       {"params",
                        {{"requestId", "R-" + navigation},
                         {"request", {{"url", refused}, {"method", "GET"}}},
                         {"resourceType", "Document"},
                         {"frameId", frameID},
                         {"networkId", navigation}}}});
    };
    // Commits a navigation of the frame to the refused address and returns the commands that
    // caused.
    const auto commit = [&](const std::string& sessionID, const std::string& frameID,
                            const std::string& navigation) {
        const std::size_t before = peer->sentTexts().size();
        deliver(peer,
                {{"method", "Page.frameNavigated"},
                 {"sessionId", sessionID},
                 {"params",
                  {{"frame", {{"id", frameID}, {"loaderId", navigation}, {"url", refused}}}}}});
        return methods(sent(peer, before));
    };

    // Paused at browser level, answered with the blocked document: its commit is left to load.
    pause("", "T-page", "L1");
    EXPECT_TRUE(commit("S-page", "T-page", "L1").empty());
    EXPECT_EQ(controller->currentURL(), refused);
    // A frame tree asked for before (here: on attach) that shows it still loading judges nothing.
    for (const Json& command : sent(peer)) {
        if (command["method"] == "Page.getFrameTree" && command["sessionId"] == "S-page") {
            const std::size_t earlier = peer->sentTexts().size();
            deliver(peer, {{"id", command["id"]},
                           {"result",
                            {{"frameTree", {{"frame", {{"id", "T-page"}, {"url", refused}}}}}}}});
            EXPECT_TRUE(sent(peer, earlier).empty());
        }
    }
    // Stopping to load is not enough (Chrome may report it before the load event): the page's
    // load event has it judged afresh, and it moves on to the blocked page's address.
    std::size_t before = peer->sentTexts().size();
    deliver(peer, {{"method", "Page.frameStoppedLoading"},
                   {"sessionId", "S-page"},
                   {"params", {{"frameId", "T-page"}}}});
    // Another page's load event does nothing for S-page.
    deliver(peer, {{"method", "Page.loadEventFired"},
                   {"sessionId", "S-other"},
                   {"params", {{"timestamp", 1.0}}}});
    EXPECT_TRUE(sent(peer, before).empty());
    // S-page's load event asks for a fresh look.
    deliver(peer, {{"method", "Page.loadEventFired"},
                   {"sessionId", "S-page"},
                   {"params", {{"timestamp", 1.0}}}});
    EXPECT_EQ(methods(sent(peer, before)), (std::vector<std::string>{"Page.getFrameTree@S-page"}));
    before = peer->sentTexts().size();
    respond(peer, "Page.getFrameTree",
            {{"frameTree", {{"frame", {{"id", "T-page"}, {"url", refused}}}}}});
    const std::vector<Json> moved = sent(peer, before);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0]["method"], "Page.navigate");
    // The fresh look moves the page on to the blocked page's own address.
    EXPECT_EQ(moved[0]["params"], (Json{{"url", blockedPageURL(refused, "allowlist")}}));

    // The same navigation committing again, or one that nobody answered in place (a document
    // that did not come through interception), moves on at once.
    EXPECT_EQ(commit("S-page", "T-page", "L1"), (std::vector<std::string>{"Page.navigate@S-page"}));
    EXPECT_EQ(commit("S-page", "T-page", "L2"), (std::vector<std::string>{"Page.navigate@S-page"}));
    // After a commit of its own the page is judged when it stops loading, as any page.
    before = peer->sentTexts().size();
    deliver(peer, {{"method", "Page.frameStoppedLoading"},
                   {"sessionId", "S-page"},
                   {"params", {{"frameId", "T-page"}}}});
    EXPECT_EQ(methods(sent(peer, before)), (std::vector<std::string>{"Page.getFrameTree@S-page"}));
    // Answers in place are remembered per navigation of a top frame only.
    pause("S-page", "F-child", "L3");
    EXPECT_EQ(commit("S-page", "T-page", "L3"), (std::vector<std::string>{"Page.navigate@S-page"}));
    // Another page's top frame answered in place is left to load.
    pause("S-other", "T-other", "L4");
    EXPECT_TRUE(commit("S-other", "T-other", "L4").empty());
    // The load event may be reported before the commit: the page moves on at its commit then.
    pause("", "T-page", "L6");
    // The load event arrives before the commit of L6.
    deliver(peer, {{"method", "Page.loadEventFired"},
                   {"sessionId", "S-page"},
                   {"params", {{"timestamp", 2.0}}}});
    // The commit then asks for the look at once instead of waiting for a load event.
    EXPECT_EQ(commit("S-page", "T-page", "L6"),
              (std::vector<std::string>{"Page.getFrameTree@S-page"}));
    // A new connection forgets them.
    pause("", "T-page", "L5");
    // Closing and reconnecting drops the remembered answer for L5, so its commit is judged at
    // once.
    onQueue([](Controller& c) { c.closeWebSocketOnQueue(); });
    peer = connect(kAllowlistSession);
    attachPage(peer, "S-page", "T-page");
    EXPECT_EQ(commit("S-page", "T-page", "L5"), (std::vector<std::string>{"Page.navigate@S-page"}));
}

TEST_F(DevToolsEnforcementTest, MalformedMessagesAreIgnored) {
    auto peer = connect(kAllowlistSession);
    attachPage(peer, "S-page", "T-page");
    const std::size_t before = peer->sentTexts().size();
    // A copy kept to compare how many contexts are pending afterwards.
    const auto contexts = controller->pendingCommandContexts();
    // Covers: empty and unparsable text; non-object JSON; a string id; an unknown id; a fractional
    // id; a non-string method; an unknown event; params of the wrong type; a non-string session id
    // and request id; a non-string attach session id; a non-object frame; a target list that is
    // not an array; and a truncated object.
    for (const std::string text :
         {"", "not json", "[1,2,3]", "42", "null", "\"text\"", "{\"id\":\"3\"}",
          "{\"id\":999,\"result\":{}}", "{\"id\":1.5,\"result\":{}}", "{\"method\":5}",
          "{\"method\":\"Unknown.event\",\"params\":{}}",
          "{\"method\":\"Fetch.requestPaused\",\"params\":\"text\"}",
          "{\"method\":\"Fetch.requestPaused\",\"sessionId\":7,\"params\":{\"requestId\":5}}",
          "{\"method\":\"Target.attachedToTarget\",\"params\":{\"sessionId\":[]}}",
          "{\"method\":\"Page.frameNavigated\",\"sessionId\":\"S-page\",\"params\":{\"frame\":1}}",
          "{\"id\":3,\"result\":{\"targetInfos\":{\"targetId\":\"T\"}}}", "{\"unterminated\":"}) {
        peer->deliverText(text);
        drain();
    }
    // A binary frame that does not parse.
    peer->deliverBinary("\xff\xfe{}");
    drain();
    EXPECT_EQ(peer->sentTexts().size(), before);
    EXPECT_EQ(controller->phase(), "active");
    EXPECT_EQ(peer->outstandingReceives(), 1);
    // No extra receives were posted while handling bad input.
    EXPECT_EQ(peer->mostOutstandingReceives(), 1);
    EXPECT_EQ(controller->attachedSessionIDs(), (std::set<std::string>{"S-page"}));
    // The response with id 3 above retired the target-list context and nothing else.
    EXPECT_EQ(controller->pendingCommandContexts().size(), contexts.size() - 1);

    // A binary frame holding JSON is read like a text frame.
    peer->deliverBinary(Json{{"method", "Page.frameNavigated"},
                             {"sessionId", "S-page"},
                             {"params", {{"frame", {{"url", "https://refused.test/"}}}}}}
                            .dump());
    drain();
    EXPECT_EQ(methods(sent(peer, before)), (std::vector<std::string>{"Page.navigate@S-page"}));

    // Deeply nested values, in an event and in a target list, neither crash nor answer anything.
    onQueue([](Controller& c) { c.attachToBrowserTargets(); });
    const std::size_t afterDiscovery = peer->sentTexts().size();
    // 100000 levels of nested arrays.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    peer->deliverText(
        "{\"method\":\"Page.frameNavigated\",\"sessionId\":\"S-page\","
        "\"params\":{\"frame\":" +
        deep + "}}");
    // Answers the newest command (the round's getTargets) with a list whose only element is the
    // deep value.
    peer->deliverText("{\"id\":" + sent(peer).back()["id"].dump() +
                      ",\"result\":{\"targetInfos\":[" + deep + "]}}");
    drain();
    EXPECT_EQ(peer->sentTexts().size(), afterDiscovery);
    // The receive loop is still armed, once.
    EXPECT_EQ(peer->outstandingReceives(), 1);
}

TEST_F(DevToolsEnforcementTest, IdsAreConsecutiveAndKeepGrowingAcrossConnections) {
    auto first = connect(kAllowlistSession);
    attachPage(first, "S-page", "T-page");
    std::vector<std::int64_t> ids;
    for (const Json& command : sent(first)) ids.push_back(command["id"].get<std::int64_t>());
    // Ids run 1, 2, 3 … with no gaps across discovery and setup.
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(ids[i], static_cast<std::int64_t>(i + 1));

    // A failed receive ends the connection: it is closed normally, and every tracked set and
    // pending context is cleared.
    first->failReceive("Connection reset by peer");
    drain();
    EXPECT_EQ(controller->phase(), "error");
    EXPECT_EQ(controller->message(), "Connection reset by peer");
    EXPECT_FALSE(controller->webSocketTask());
    EXPECT_EQ(first->closeCode(), 1000);
    EXPECT_TRUE(controller->attachedSessionIDs().empty());
    EXPECT_TRUE(controller->pageSessionIDs().empty());
    EXPECT_TRUE(controller->attachedTargetIDs().empty());
    EXPECT_TRUE(controller->requestedTargetIDs().empty());
    EXPECT_TRUE(controller->pendingCommandContexts().empty());

    auto second = connect(kAllowlistSession);
    ASSERT_NE(second, first);
    const std::vector<Json> commands = sent(second);
    ASSERT_FALSE(commands.empty());
    // The counter survives the reconnect, so the first new command continues from the old
    // connection's last id.
    EXPECT_EQ(commands.front()["id"].get<std::int64_t>(), ids.back() + 1);
    EXPECT_EQ(controller->phase(), "active");
}

TEST_F(DevToolsEnforcementTest, ReceiveErrorMessagesAndPhases) {
    struct Case {
        Json session;
        std::string description;
        std::string phase;
        std::string message;
    };
    // A receive failure reports its description, or the default disconnect message when empty.
    // With browserEnforcementEnabled false the phase is idle rather than error.
    const Case cases[] = {
        {kAllowlistSession, "End of file", "error", "End of file"},
        {kAllowlistSession, "", "error", "Controlled Chrome DevTools disconnected."},
        {Json{{"browserEnforcementEnabled", false}, {"websites", kAllowlistSession["websites"]}},
         "", "idle", "Controlled Chrome DevTools disconnected."},
    };
    for (const Case& c : cases) {
        auto peer = connect(c.session);
        peer->failReceive(c.description);
        drain();
        EXPECT_EQ(controller->phase(), c.phase);
        EXPECT_EQ(controller->message(), c.message);
        EXPECT_FALSE(controller->webSocketTask());
    }
}

TEST_F(DevToolsEnforcementTest, LateCompletionsOfAClosedConnectionAreIgnored) {
    auto old = connect(kAllowlistSession);
    attachPage(old, "S-old", "T-old");

    // Completions of the old connection are already queued when it is closed: a message, and
    // failed sends. (The queue is idle and this test is its only thread, so the controller may
    // be called directly here.)
    old->deliverText(Json{
        {"method", "Target.attachedToTarget"},
        {"params",
         {{"sessionId", "S-stale"}, {"targetInfo", {{"targetId", "T-stale"}, {"type", "page"}}}}}}
                         .dump());
    old->failSends("stale send failure");
    // Its sends fail under failSends, and those failures are also queued.
    controller->attachToBrowserTargets();
    // Closing now leaves the queued message and failures to arrive after the connection has been
    // replaced.
    controller->closeWebSocketOnQueue();
    EXPECT_EQ(old->closeCode(), 1000);

    auto current = connect(kAllowlistSession);  // runs the queued stale completions too
    attachPage(current, "S-new", "T-new");
    // The stale attach of S-stale is not tracked.
    EXPECT_EQ(controller->attachedSessionIDs(), (std::set<std::string>{"S-new"}));
    EXPECT_EQ(controller->phase(), "active");
    // The stale send failures did not turn the phase into an error.
    EXPECT_EQ(controller->message(), "Controlled Chrome is enforcing website rules.");
    EXPECT_EQ(current->outstandingReceives(), 1);
    EXPECT_EQ(current->mostOutstandingReceives(), 1);

    // A failure that completes the old connection's receive late is ignored as well.
    old->failReceive("stale receive failure");
    drain();
    EXPECT_EQ(controller->phase(), "active");
    // The late failure neither changes the phase nor replaces the current task.
    EXPECT_EQ(controller->webSocketTask(), current);
}

TEST_F(DevToolsEnforcementTest, SendFailuresReportAnErrorAndKeepTheConnection) {
    auto peer = connect(kAllowlistSession);
    peer->failSends("Broken pipe");
    onQueue([](Controller& c) { c.attachToBrowserTargets(); });
    // A failed send reports the error but keeps the connection.
    EXPECT_EQ(controller->phase(), "error");
    EXPECT_EQ(controller->message(), "Broken pipe");
    EXPECT_EQ(controller->webSocketTask(), peer);

    // An empty description yields the default send-failure message.
    peer->failSends("");
    onQueue([](Controller& c) {
        // Restores the phase so the message set by this failure can be told apart.
        c.setPhase("active");
        c.sendCommand("Target.getTargets", nullptr, "");
    });
    EXPECT_EQ(controller->message(), "Controlled Chrome DevTools send failed.");
    // The command's context was recorded before it was sent.
    EXPECT_EQ(controller->pendingCommandContexts().rbegin()->second.method, "Target.getTargets");

    // Nothing to send without a method; nothing at all once closed.
    const std::int64_t lastID = controller->nextMessageID();
    onQueue([](Controller& c) {
        // An empty method sends nothing and uses no id; after the close, a valid command uses none
        // either.
        c.sendCommand("", Json::object(), "");
        c.closeWebSocketOnQueue();
        c.sendCommand("Target.getTargets", Json::object(), "");
    });
    EXPECT_EQ(controller->nextMessageID(), lastID);
}

TEST_F(DevToolsEnforcementTest, ConnectingAgainClosesTheOldConnectionFirst) {
    auto first = connect(kAllowlistSession);
    attachPage(first, "S-page", "T-page");
    auto second = connect(kAllowlistSession);
    // Connecting again closes the first connection normally before using the second.
    EXPECT_EQ(first->closeCode(), 1000);
    EXPECT_EQ(controller->webSocketTask(), second);
    EXPECT_TRUE(controller->attachedSessionIDs().empty());
}

TEST_F(DevToolsEnforcementTest, ReleaseLeavesChromeToItselfAndKeepsItsPipe) {
    std::shared_ptr<InMemoryWebSocketConnection> pipe;
    onQueue([&](Controller& c) {
        c.setSession(kAllowlistSession);
        // The pipe connection is made on the controller's strand, like a WebSocket one.
        auto connection = client->makeConnection("pipe:", c.queue().strand());
        c.connectThroughPipe(connection, true);
    });
    pipe = client->lastConnection();
    ASSERT_EQ(controller->phase(), "active");
    attachPage(pipe, "S-page", "T-page");
    respond(pipe, "Page.addScriptToEvaluateOnNewDocument", {{"identifier", "guard-1"}});
    // A frame of another site, held for us through the page (its setup not yet answered).
    deliver(pipe, {{"method", "Target.attachedToTarget"},
                   {"sessionId", "S-page"},
                   {"params",
                    {{"sessionId", "S-frame"},
                     {"targetInfo", {{"targetId", "T-frame"}, {"type", "iframe"}}},
                     {"waitingForDebugger", true}}}});

    std::size_t before = pipe->sentTexts().size();
    bool settled = false;
    onQueue([&](Controller& c) {
        c.releaseControlOnQueueWithMessage(
            "Controlled Chrome is open without an active Quillaro session.");
        // Registered after the release began; it fires only when Chrome answers the final
        // browser-level command.
        c.notifyWhenConnectionSettled([&] { settled = true; });
    });
    drain();
    // Auto-attachment off everywhere first, interception and the guard off, every target runs
    // and is detached (a frame through its page, before it), and last a browser-level command.
    std::vector<Json> commands = sent(pipe, before);
    // S-frame is detached with a command sent on S-page, the session it was attached through,
    // before S-page itself is detached at browser level. Every session is run, not only held ones.
    EXPECT_EQ(methods(commands),
              (std::vector<std::string>{
                  "Target.setAutoAttach", "Target.setAutoAttach@S-frame",
                  "Target.setAutoAttach@S-page", "Fetch.disable", "Fetch.disable@S-frame",
                  "Fetch.disable@S-page", "Page.removeScriptToEvaluateOnNewDocument@S-page",
                  "Runtime.runIfWaitingForDebugger@S-frame",
                  "Runtime.runIfWaitingForDebugger@S-page", "Target.detachFromTarget@S-page",
                  "Target.detachFromTarget", "Target.setDiscoverTargets"}));
    ASSERT_EQ(commands.size(), 12u);
    const Json autoAttachOff = {
        {"autoAttach", false}, {"flatten", true}, {"waitForDebuggerOnStart", false}};
    EXPECT_EQ(commands[0]["params"], autoAttachOff);
    EXPECT_EQ(commands[1]["params"], autoAttachOff);
    // The guard is removed with the identifier Chrome gave it.
    EXPECT_EQ(commands[6]["params"], (Json{{"identifier", "guard-1"}}));
    EXPECT_EQ(commands[9]["params"], (Json{{"sessionId", "S-frame"}}));
    EXPECT_EQ(commands[10]["params"], (Json{{"sessionId", "S-page"}}));
    EXPECT_EQ(commands[11]["params"], (Json{{"discover", false}}));
    // The controller forgets the pipe at once, but its receive loop keeps reading it.
    EXPECT_EQ(controller->phase(), "idle");
    EXPECT_EQ(controller->webSocketTask(), nullptr);
    EXPECT_TRUE(controller->attachedSessionIDs().empty());
    EXPECT_FALSE(pipe->closeCode()) << "closing the pipe would end Chrome";
    EXPECT_FALSE(settled) << "the release is over once Chrome has taken its commands";

    // Targets attached before Chrome took them (a new tab at browser level, a frame through its
    // page) run and are let go of; a request paused meanwhile goes on.
    before = pipe->sentTexts().size();
    // Targets that attach after the release are handled as stragglers.
    deliver(pipe, {{"method", "Target.attachedToTarget"},
                   {"params",
                    {{"sessionId", "S-late"},
                     {"targetInfo", {{"targetId", "T-late"}, {"type", "page"}}},
                     {"waitingForDebugger", true}}}});
    deliver(pipe, {{"method", "Target.attachedToTarget"},
                   {"sessionId", "S-page"},
                   {"params",
                    {{"sessionId", "S-late-frame"},
                     {"targetInfo", {{"targetId", "T-late-frame"}, {"type", "iframe"}}},
                     {"waitingForDebugger", false}}}});
    deliver(pipe, {{"method", "Fetch.requestPaused"},
                   {"params",
                    {{"requestId", "R1"},
                     {"resourceType", "Document"},
                     {"request", {{"url", "http://elsewhere.test/"}}}}}});
    commands = sent(pipe, before);
    EXPECT_EQ(methods(commands),
              (std::vector<std::string>{"Runtime.runIfWaitingForDebugger@S-late",
                                        "Target.detachFromTarget", "Target.detachFromTarget@S-page",
                                        "Fetch.continueRequest"}));
    ASSERT_EQ(commands.size(), 4u);
    // The held page is run, then detached at browser level.
    EXPECT_EQ(commands[1]["params"], (Json{{"sessionId", "S-late"}}));
    // The frame that attached through S-page is detached through S-page.
    EXPECT_EQ(commands[2]["params"], (Json{{"sessionId", "S-late-frame"}}));
    // A document paused during the release is continued, not judged.
    EXPECT_EQ(commands[3]["params"], (Json{{"requestId", "R1"}}));
    EXPECT_FALSE(settled);
    // Answering discovery off completes the release.
    respond(pipe, "Target.setDiscoverTargets", Json::object());
    EXPECT_TRUE(settled);
    EXPECT_FALSE(pipe->closeCode());
    // One receive at a time throughout: the receive loop's went on as the kept pipe's.
    EXPECT_EQ(pipe->outstandingReceives(), 1);
    EXPECT_EQ(pipe->mostOutstandingReceives(), 1);

    // A new connection is the controller's alone: what the kept pipe brings stays there.
    auto current = connect(kAllowlistSession);
    const std::size_t currentBefore = current->sentTexts().size();
    before = pipe->sentTexts().size();
    deliver(pipe, {{"method", "Target.attachedToTarget"},
                   {"params",
                    {{"sessionId", "S-straggler"},
                     {"targetInfo", {{"targetId", "T-straggler"}, {"type", "page"}}},
                     {"waitingForDebugger", false}}}});
    // The straggler is detached on the pipe it came from; the new connection gets nothing.
    EXPECT_EQ(methods(sent(pipe, before)), (std::vector<std::string>{"Target.detachFromTarget"}));
    EXPECT_EQ(current->sentTexts().size(), currentBefore);
    EXPECT_TRUE(controller->attachedSessionIDs().empty());
}

TEST_F(DevToolsEnforcementTest, AReleasedWebSocketClosesOnceChromeHasAnswered) {
    auto peer = connect(kBlocklistSession);
    attachPage(peer, "S-page", "T-page");
    // Releases with an empty message, so the default idle message is used.
    onQueue([](Controller& c) { c.releaseControlOnQueueWithMessage(""); });
    EXPECT_EQ(controller->message(), "Controlled Chrome is idle.");
    // The socket stays open until Chrome has answered the release commands.
    EXPECT_FALSE(peer->closeCode()) << "its commands go out first";
    EXPECT_EQ(methods(sent(peer)).back(), "Target.setDiscoverTargets");
    respond(peer, "Target.setDiscoverTargets", Json::object());
    // Only the answer to discovery-off closes it normally.
    EXPECT_EQ(peer->closeCode(), 1000);
}

TEST_F(DevToolsEnforcementTest, DroppingTheControllerWithWorkPendingIsSafe) {
    auto peer = connect(kAllowlistSession);
    // A message with empty params is queued but not yet handled.
    peer->deliverText(Json{{"method", "Target.attachedToTarget"}, {"params", {}}}.dump());
    controller.reset();
    drain();  // the queued completion finds no controller and does nothing
    // Even with the controller gone, the peer ends up closed normally.
    EXPECT_EQ(peer->closeCode(), 1000);
}

}  // namespace
}  // namespace quillaro::app
