// Measures, in real headless Chromium with pages from a local HTTP server:
//  - how long after a navigation starts the blocked page is shown for a refused address;
//  - how much time request interception adds to an allowed page, against the same page loaded in
//    a second, identical browser with no enforcement attached (navigations alternate between the
//    two, so both see the same machine load);
//  - how long the controller itself takes from an intercepted request to its answer.
// Usage: controlled-browser-bench [navigations per series, default 60]

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillaro/app/BeastWebSocketClient.hpp"
#include "quillaro/app/ChromeProcessControl.hpp"
#include "quillaro/app/ControlledProfilePreferences.hpp"
#include "quillaro/app/GeneratedPages.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"
#include "quillaro/app/testing/ChromiumProcess.hpp"
#include "quillaro/app/testing/DevToolsObserver.hpp"
#include "quillaro/app/testing/LocalHttpServer.hpp"
#include "quillaro/app/testing/Polling.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace {

using namespace std::chrono_literals;
using quillaro::app::QuillaroControlledChromeController;
using quillaro::app::WebSocketClient;
using quillaro::app::WebSocketConnection;
using quillaro::app::WebSocketFailure;
using quillaro::app::WebSocketMessage;
using quillaro::app::browsertest::ChromiumProcess;
using quillaro::app::browsertest::DevToolsObserver;
using quillaro::app::browsertest::LocalHttpServer;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Upper bound for each DevTools event wait and for the controller's attachment.
constexpr auto kDeadline = 30s;

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The middle value for an odd count, the mean of the two middle values for an even count: {1, 2,
// 3, 10} gives 2.5. An empty vector gives 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Nearest rank: the smallest value with at least `percent` % of the values at or below it (the
// rank is rounded up, so with few values a high percentile is never the minimum).
double percentile(std::vector<double> values, int percent) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // With 60 values, p90 gives (5400 + 99) / 100 = 54 → values[53], and p25 gives 15 →
    // values[14]. With 3 values, p90 gives 3, the maximum. The max with 1 makes percent 0 return
    // the minimum.
    const std::size_t rank =
        std::max<std::size_t>(1, (values.size() * static_cast<std::size_t>(percent) + 99) / 100);
    return values[std::min(rank, values.size()) - 1];
}

// Sorted here only for min and max from the ends; median and percentile sort their own copies.
void print(const char* name, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("  %-48s n=%3zu  median %7.2f ms  p90 %7.2f ms  min %7.2f ms  max %7.2f ms\n", name,
                values.size(), median(values), percentile(values, 90),
                values.empty() ? 0 : values.front(), values.empty() ? 0 : values.back());
}

// Wraps the real client and records, on the controller's queue, the time from a delivered
// "Fetch.requestPaused" to the controller's answer being handed to the connection.
class TimingWebSocketClient : public WebSocketClient {
  public:
    // Wraps every connection the controller opens, and collects all their decision times in one
    // list guarded by mutex_.
    explicit TimingWebSocketClient(std::shared_ptr<WebSocketClient> inner)
        : inner_(std::move(inner)) {}

    std::shared_ptr<WebSocketConnection> makeConnection(
        std::string_view url, boost::asio::any_io_executor executor) override {
        return std::make_shared<Connection>(inner_->makeConnection(url, executor), *this);
    }

    // Returns a copy taken under the lock, so callers get a snapshot while the queue thread may
    // still append.
    std::vector<double> decisionTimes() const {
        std::lock_guard lock(mutex_);
        return decisions_;
    }

  private:
    class Connection : public WebSocketConnection {
      public:
        Connection(std::shared_ptr<WebSocketConnection> inner, TimingWebSocketClient& owner)
            : inner_(std::move(inner)), owner_(owner) {}
        void connect(ConnectHandler handler) override { inner_->connect(std::move(handler)); }
        void receive(ReceiveHandler handler) override {
            // The completion may run after the controller has dropped this connection, so it
            // holds the time it writes, never the connection.
            inner_->receive([pausedAt = pausedAt_, handler = std::move(handler)](
                                std::optional<WebSocketFailure> failure, WebSocketMessage message) {
                // A plain substring test on the raw message text, with the quotes, matches the
                // method name anywhere in the message.
                const bool paused =
                    message.data.find("\"Fetch.requestPaused\"") != std::string::npos;
                if (paused) *pausedAt = Clock::now();
                handler(std::move(failure), std::move(message));
            });
        }
        void sendText(std::string text, SendHandler handler) override {
            // Only one pause time is held at a time. Two pauses before one answer give a single
            // sample, timed from the later pause. An answer with no pending pause records nothing.
            if (*pausedAt_ && (text.find("\"Fetch.continueRequest\"") != std::string::npos ||
                               text.find("\"Fetch.fulfillRequest\"") != std::string::npos)) {
                // decisionTimes can be called from another thread, so the append takes the owner's
                // lock.
                std::lock_guard lock(owner_.mutex_);
                owner_.decisions_.push_back(milliseconds(Clock::now() - **pausedAt_));
                pausedAt_->reset();
            }
            inner_->sendText(std::move(text), std::move(handler));
        }
        void close(std::uint16_t code) override { inner_->close(code); }

      private:
        std::shared_ptr<WebSocketConnection> inner_;
        TimingWebSocketClient& owner_;
        // Touched on the controller's queue only.
        std::shared_ptr<std::optional<Clock::time_point>> pausedAt_ =
            std::make_shared<std::optional<Clock::time_point>>();
    };

    std::shared_ptr<WebSocketClient> inner_;
    mutable std::mutex mutex_;
    std::vector<double> decisions_;
};

// The first three fields of /proc/loadavg: how busy the machine was (the figures depend on it).
std::string loadAverage() {
    // Returns the three fields as text, unparsed.
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

bool isTopFrameNavigation(const Json& event, const std::string& sessionID) {
    if (event.value("method", "") != "Page.frameNavigated") return false;
    if (event.value("sessionId", "") != sessionID) return false;
    // A frame without parentId is the tab's top frame; events for child frames or other sessions
    // are rejected.
    return !event["params"]["frame"].contains("parentId");
}

bool isEvent(const Json& event, const std::string& method, const std::string& sessionID) {
    return event.value("method", "") == method && event.value("sessionId", "") == sessionID;
}

// One headless Chromium with a watched tab.
struct Browser {
    // Members are initialized in declaration order. The profile comes first, then preferences are
    // written to its user-data folder before Chromium starts. Chromium is started with the three
    // test hosts mapped to the local server's port. Its DevTools URL is awaited for up to 60 s,
    // and only then is the observer connected to it.
    Browser(const char* name, const LocalHttpServer& server)
        : profile(name),
          preloadingOff(quillaro::app::turnOffSpeculativeLoading(profile.path() / "user-data")),
          chromium(profile.path(),
                   "MAP allowed.test 127.0.0.1:" + std::to_string(server.port()) +
                       ", MAP blocked.test 127.0.0.1:" + std::to_string(server.port()) +
                       ", MAP reference.test 127.0.0.1:" + std::to_string(server.port()),
                   {std::begin(quillaro::app::kSessionBrowserEnforcementSwitches),
                    std::end(quillaro::app::kSessionBrowserEnforcementSwitches)}),
          devToolsURL(chromium.waitForDevToolsURL(60s)),
          observer(devToolsURL) {
        // Each browser gets a fresh tab with its own session. Page events and lifecycle events are
        // switched on because the load waits below match Page.frameNavigated and
        // Page.lifecycleEvent.
        targetID = observer.createTarget("about:blank");
        sessionID = observer.attach(targetID);
        observer.call("Page.enable", Json::object(), sessionID);
        observer.call("Page.setLifecycleEventsEnabled", {{"enabled", true}}, sessionID);
    }

    // Start of the navigation to the load event of `url`.
    double loadAllowed(const std::string& url) {
        // The event count before the navigation bounds the waits, so events from earlier
        // navigations are never matched. The timing starts at the moment send returns.
        const std::size_t from = observer.eventCount();
        const Clock::time_point start = observer.send("Page.navigate", {{"url", url}}, sessionID);
        auto committed = observer.waitForEvent(
            from,
            [&](const Json& e) {
                return isTopFrameNavigation(e, sessionID) &&
                       e["params"]["frame"].value("url", "") == url;
            },
            kDeadline);
        if (!committed) throw std::runtime_error("no commit for " + url);
        // The commit's loaderId ties the load event to this navigation. A late load from an
        // earlier page of the same tab carries a different loaderId and is ignored.
        const std::string loaderID = committed->message["params"]["frame"].value("loaderId", "");
        auto loaded = observer.waitForEvent(
            from,
            [&](const Json& e) {
                return isEvent(e, "Page.lifecycleEvent", sessionID) &&
                       e["params"].value("name", "") == "load" &&
                       e["params"].value("loaderId", "") == loaderID;
            },
            kDeadline);
        if (!loaded) throw std::runtime_error("no load for " + url);
        // From sending Page.navigate to receiving the load event. A missing commit or load within
        // 30 s throws instead.
        return milliseconds(loaded->receivedAt - start);
    }

    struct BlockedTimes {
        double documentCommitted;  // the blocked document answered in place of the request
        std::optional<double> documentLoaded;  // ... and that document loaded (shown)
        double pageCommitted;                  // the tab on the blocked-page data URL
        double pageLoaded;                     // ... and that page loaded
    };

    // Two top-frame commits are expected: first the blocked URL itself (the blocked document
    // served in place of the response), then the blocked-page data URL. Both are searched from the
    // same starting point.
    BlockedTimes loadBlocked(const std::string& url) {
        const std::size_t from = observer.eventCount();
        const Clock::time_point start = observer.send("Page.navigate", {{"url", url}}, sessionID);
        const auto commitOf = [&](auto accept) {
            auto event = observer.waitForEvent(
                from,
                [&](const Json& e) {
                    return isTopFrameNavigation(e, sessionID) &&
                           accept(e["params"]["frame"].value("url", ""));
                },
                kDeadline);
            if (!event) throw std::runtime_error("no blocked page for " + url);
            return *event;
        };
        // Each wait throws if its commit does not arrive within the deadline.
        const auto inPlace = commitOf([&](const std::string& u) { return u == url; });
        const auto dataURL = commitOf(
            [](const std::string& u) { return u.starts_with(quillaro::app::kBlockedPagePrefix); });
        const auto lifecycle = [&](const Json& commit, const std::string& name,
                                   std::chrono::milliseconds wait) -> std::optional<double> {
            const std::string loaderID = commit["params"]["frame"].value("loaderId", "");
            auto event = observer.waitForEvent(
                from,
                [&](const Json& e) {
                    return isEvent(e, "Page.lifecycleEvent", sessionID) &&
                           e["params"].value("name", "") == name &&
                           e["params"].value("loaderId", "") == loaderID;
                },
                wait);
            if (!event) return std::nullopt;
            return milliseconds(event->receivedAt - start);
        };
        // The data-URL page must load within the deadline. The in-place document's load is then
        // asked for with a zero wait and is left empty if that wait finds nothing.
        const auto loaded = lifecycle(dataURL.message, "load", kDeadline);
        if (!loaded) throw std::runtime_error("blocked page did not load for " + url);
        return {milliseconds(inPlace.receivedAt - start), lifecycle(inPlace.message, "load", 0ms),
                milliseconds(dataURL.receivedAt - start), *loaded};
    }

    quillaro::testing::TemporaryDirectory profile;
    // Declared before chromium so the preference is written before the browser starts.
    bool preloadingOff;  // both browsers as the controller launches its own (also its switches)
    ChromiumProcess chromium;
    std::string devToolsURL;
    DevToolsObserver observer;
    std::string targetID;
    std::string sessionID;
};

class Bench {
  public:
    // The server is declared before both browsers, so it is constructed first and its port is
    // ready when their host mappings are built.
    Bench()
        : plain("quillaro-controlled-browser-bench-plain", server),
          enforced("quillaro-controlled-browser-bench-enforced", server) {}

    template <typename Body>
    auto onQueue(Body body) {
        // Runs body on the controller's queue and blocks until it returns its result. Capturing by
        // reference holds only because the call is synchronous. The controller must already exist.
        return quillaro::platform::syncResult(controller->queue(),
                                              [&] { return body(*controller); });
    }

    // The WebSocket is closed on the queue before the controller is dropped. Releasing the work
    // guard then lets queueContext.run() return, so the join does not block.
    ~Bench() {
        if (controller) {
            onQueue([](QuillaroControlledChromeController& c) { c.closeWebSocketOnQueue(); });
            controller.reset();
        }
        work.reset();
        queueThread.join();
    }

    void attachController() {
        // Only the enforced browser's DevTools URL is given to the controller; the plain browser
        // has no enforcement attached.
        controller = QuillaroControlledChromeController::create(queueContext.get_executor(),
                                                                webSocketClient);
        // An allowlist holding only allowed.test, so every blocked.test navigation is refused.
        const Json session = {{"websites", Json::array({{{"domain", "allowed.test"}}})},
                              {"websiteMode", "allowlist"},
                              {"browserEnforcementEnabled", true}};
        onQueue([&](QuillaroControlledChromeController& c) {
            c.setSession(session);
            c.connectToWebSocketURL(enforced.devToolsURL, true);
        });
        // Ready once every tab is attached and every command sent to them has been answered.
        const bool ready = quillaro::app::browsertest::pollUntil(
            [&] {
                return onQueue([&](QuillaroControlledChromeController& c) {
                    return c.phase() == "active" && c.pageSessionIDs().size() >= 2 &&
                           c.pendingCommandContexts().empty();
                });
            },
            kDeadline, 5ms);
        if (!ready) throw std::runtime_error("the controller did not attach");
    }

    int run(int navigations) {
        const std::string loadBefore = loadAverage();
        attachController();
        int index = 0;
        // Every call takes a new n, so no navigation in the run repeats an earlier URL.
        const auto allowedURL = [&] {
            return "http://allowed.test/page?n=" + std::to_string(index++);
        };
        // Five unrecorded pairs warm up connections, caches and renderer processes.
        for (int warm = 0; warm < 5; ++warm) {  // connections, caches, renderer processes
            plain.loadAllowed(allowedURL());
            enforced.loadAllowed(allowedURL());
        }
        std::vector<double> baseline, intercepted, paired;
        for (int i = 0; i < navigations; ++i) {
            // The difference for navigation i − 1 is stored at the start of iteration i, and the
            // last one after the loop. With 60 navigations that makes 60 pairs.
            if (i > 0) paired.push_back(intercepted.back() - baseline.back());
            // Alternate which browser goes first, so neither gains from the other's work.
            if (i % 2 == 0) {
                baseline.push_back(plain.loadAllowed(allowedURL()));
                intercepted.push_back(enforced.loadAllowed(allowedURL()));
            } else {
                intercepted.push_back(enforced.loadAllowed(allowedURL()));
                baseline.push_back(plain.loadAllowed(allowedURL()));
            }
        }
        paired.push_back(intercepted.back() - baseline.back());

        // Each refused navigation starts on an allowed page, as when a user follows a link. The
        // reference is the same cross-site step to a page nobody refuses, in the plain browser.
        std::vector<double> documentCommitted, documentLoaded, pageCommitted, pageLoaded;
        std::vector<double> reference, shownTimes;
        // The reference page is the blocked document itself, served by the local server: a page
        // of the same size and kind that nobody refuses.
        server.setPage("/same-size", {quillaro::app::blockedPageHTML(
                                          "http://blocked.test/page?n=100", "allowlist"),
                                      "text/html; charset=utf-8",
                                      {}});
        // An allowed page first, then the cross-site step to reference.test, mirroring the blocked
        // sequence. Only the second load is returned.
        const auto referenceLoad = [&] {
            plain.loadAllowed(allowedURL());
            return plain.loadAllowed("http://reference.test/same-size?n=" +
                                     std::to_string(index++));
        };
        for (int warm = 0; warm < 3; ++warm) {
            enforced.loadAllowed(allowedURL());
            enforced.loadBlocked("http://blocked.test/page?n=" + std::to_string(index++));
            referenceLoad();
        }
        for (int i = 0; i < navigations; ++i) {
            enforced.loadAllowed(allowedURL());
            const auto times =
                enforced.loadBlocked("http://blocked.test/page?n=" + std::to_string(index++));
            reference.push_back(referenceLoad());
            documentCommitted.push_back(times.documentCommitted);
            // (Missing when the tab moved on to the data URL before the document finished.)
            if (times.documentLoaded) documentLoaded.push_back(*times.documentLoaded);
            // The page counts as shown at the in-place document's load when that was seen,
            // otherwise at the data-URL page's load.
            shownTimes.push_back(times.documentLoaded.value_or(times.pageLoaded));
            pageCommitted.push_back(times.pageCommitted);
            pageLoaded.push_back(times.pageLoaded);
        }
        // Any request for blocked.test reaching the server means a refused navigation got through,
        // and the run fails with 1.
        if (server.sawHost("blocked.test")) {
            std::fprintf(stderr, "ERROR: a refused page reached the server\n");
            return 1;
        }
        std::vector<double> allDecisions = timing->decisionTimes();

        // The difference of the medians, printed next to the median of the paired differences.
        const double added = median(intercepted) - median(baseline);
        std::printf("Controlled-browser enforcement, %d navigations per series, %s headless\n",
                    navigations, ChromiumProcess::executablePath().c_str());
        std::printf("Machine: %u hardware threads, load average before %s, after %s\n",
                    std::thread::hardware_concurrency(), loadBefore.c_str(), loadAverage().c_str());
        std::printf("Allowed page (start of navigation to load event):\n");
        print("without enforcement (second browser)", baseline);
        print("with enforcement (document interception)", intercepted);
        print("added, paired navigations", paired);
        const double addedPaired = median(paired);
        std::printf(
            "  added per allowed navigation, median of the paired differences: %.2f ms   goal < 5 "
            "ms: %s\n",
            addedPaired, addedPaired < 5.0 ? "met" : "NOT met");
        std::printf(
            "  paired spread: interquartile range %.2f to %.2f ms, p10 to p90 %.2f to %.2f ms; "
            "difference of the medians %.2f ms\n",
            percentile(paired, 25), percentile(paired, 75), percentile(paired, 10),
            percentile(paired, 90), added);
        std::printf("Refused page (start of navigation to ...):\n");
        print("blocked document committed in place", documentCommitted);
        print("blocked document loaded in place (shown)", documentLoaded);
        print("tab committed to the blocked-page data URL", pageCommitted);
        print("blocked-page data URL loaded", pageLoaded);
        print("reference: unrefused cross-site page, same size", reference);
        print("blocked page shown (first blocked load)", shownTimes);
        const double shown = median(shownTimes);
        // A reference median of 0 gives a ratio of 0 rather than a division by zero.
        const double ratio = median(reference) > 0 ? shown / median(reference) : 0;
        std::printf(
            "  blocked page shown, median %.2f ms; unrefused page of the same size, median "
            "%.2f ms; ratio %.2f   goal <= 1.0: %s\n",
            shown, median(reference), ratio, ratio <= 1.0 ? "met" : "NOT met");
        std::printf("Controller (intercepted request delivered to answer sent):\n");
        print("decision time", allDecisions);
        return 0;
    }

  private:
    LocalHttpServer server;
    Browser plain;
    Browser enforced;

    boost::asio::io_context queueContext;
    // Declared before queueThread, so run() already has work and does not return before the
    // controller posts anything.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(queueContext);
    std::thread queueThread{[this] { queueContext.run(); }};
    // The controller's socket work runs on the io_context of its queue (no thread hop per
    // message) unless QUILLARO_BENCH_OWN_IO_THREAD is set.
    std::shared_ptr<quillaro::app::BeastWebSocketClient> beast =
        std::getenv("QUILLARO_BENCH_OWN_IO_THREAD")
            ? std::make_shared<quillaro::app::BeastWebSocketClient>()
            : std::make_shared<quillaro::app::BeastWebSocketClient>(queueContext.get_executor(),
                                                                    std::chrono::seconds(10));
    // The wrapper and the base-typed pointer are one object: the controller uses it as its client,
    // and run reads the decision times from it.
    std::shared_ptr<TimingWebSocketClient> timing = std::make_shared<TimingWebSocketClient>(beast);
    std::shared_ptr<WebSocketClient> webSocketClient = timing;
    std::shared_ptr<QuillaroControlledChromeController> controller;
};

}  // namespace

int main(int argc, char** argv) {
    // The navigation count is at least 1, default 60. Any exception, such as a commit missing
    // after 30 s, prints the reason and exits with 1.
    const int navigations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    try {
        Bench bench;
        return bench.run(navigations);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
}
