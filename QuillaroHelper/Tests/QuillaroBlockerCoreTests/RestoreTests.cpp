// BlockerService: restore (lock check, order, DNS flush), the shared folder's preparation and
// status, in process against a temporary folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "QuillaroBlockerCore/BlockedApplicationNotifier.hpp"
#include "QuillaroBlockerCore/BlockerService.hpp"
#include "QuillaroBlockerCore/FaultInjectingHelperFileSystem.hpp"
#include "QuillaroBlockerCore/HelperCommandError.hpp"
#include "QuillaroBlockerCore/HelperJSONCodec.hpp"
#include "quillaro/support/RecordingToolRunner.hpp"
#include "quillaro/testing/TemporaryDirectory.hpp"

namespace quillaro::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;

// Uses lstat, so a link's own mode is read rather than its target's. It keeps the permission,
// setuid, setgid and sticky bits and fails the test if the entry is missing.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The session started an hour ago and ends `offset` from now. Times are floored to whole seconds,
// and the status test expects this value back unchanged after storing it.
HelperSession sessionEndingIn(std::chrono::seconds offset) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Session id "s1" matches the hosts block markers that the tests write.
    return HelperSession{"s1", "Deep work", now - 1h, now + offset, {},
                         {},   "blocklist", {},       std::nullopt, std::nullopt};
}

// Each test gets its own temporary folder holding every path the service uses, a file system that
// records and can fail operations, and a tool runner that records calls.
class RestoreTest : public ::testing::Test {
  protected:
    // Tests that need a dry run call makeService again, which replaces this service.
    void SetUp() override { makeService(/*dryRun=*/false); }

    void makeService(bool dryRun) {
        // Every helper path points into the temporary folder, so nothing outside it is read or
        // written, whether or not dryRun is set.
        paths = std::make_unique<HelperPaths>(folder / "hosts", folder / "pf.conf",
                                              folder / "pf.anchors" / "anchor", folder / "pf-token",
                                              folder / "resolver", folder / "state",
                                              folder / "shared" / "Commands", dryRun);
        // The service uses the fixture's fileSystem and tools, so tests can inject faults and
        // inspect calls after acting.
        service = std::make_unique<BlockerService>(
            *paths, fileSystem, nullptr, std::make_shared<NoopBlockedApplicationNotifier>(), 30,
            BlockerService::DateProvider{}, tools);
    }
    // The outside-dry-run cases need root, as the helper does.
    bool skipUnlessRoot() const { return ::getuid() != 0; }

    // The service reads the state file at this path; statePath names the same file.
    void storeState(const std::string& text) const {
        folder.write("state/active-session.json", text);
    }
    void storeSession(const HelperSession& session) const {
        storeState(HelperJSONEncoder().encode(session));
    }
    fs::path statePath() const { return folder / "state" / "active-session.json"; }
    fs::path eventsPath() const { return folder / "shared" / "blocked-app-events.json"; }
    // Each call is flattened to "executable arg …", so a whole sequence can be compared as one
    // vector.
    std::vector<std::string> toolRuns() const {
        std::vector<std::string> runs;
        for (const auto& call : tools->calls()) {
            std::string text = call.executable;
            for (const auto& argument : call.arguments) text += " " + argument;
            runs.push_back(text);
        }
        return runs;
    }

    testing::TemporaryDirectory folder{"quillaro-restore"};
    std::unique_ptr<HelperPaths> paths;
    std::shared_ptr<FaultInjectingHelperFileSystem> fileSystem =
        std::make_shared<FaultInjectingHelperFileSystem>();
    // Held by shared pointer so a test can swap in a fresh runner and rebuild the service, as the
    // loop further down does.
    std::shared_ptr<support::RecordingToolRunner> tools =
        std::make_shared<support::RecordingToolRunner>();
    std::unique_ptr<BlockerService> service;
};

TEST_F(RestoreTest, UnforcedRestoreWithoutSessionRunsTheWholeSequence) {
    if (skipUnlessRoot()) GTEST_SKIP() << "needs root";
    // An event log is planted to show that restore removes it.
    folder.write("shared/blocked-app-events.json", "[]");
    service->restore(false);

    // The restored hosts file holds only the two localhost entries.
    EXPECT_EQ(readFile(folder / "hosts"), "127.0.0.1\tlocalhost\n::1\tlocalhost\n");
    EXPECT_FALSE(fs::exists(eventsPath()));
    // Restore also writes the readiness file with content "3\n".
    EXPECT_EQ(readFile(folder / "shared" / "helper-protocol-v1"), "3\n");
    // The three DNS-cache flush tools run in this order.
    EXPECT_EQ(toolRuns(), (std::vector<std::string>{"/usr/bin/dscacheutil -flushcache",
                                                    "/usr/bin/killall -HUP mDNSResponder",
                                                    "/usr/bin/killall mDNSResponderHelper"}));
    EXPECT_EQ(service->status("s").phase, "idle");

    // Again right away: the same steps, the same result.
    service->restore(false);
    // Restore is repeatable: the second run adds the same three tool calls, for six in all.
    EXPECT_EQ(toolRuns().size(), 6u);
}

TEST_F(RestoreTest, RunningSessionIsLockedUnlessForced) {
    if (skipUnlessRoot()) GTEST_SKIP() << "needs root";
    const HelperSession running = sessionEndingIn(1h);
    storeSession(running);
    const std::string hosts = "x\n# BEGIN QUILLARO BLOCK s1\n# END QUILLARO BLOCK\n";
    folder.write("hosts", hosts);
    folder.write("shared/blocked-app-events.json", "[]");

    // Unforced restore during a running session throws before any step, as the unchanged files,
    // the empty mutation record and the absence of tool calls below show.
    try {
        service->restore(false);
        FAIL() << "restore ran while the session runs";
    } catch (const HelperCommandError& error) {
        EXPECT_EQ(error.errorCase(), HelperCommandError::Case::activeSessionLocked);
        // The error's text is that of activeSessionLocked built from the session's end time.
        EXPECT_EQ(error.errorDescription(),
                  HelperCommandError::activeSessionLocked(running.endsAt).errorDescription());
    }
    EXPECT_TRUE(fs::exists(statePath()));
    EXPECT_EQ(readFile(folder / "hosts"), hosts);
    EXPECT_TRUE(fs::exists(eventsPath()));
    EXPECT_TRUE(fileSystem->mutations().empty());
    EXPECT_TRUE(tools->calls().empty());
    EXPECT_EQ(service->status("s").phase, "active");

    // Forced restore skips the lock: it removes the state and event log and strips the Quillaro
    // block from hosts, leaving "x".
    service->restore(true);
    EXPECT_FALSE(fs::exists(statePath()));
    EXPECT_FALSE(fs::exists(eventsPath()));
    EXPECT_EQ(readFile(folder / "hosts"), "x");
    EXPECT_EQ(service->status("s").phase, "idle");
}

TEST_F(RestoreTest, EndedSessionIsRestored) {
    // Dry run needs no root. status then reports an ended session as "expired" without returning
    // it.
    makeService(/*dryRun=*/true);
    storeSession(sessionEndingIn(-1s));
    EXPECT_EQ(service->status("s").phase, "expired");
    EXPECT_FALSE(service->status("s").activeSession.has_value());
    service->restore(false);
    EXPECT_FALSE(fs::exists(statePath()));
}

TEST_F(RestoreTest, UndecodableStateFileRefusesUnforcedRestoreOnly) {
    makeService(/*dryRun=*/true);
    // State that is not JSON: status and unforced restore both throw the decoding error and keep
    // the file. Forced restore removes it without decoding it.
    storeState("{not json");
    EXPECT_THROW(service->restore(false), HelperJSONDecodingError);
    EXPECT_THROW(service->status("s"), HelperJSONDecodingError);
    EXPECT_TRUE(fs::exists(statePath()));
    service->restore(true);
    EXPECT_FALSE(fs::exists(statePath()));
}

TEST_F(RestoreTest, DryRunRunsNoToolAtAll) {
    makeService(/*dryRun=*/true);
    // A pf.conf holding only the anchor line is emptied to a bare newline, and the pf token file
    // is left alone in dry run.
    folder.write("pf.conf", "anchor \"at.vorn.quillaro\"\n");
    folder.write("pf-token", "5");
    service->restore(true);
    EXPECT_TRUE(tools->calls().empty());
    EXPECT_EQ(readFile(folder / "pf.conf"), "\n");
    EXPECT_TRUE(fs::exists(folder / "pf-token"));
}

TEST_F(RestoreTest, FailingFlushToolsAreIgnored) {
    if (skipUnlessRoot()) GTEST_SKIP() << "needs root";
    // dscacheutil returns a default result, which the test treats as a missing tool, and each
    // other tool exits 1 with an error message.
    tools->setHandler([](const support::RecordingToolRunner::Call& call) {
        if (call.executable == "/usr/bin/dscacheutil") return support::ToolResult{};  // missing
        return support::RecordingToolRunner::success("no process found", 1);
    });
    // Flush failures neither throw nor stop the later flushes, as all three calls are still made.
    EXPECT_NO_THROW(service->restore(false));
    EXPECT_EQ(toolRuns().size(), 3u);
}

TEST_F(RestoreTest, FirstFailingStepStopsTheRestore) {
    makeService(/*dryRun=*/true);
    storeSession(sessionEndingIn(-1s));
    folder.write("shared/blocked-app-events.json", "[]");
    // Only the removal of the state file fails, which shows the order of steps: the event log and
    // readiness file come after it, so both stay as they were.
    fileSystem->failOn(FaultInjectingHelperFileSystem::Operation::removeFile, statePath());
    EXPECT_THROW(service->restore(false), std::system_error);
    EXPECT_TRUE(fs::exists(eventsPath()));
    EXPECT_FALSE(fs::exists(folder / "shared" / "helper-protocol-v1"));
}

TEST_F(RestoreTest, EventLogLinkIsRemovedNotItsTarget) {
    makeService(/*dryRun=*/true);
    folder.write("elsewhere/important", "keep me");
    fs::create_directories(folder / "shared");
    // The event log's name is a link to a file elsewhere in the folder.
    fs::create_symlink(folder / "elsewhere" / "important", eventsPath());
    service->restore(false);
    // The link itself is removed and the file it points to is unchanged.
    EXPECT_FALSE(fs::is_symlink(eventsPath()));
    EXPECT_EQ(readFile(folder / "elsewhere" / "important"), "keep me");
}

// Another user's entry at the event log's name in the shared folder (writable by everyone) is
// removed without following anything in it, and the steps after it still run: the cleanup of
// an ended session succeeds and leaves nothing behind, inside the shared folder or outside it.
TEST_F(RestoreTest, AnotherUsersEntryAtTheEventLogNeitherStopsNorMisleadsTheRestore) {
    if (skipUnlessRoot()) GTEST_SKIP() << "needs root to give entries to another user";
    // The numeric id of the other user who owns the planted entries.
    constexpr uid_t otherUser = 65534;
    struct Case {
        const char* name;
        // Plants an entry at the event log's path `log` that points to, or contains links to, the
        // file `outside`.
        std::function<void(const fs::path& log, const fs::path& outside)> plant;
    };
    const Case cases[] = {
        {"a folder",
         [](const fs::path& log, const fs::path& outside) {
             // A nested folder with links to the outside folder and file, every entry owned by the
             // other user via lchown, so the links themselves change owner.
             fs::create_directories(log / "deeper");
             fs::create_symlink(outside.parent_path(), log / "deeper" / "link");
             fs::create_symlink(outside, log / "file-link");
             for (const fs::path& entry :
                  {log, log / "deeper", log / "deeper" / "link", log / "file-link"}) {
                 ASSERT_EQ(::lchown(entry.c_str(), otherUser, otherUser), 0) << entry;
             }
         }},
        {"a link to a file outside",
         [](const fs::path& log, const fs::path& outside) {
             fs::create_symlink(outside, log);
             ASSERT_EQ(::lchown(log.c_str(), otherUser, otherUser), 0);
         }},
        {"a FIFO",
         [](const fs::path& log, const fs::path&) {
             ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
             ASSERT_EQ(::lchown(log.c_str(), otherUser, otherUser), 0);
         }},
    };
    for (const Case& testCase : cases) {
        // Each case starts from no shared folder and a fresh runner, so the count of three tool
        // calls covers this case only.
        fs::remove_all(folder / "shared");
        tools = std::make_shared<support::RecordingToolRunner>();
        makeService(/*dryRun=*/false);
        const fs::path outside = folder.write("outside/keep.txt", "keep");
        storeSession(sessionEndingIn(-1s));
        folder.write("hosts", "x\n# BEGIN QUILLARO BLOCK s1\n# END QUILLARO BLOCK\n");
        fs::create_directories(folder / "shared");
        ::chmod((folder / "shared").c_str(), 01777);
        testCase.plant(eventsPath(), outside);

        try {
            // cleanupIfExpired must finish with its success message. Any exception is reported as
            // a failure, so the checks below still run.
            EXPECT_EQ(service->cleanupIfExpired().message, "Expired session restored.")
                << testCase.name;
        } catch (const std::exception& error) {
            ADD_FAILURE() << testCase.name << ": " << error.what();
        }
        EXPECT_FALSE(fs::exists(statePath())) << testCase.name;
        EXPECT_EQ(readFile(folder / "hosts"), "x") << testCase.name;
        // symlink_status proves nothing is left at the name, not even a dangling link.
        EXPECT_EQ(fs::symlink_status(eventsPath()).type(), fs::file_type::not_found)
            << testCase.name;
        // The steps after the event log's removal ran.
        EXPECT_EQ(readFile(folder / "shared" / "helper-protocol-v1"), "3\n") << testCase.name;
        EXPECT_EQ(toolRuns().size(), 3u) << testCase.name << ": the DNS caches were flushed";
        EXPECT_EQ(service->status("s").phase, "idle") << testCase.name;
        // Nothing outside the shared folder was touched.
        EXPECT_EQ(readFile(outside), "keep") << testCase.name;
        // The outside folder still holds only keep.txt.
        EXPECT_EQ(
            std::distance(fs::directory_iterator(outside.parent_path()), fs::directory_iterator()),
            1)
            << testCase.name;
        // The next command pass removes what was taken aside.
        service->processPendingCommands();
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder / "shared")) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"Commands", "helper-protocol-v1"}))
            << testCase.name;
    }
}

// ---- The shared folder ---------------------------------------------------------------------

TEST_F(RestoreTest, SharedFolderGetsItsModesAndReadinessFile) {
    makeService(/*dryRun=*/true);
    fs::create_directories(folder / "shared" / "Commands");
    ::chmod((folder / "shared").c_str(), 0755);
    ::chmod((folder / "shared" / "Commands").c_str(), 01777);
    folder.write("shared/helper-protocol-v1", "old text");
    ::chmod((folder / "shared" / "helper-protocol-v1").c_str(), 0600);
    // A restrictive umask shows that the modes below are set explicitly, not inherited at
    // creation.
    const mode_t previousMask = ::umask(077);  // the modes do not depend on the umask
    service->restore(false);
    ::umask(previousMask);

    // Both folders end up world-writable with the sticky bit, even though the shared folder
    // started at 0755.
    EXPECT_EQ(modeOf(folder / "shared"), 01777u);
    EXPECT_EQ(modeOf(folder / "shared" / "Commands"), 01777u);
    EXPECT_EQ(readFile(folder / "shared" / "helper-protocol-v1"), "3\n");
    // The readiness file's old text and 0600 mode are replaced by "3\n" and 0644.
    EXPECT_EQ(modeOf(folder / "shared" / "helper-protocol-v1"), 0644u);
    // No temporary file is left beside it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder / "shared")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // Only these two names remain, so any temporary file used to write the readiness file was
    // removed or renamed away.
    EXPECT_EQ(names, (std::vector<std::string>{"Commands", "helper-protocol-v1"}));
}

// A link at the shared folder is refused; one at the command folder is replaced by a real
// folder. Either way the link's target is never changed.
TEST_F(RestoreTest, SymbolicLinkAtTheSharedFolderIsRefusedAndAtTheCommandFolderReplaced) {
    makeService(/*dryRun=*/true);
    struct Case {
        const char* name;
        fs::path link;
        bool refused;
    };
    // The command-folder case runs first. Each case rebuilds the shared folder with a link in one
    // place, pointing to a 0700 target folder.
    for (const Case& testCase : {Case{"command folder", folder / "shared" / "Commands", false},
                                 Case{"shared folder", folder / "shared", true}}) {
        fs::remove_all(folder / "shared");
        fs::remove_all(folder / "target");
        fs::create_directories(folder / "target");
        ::chmod((folder / "target").c_str(), 0700);
        fs::create_directories(testCase.link.parent_path());
        fs::create_symlink(folder / "target", testCase.link);

        if (testCase.refused) {
            try {
                service->restore(false);
                ADD_FAILURE() << testCase.name << ": restore followed the link";
            } catch (const std::system_error& error) {
                // The shared-folder link is refused with ELOOP and left in place.
                EXPECT_EQ(error.code().value(), ELOOP) << testCase.name;
            }
            EXPECT_TRUE(fs::is_symlink(testCase.link)) << testCase.name;
        } else {
            EXPECT_NO_THROW(service->restore(false)) << testCase.name;
            // The command-folder link is replaced by a real folder.
            EXPECT_EQ(fs::symlink_status(testCase.link).type(), fs::file_type::directory);
        }
        // In both cases the target keeps its mode and gains no entries.
        EXPECT_EQ(modeOf(folder / "target"), 0700u) << testCase.name;
        EXPECT_TRUE(fs::is_empty(folder / "target")) << testCase.name;
    }
}

// A file planted where the command folder belongs is removed and the folder made.
TEST_F(RestoreTest, FileWhereTheCommandFolderShouldBeIsReplacedByTheFolder) {
    makeService(/*dryRun=*/true);
    // A regular file sits where the command folder belongs. The shared folder is set to 0755 to
    // show that restore corrects its mode too.
    folder.write("shared/Commands", "a file");
    ::chmod((folder / "shared").c_str(), 0755);
    EXPECT_NO_THROW(service->restore(false));
    EXPECT_TRUE(fs::is_directory(folder / "shared" / "Commands"));
    EXPECT_EQ(modeOf(folder / "shared"), 01777u);
    EXPECT_EQ(testing::readFile(folder / "shared" / "helper-protocol-v1"), "3\n");
}

// ---- Status and version --------------------------------------------------------------------

TEST_F(RestoreTest, StatusReportsThePhaseAndTouchesNothing) {
    makeService(/*dryRun=*/false);
    // With no state file: phase "idle", no session, and the given message echoed back.
    const HelperStatus idle = service->status("Status loaded.");
    EXPECT_EQ(idle, (HelperStatus{"idle", true, false, false, std::nullopt, "Status loaded."}));

    const HelperSession running = sessionEndingIn(1h);
    storeSession(running);
    const HelperStatus active = service->status("m");
    EXPECT_EQ(active.phase, "active");
    // The stored session is read back equal to the one written.
    EXPECT_EQ(active.activeSession, running);
    // status makes no mutations and does not create the shared folder.
    EXPECT_TRUE(fileSystem->mutations().empty());
    EXPECT_FALSE(fs::exists(folder / "shared"));

    EXPECT_EQ(service->version(), (HelperVersionPayload{"11", "3"}));
}

TEST_F(RestoreTest, SessionFileFailuresAllReadTheSame) {
    folder.write("bad.json", R"({"id": "s"})");
    folder.write("good.json", HelperJSONEncoder().encode(sessionEndingIn(1h)));
    // A missing file, JSON with too few fields, and a folder all fail as sessionDecodeFailed, so
    // callers cannot tell these failures apart.
    for (const fs::path& path : {folder / "missing.json", folder / "bad.json", folder.path()}) {
        try {
            service->loadSessionFromFile(path.string());
            ADD_FAILURE() << path;
        } catch (const HelperCommandError& error) {
            EXPECT_EQ(error.errorCase(), HelperCommandError::Case::sessionDecodeFailed) << path;
        }
    }
    // A complete session file loads with its id.
    EXPECT_EQ(service->loadSessionFromFile((folder / "good.json").string()).id, "s1");
}

}  // namespace
}  // namespace quillaro::helper
