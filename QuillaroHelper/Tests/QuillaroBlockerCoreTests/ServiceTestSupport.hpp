/*
 * Wires a BlockerService to test doubles inside a temporary folder so tests can drive it without
 * touching the real system. ServiceFixture lays out every HelperPaths location under that folder
 * and seeds a hosts file. makeService then builds an ApplicationBlocker that lists the scripted
 * `processes` and counts each listing, and a BlockerService that reads `now` as its clock and
 * appends each log line. These callbacks and the setters all lock the one `mutex`. The free
 * helpers build apps, sessions and requests whose times are floored to whole seconds, so a session
 * still compares equal after a round trip through the state file.
 */
#pragma once

// A BlockerService over a temporary folder, with scripted process snapshots, recorded signals,
// recorded notices and a settable clock for the notice cool-down.

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ProcessRowsTestSupport.hpp"
#include "QuillaroBlockerCore/ApplicationBlocker.hpp"
#include "QuillaroBlockerCore/BlockedApplicationNotifier.hpp"
#include "QuillaroBlockerCore/BlockerService.hpp"
#include "QuillaroBlockerCore/FaultInjectingHelperFileSystem.hpp"
#include "QuillaroBlockerCore/HelperJSONCodec.hpp"
#include "quillaro/support/RecordingToolRunner.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::helper::servicetesting {

// Keeps every notified event in call order; events() returns a copy taken under the lock, so a
// reader never sees the vector while a notification is appending to it.
class RecordingNotifier final : public HelperBlockedApplicationNotifier {
  public:
    void notify(const HelperBlockedAppEvent& event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<HelperBlockedAppEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<HelperBlockedAppEvent> events_;
};

// The id is built from bundleIdentifier before it is moved, because a braced initializer list is
// evaluated left to right; makeApp("com.foo", ...) gives the id "app-com.foo".
inline HelperApp makeApp(std::string bundleIdentifier, std::string path, std::string name = "App") {
    return HelperApp{"app-" + bundleIdentifier,
                     std::move(bundleIdentifier),
                     std::move(name),
                     std::move(path),
                     false,
                     std::nullopt};
}

// Whole seconds, as the state file keeps them.
inline Instant wholeSecondsFromNow(std::chrono::seconds offset) {
    // Dropping the sub-second part makes a stored and reloaded session equal to the one the test
    // built.
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + offset;
}

inline HelperSession makeSession(std::string id, std::chrono::seconds endsIn,
                                 std::vector<HelperApp> apps = {},
                                 std::vector<HelperWebsite> websites = {}) {
    // Starting a minute back means the session is already running; a negative `endsIn` gives a
    // session that has already ended.
    const Instant started = wholeSecondsFromNow(std::chrono::seconds(-60));
    return HelperSession{
        std::move(id),   "Deep work",         started,     wholeSecondsFromNow(endsIn),
        std::move(apps), std::move(websites), "blocklist", {},
        std::nullopt,    std::nullopt};
}

// A command request as the application sends it: stamped with the present time.
inline HelperCommandRequest makeRequest(std::string id, HelperCommandKind command,
                                        std::optional<HelperSession> session = std::nullopt,
                                        std::optional<bool> force = std::nullopt) {
    return HelperCommandRequest{std::move(id), command, std::move(session), force,
                                wholeSecondsFromNow(std::chrono::seconds(0))};
}

class ServiceFixture {
  public:
    // The constructor is the only place paths are set, so every location the service touches lies
    // inside `folder`; tests expect no signals in the default dry run.
    explicit ServiceFixture(bool dryRun = true)
        : paths(folder / "hosts", folder / "pf.conf", folder / "pf.anchors" / "at.vorn.quillaro",
                folder / "pf-token", folder / "resolver", folder / "state",
                folder / "shared" / "Commands", dryRun) {
        folder.write("hosts", "127.0.0.1 localhost\n");
        makeService();
    }

    // Replaces both the blocker and the service, so a test can call it again for another
    // cool-down; the wait callback returns at once, so no test sleeps.
    void makeService(double cooldown = 30) {
        blocker = std::make_shared<ApplicationBlocker>(
            paths,
            [this] {
                std::lock_guard lock(mutex);
                // The count lets a test tell whether a call looked at running processes at all,
                // not only whether it stopped any.
                ++snapshotsTaken;
                return processtesting::ownedByOrdinaryUser(processes);
            },
            signals, [](std::chrono::milliseconds) {}, 999999);
        service = std::make_unique<BlockerService>(
            paths, fileSystem, blocker, notifier, cooldown,
            [this] {
                std::lock_guard lock(mutex);
                return now;
            },
            tools,
            [this](std::string_view line) {
                std::lock_guard lock(mutex);
                logLines.emplace_back(line);
            });
    }

    void setProcesses(std::vector<RunningProcess> list) {
        std::lock_guard lock(mutex);
        processes = std::move(list);
    }
    void advanceClock(std::chrono::duration<double> by) {
        std::lock_guard lock(mutex);
        // The cast truncates toward zero to the clock's tick, so a fractional step such as 0.5
        // seconds is kept to that resolution.
        now += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    }

    void storeSession(const HelperSession& session) {
        // Writes the state file directly, past the service and the fault-injecting file system, so
        // a test can set up any stored session; folder.write takes a path relative to the folder.
        std::filesystem::create_directories(paths.stateDirectory());
        folder.write(std::filesystem::relative(paths.statePath(), folder.path()),
                     HelperJSONEncoder().encode(session));
    }
    std::optional<HelperSession> storedSession() const {
        // A missing state file reads as no session rather than an error.
        if (!std::filesystem::exists(paths.statePath())) return std::nullopt;
        return HelperJSONDecoder().decode<HelperSession>(testing::readFile(paths.statePath()));
    }
    std::vector<HelperBlockedAppEvent> loggedEvents() const {
        const auto path = paths.blockedApplicationEventsPath();
        if (!std::filesystem::exists(path)) return {};
        return HelperJSONDecoder().decode<std::vector<HelperBlockedAppEvent>>(
            testing::readFile(path));
    }
    std::vector<std::string> signalled() const {
        std::vector<std::string> result;
        for (const auto& call : signals->calls()) {
            // Each recorded call is shown as its first two arguments joined by a space; at()
            // throws if a call has fewer than two.
            result.push_back(call.arguments.at(0) + " " + call.arguments.at(1));
        }
        return result;
    }

    // Declared before `paths` because members initialize in declaration order and the paths
    // initializer reads this folder.
    testing::TemporaryDirectory folder{"quillaro-service"};
    HelperPaths paths;
    std::shared_ptr<FaultInjectingHelperFileSystem> fileSystem =
        std::make_shared<FaultInjectingHelperFileSystem>();
    std::shared_ptr<support::RecordingToolRunner> signals =
        std::make_shared<support::RecordingToolRunner>();
    std::shared_ptr<support::RecordingToolRunner> tools =
        std::make_shared<support::RecordingToolRunner>();
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::shared_ptr<ApplicationBlocker> blocker;
    std::unique_ptr<BlockerService> service;

    // Guards processes, logLines, snapshotsTaken and now, which both the test and the service's
    // callbacks reach.
    mutable std::mutex mutex;
    std::vector<RunningProcess> processes;
    std::vector<std::string> logLines;
    int snapshotsTaken = 0;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

}  // namespace quillaro::helper::servicetesting
