// Measures, in a real headless Chromium driven by the controller:
//  - launch to enforcing: `startWithSessionAndWait` on a fresh profile until it returns with the
//    phase "active" (Chrome launched with its DevTools pipe, its first answer read, enforcement
//    on);
//  - relaunch by a fresh controller (as after an application restart): the released Chrome
//    cannot be reached and is quit, and the session browser launched again, restoring its tabs;
//  - one state-machine tick (`ensureRunningForSession`'s work) on the controller's queue with a
//    connected Chrome;
//  - for reference, Chromium alone (the same executable and arguments as the controller's launch,
//    started without the controller): until it answers a first command over its DevTools pipe,
//    which bounds what any launch to enforcing can reach; and, as before the pipe, started with a
//    loopback port until it has published its endpoint and until a WebSocket connection to it is
//    open.
// Usage: controlled-chrome-lifecycle-bench [runs, at least 10; default 10]

#include <stdlib.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quillaro/app/BeastWebSocketClient.hpp"
#include "quillaro/app/ChromeProcessControl.hpp"
#include "quillaro/app/PosixDevToolsPipeFactory.hpp"
#include "quillaro/app/QuillaroControlledChromeController.hpp"
#include "quillaro/app/WebSocketConnection.hpp"
#include "quillaro/app/testing/ChromiumProcess.hpp"
#include "quillaro/app/testing/ControlledChromeHarness.hpp"
#include "quillaro/app/testing/LocalHttpServer.hpp"
#include "quillaro/support/Uuid.hpp"

namespace {

using namespace std::chrono_literals;
using quillaro::app::LooseValue;
using quillaro::app::QuillaroControlledChromeController;
using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

void printSeries(const char* name, std::vector<double> values, double goal) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    const double p90 = values[std::min(n - 1, (n * 9) / 10)];
    std::printf(
        "  %-38s n=%4zu  median %9.3f ms  p90 %9.3f ms  min %9.3f ms  max %9.3f ms  "
        "goal < %g ms: %s\n",
        name, n, median, p90, values.front(), values.back(), goal,
        median < goal ? "met" : "NOT met");
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct QueueThread {
    QueueThread() : thread([this] { context.run(); }) {}
    ~QueueThread() {
        work.reset();
        thread.join();
    }
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(context);
    std::thread thread;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    if (runs < 10) runs = 10;
    constexpr int kTicksPerRun = 20;

    quillaro::app::browsertest::LocalHttpServer server;
    const std::string rules = "MAP blocked.test 127.0.0.1:" + std::to_string(server.port());
    std::vector<double> launches, relaunches, ticks, pipeBaselines, baselines, connectedBaselines;
    const std::string loadBefore = loadAverage();

    for (int run = 0; run < runs; ++run) {
        // No test-only port: the browser is launched as the program launches it.
        quillaro::app::browsertest::ControlledChromeHarness harness(rules, false);
        auto webSocketClient = std::make_shared<quillaro::app::BeastWebSocketClient>();
        QueueThread queue;
        const LooseValue session = {
            {"id", quillaro::support::makeLowercaseUuid()},
            {"websites", LooseValue::array({{{"domain", "blocked.test"}}})},
            {"websiteMode", "blocklist"},
            {"controlledChromeProcessMarker",
             "--quillaro-controlled-session=" + quillaro::support::makeLowercaseUuid()},
            {"controlledChromeUserDataDir", harness.profile()}};

        auto owner = harness.makeController(queue.context.get_executor(), webSocketClient);
        std::string error;
        auto start = Clock::now();
        if (!owner->startWithSessionAndWait(session, &error)) {
            std::fprintf(stderr, "launch failed: %s\n%s\n", error.c_str(),
                         harness.logTail().c_str());
            return 1;
        }
        launches.push_back(milliseconds(Clock::now() - start));

        owner->releaseControlKeepingBrowser();
        auto adopter = harness.makeController(queue.context.get_executor(), webSocketClient);
        start = Clock::now();
        if (!adopter->startWithSessionAndWait(session, &error) ||
            harness.launcher().processes().size() != 2) {
            std::fprintf(stderr, "relaunch failed: %s\n", error.c_str());
            return 1;
        }
        relaunches.push_back(milliseconds(Clock::now() - start));

        for (int tick = 0; tick < kTicksPerRun; ++tick) {
            Clock::duration spent{};
            adopter->queue().sync([&] {
                const auto begin = Clock::now();
                adopter->startOrUpdateWithSession(session, true);
                spent = Clock::now() - begin;
            });
            ticks.push_back(milliseconds(spent));
            std::this_thread::sleep_for(5ms);
        }
        if (adopter->statusPayload()["phase"] != "active") {
            std::fprintf(stderr, "the relaunched Chrome is not enforced after the ticks\n");
            return 1;
        }
        for (const auto& controller : {owner, adopter}) {
            controller->queue().sync([&] { controller->closeWebSocketOnQueue(); });
        }
        harness.killAll();

        // Reference: the same executable and arguments started without the controller, until it
        // answers a first command over its pipe.
        {
            const std::string folder = (harness.root() / "pipe-reference").string();
            quillaro::app::PosixDevToolsPipeFactory pipes;
            std::string pipeError;
            start = Clock::now();
            auto pipe = pipes.makePipe(queue.context.get_executor(), 60s, pipeError);
            if (!pipe) {
                std::fprintf(stderr, "reference: no pipe: %s\n", pipeError.c_str());
                return 1;
            }
            auto process = harness.environment().processLauncher->makeProcess(
                harness.environment().launchSettings.executablePath.string(),
                quillaro::app::sessionBrowserArguments(folder, "",
                                                       harness.environment().launchSettings));
            process->inheritDescriptor(pipe->chromeReads.get(), 3);
            process->inheritDescriptor(pipe->chromeWrites.get(), 4);
            if (process->launch()) {
                std::fprintf(stderr, "reference: no launch\n");
                return 1;
            }
            pipe->chromeReads = {};
            pipe->chromeWrites = {};
            std::promise<bool> answered;
            pipe->connection->connect(
                [&answered](std::optional<quillaro::app::WebSocketFailure> failure) {
                    answered.set_value(!failure);
                });
            if (!answered.get_future().get()) {
                std::fprintf(stderr, "reference: no answer over the pipe\n");
                return 1;
            }
            pipeBaselines.push_back(milliseconds(Clock::now() - start));
            pipe->connection->close(1000);
            harness.killAll();
        }

        // Reference: the same browser started without the controller, until its endpoint is
        // published, and until a DevTools connection to it is open (Chromium answers the
        // handshake only once its start-up is done, well after it has published the endpoint).
        const auto folder = harness.root() / "reference";
        start = Clock::now();
        {
            quillaro::app::browsertest::ChromiumProcess reference(folder, rules);
            const std::string url = reference.waitForDevToolsURL(60s);
            baselines.push_back(milliseconds(Clock::now() - start));
            const auto connection =
                webSocketClient->makeConnection(url, queue.context.get_executor());
            std::promise<bool> opened;
            connection->connect([&opened](std::optional<quillaro::app::WebSocketFailure> failure) {
                opened.set_value(!failure);
            });
            if (!opened.get_future().get()) {
                std::fprintf(stderr, "reference: no DevTools connection\n");
                return 1;
            }
            connectedBaselines.push_back(milliseconds(Clock::now() - start));
            connection->close(1000);
        }
    }

    std::printf("Controlled-Chrome lifecycle, %d runs, %s headless\n", runs,
                quillaro::app::browsertest::ChromiumProcess::executablePath().c_str());
    std::printf("Machine: %u hardware threads, load average before %s, after %s\n",
                std::thread::hardware_concurrency(), loadBefore.c_str(), loadAverage().c_str());
    printSeries("launch to enforcing (fresh profile)", launches, 1000);
    printSeries("reference: Chromium alone, pipe answer", pipeBaselines, 1000);
    printSeries("reference: port, to endpoint", baselines, 1000);
    printSeries("reference: port, connected", connectedBaselines, 1000);
    printSeries("relaunch by a fresh controller", relaunches, 4000);
    printSeries("state-machine tick, connected", ticks, 2);
    return 0;
}
