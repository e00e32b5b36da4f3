#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ProcessTestSupport.hpp"
#include "QuillaroBlockerCore/DaemonLoop.hpp"
#include "QuillaroBlockerCore/DaemonWakeSource.hpp"
#include "QuillaroBlockerCore/KernelEventWakeSource.hpp"
#include "QuillaroBlockerCore/ProcProcessTable.hpp"
#include "ServiceTestSupport.hpp"

namespace quillaro::helper {
namespace {

using namespace servicetesting;
using processtesting::ChildProcess;
using std::chrono::seconds;

// Far longer than any test waits: a wait that ends was ended by an event.
constexpr std::chrono::duration<double> longWait{600};

// Runs a wait on another thread: for a request (the command thread's), or for enforcement with
// or without exec wake-ups; ready() tells whether it has returned.
enum class WaitKind { request, enforcement, enforcementOnExec };
class BackgroundWait {
  public:
    BackgroundWait(DaemonWakeSource& source, WaitKind kind)
        : done_(std::async(std::launch::async, [&source, kind] {
              if (kind == WaitKind::request) {
                  source.waitForRequest(longWait);
              } else {
                  source.waitFor(longWait, kind == WaitKind::enforcementOnExec);
              }
          })) {}
    bool endsWithin(std::chrono::seconds timeout) {
        return done_.wait_for(timeout) == std::future_status::ready;
    }

  private:
    std::future<void> done_;
};

class KernelEventWakeSourceTest : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(commands); }
    // Writes `name` under a temporary name first and renames it in, as the application does.
    void dropFile(const std::string& name) {
        folder.write("staging", "{}");
        std::filesystem::rename(folder.path() / "staging", commands / name);
    }

    testing::TemporaryDirectory folder{"quillaro-wake"};
    std::filesystem::path commands = folder.path() / "shared" / "Commands";
};

// A request renamed into the command folder ends the wait; what the application stages under a
// temporary name does not, and neither does a response.
TEST_F(KernelEventWakeSourceTest, ARequestEndsTheWaitAtOnce) {
    KernelEventWakeSource source(commands, nullptr);
    // A wait of no time starts the watch; events queue there until the next wait reads them.
    source.waitForRequest(std::chrono::duration<double>(0));
    for (int round = 0; round < 2; ++round) {
        BackgroundWait wait(source, WaitKind::request);
        folder.write(std::filesystem::relative(commands / "a.request.json.tmp", folder.path()),
                     "{}");
        dropFile("a.response.json");
        EXPECT_FALSE(wait.endsWithin(seconds(1)));
        dropFile("a" + std::to_string(round) + ".request.json");
        EXPECT_TRUE(wait.endsWithin(seconds(60)));
        // The name is kept for the command pass.
        EXPECT_EQ(source.takeRequestNames(),
                  std::vector<std::string>{"a" + std::to_string(round) + ".request.json"});
    }
}

// The enforcement thread's wait ends when the session changes (wakeEnforcement), not on a
// request.
TEST_F(KernelEventWakeSourceTest, EnforcementWakesOnASessionChangeOnly) {
    KernelEventWakeSource source(commands, nullptr);
    BackgroundWait wait(source, WaitKind::enforcement);
    dropFile("b.request.json");
    EXPECT_FALSE(wait.endsWithin(seconds(1)));
    source.wakeEnforcement();
    EXPECT_TRUE(wait.endsWithin(seconds(60)));
}

// The command folder replaced between two waits (removed and made anew) is watched anew.
TEST_F(KernelEventWakeSourceTest, FollowsACommandFolderThatWasReplaced) {
    KernelEventWakeSource source(commands, nullptr);
    source.waitForRequest(std::chrono::duration<double>(0));
    {
        BackgroundWait wait(source, WaitKind::request);
        dropFile("first.request.json");
        EXPECT_TRUE(wait.endsWithin(seconds(60)));
    }
    std::filesystem::remove_all(commands);
    std::filesystem::create_directories(commands);
    source.waitForRequest(std::chrono::duration<double>(0));
    BackgroundWait wait(source, WaitKind::request);
    dropFile("second.request.json");
    EXPECT_TRUE(wait.endsWithin(seconds(60)));
}

// A process that starts a program ends the wait while a session runs (the kernel's process
// events need root).
TEST_F(KernelEventWakeSourceTest, AnExecEndsTheWaitWhileASessionRuns) {
    auto table = std::make_shared<ProcProcessTable>();
    if (!table->listensToProcessEvents()) {
        GTEST_SKIP() << "the kernel's process events are not available here (needs root)";
    }
    KernelEventWakeSource source(commands, table);
    BackgroundWait wait(source, WaitKind::enforcementOnExec);
    ChildProcess child({"/bin/true"});
    EXPECT_TRUE(wait.endsWithin(seconds(60)));
    child.wait();
}

// The loop waits through the waiter after a good cycle (where an event may cut the pause
// short) and sleeps the back-off after a failed one (no event shortens it).
TEST(DaemonLoopTest, WaitsForEventsOnlyAfterAGoodCycle) {
    std::vector<std::string> log;
    bool fail = false;
    DaemonLoop loop([] {},
                    [&] {
                        if (fail) throw std::runtime_error("listing failed");
                    },
                    0.2,
                    [&](std::chrono::duration<double> pause) {
                        log.push_back("sleep " + std::to_string(pause.count()));
                    },
                    [](std::string_view) {},
                    [&](std::chrono::duration<double> pause) {
                        log.push_back("wait " + std::to_string(pause.count()));
                    });
    loop.runCycle();
    fail = true;
    loop.runCycle();
    EXPECT_EQ(log, (std::vector<std::string>{"wait 0.200000", "sleep 5.000000"}));
}

// A wake source that records what the daemon asked for and ends the endless loop after a few
// waits.
class RecordingWakeSource final : public DaemonWakeSource {
  public:
    struct Stop {};
    void waitFor(std::chrono::duration<double> timeout, bool wakeOnExec) override {
        timeouts.push_back(timeout.count());
        execWakeups.push_back(wakeOnExec);
        if (execWakeups.size() == 2) throw Stop{};
    }
    std::vector<double> timeouts;
    std::vector<bool> execWakeups;
};

// The daemon waits on its wake source between cycles, and asks for exec wake-ups only while a
// session runs.
TEST(DaemonWakeTest, TheDaemonAsksForExecWakeUpsOnlyWhileASessionRuns) {
    for (const bool running : {false, true}) {
        ServiceFixture fixture;
        if (running) fixture.storeSession(makeSession("s1", seconds(3600)));
        auto source = std::make_shared<RecordingWakeSource>();
        BlockerService service(fixture.paths, fixture.fileSystem, fixture.blocker, fixture.notifier,
                               30, {}, fixture.tools, {}, source);
        EXPECT_THROW(service.watch(0.2), RecordingWakeSource::Stop);
        EXPECT_EQ(source->timeouts, (std::vector<double>{0.2, 0.2}));
        EXPECT_EQ(source->execWakeups, (std::vector<bool>{running, running})) << running;
    }
}

// The recorded operations that change the disk: writes, modes, removals and renames (creating
// a folder that already exists changes nothing, so those requests are left out).
std::vector<std::string> diskWrites(const FaultInjectingHelperFileSystem& fileSystem) {
    std::vector<std::string> writes = fileSystem.mutations();
    std::erase_if(writes, [](const std::string& entry) { return entry.starts_with("create"); });
    return writes;
}

// An idle daemon writes nothing: after the first pass has prepared the shared folder, further
// command and enforcement passes leave the disk alone, with or without a session. A changed
// mode or readiness file is put right by the next pass, and only that is written.
TEST(DaemonWakeTest, PassesOverAnUnchangedFolderWriteNothing) {
    for (const bool running : {false, true}) {
        ServiceFixture fixture;
        if (running) fixture.storeSession(makeSession("s1", seconds(3600)));
        const auto readiness = fixture.paths.commandProtocolPath();
        auto pass = [&] {
            fixture.service->processPendingCommands();
            fixture.service->enforceActiveSession();
        };
        pass();
        const std::size_t afterFirst = diskWrites(*fixture.fileSystem).size();
        EXPECT_GT(afterFirst, 0u);
        struct stat before {};
        ASSERT_EQ(::stat(readiness.c_str(), &before), 0);

        for (int index = 0; index < 3; ++index) pass();
        EXPECT_EQ(diskWrites(*fixture.fileSystem).size(), afterFirst)
            << running << ": " << ::testing::PrintToString(diskWrites(*fixture.fileSystem));
        struct stat after {};
        ASSERT_EQ(::stat(readiness.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

        // Put right what differs, and only that.
        ::chmod(readiness.c_str(), 0600);
        ::chmod(fixture.paths.commandDirectory().c_str(), 0755);
        pass();
        const auto mutations = diskWrites(*fixture.fileSystem);
        ASSERT_EQ(mutations.size(), afterFirst + 2);
        EXPECT_EQ(mutations[afterFirst],
                  "setPermissions " + fixture.paths.commandDirectory().string());
        EXPECT_EQ(mutations[afterFirst + 1], "write " + readiness.string());
        EXPECT_EQ(testing::readFile(readiness), "3\n");

        fixture.folder.write(std::filesystem::relative(readiness, fixture.folder.path()), "4\n");
        ::chmod(readiness.c_str(), 0644);
        pass();
        EXPECT_EQ(diskWrites(*fixture.fileSystem).size(), afterFirst + 3);
        EXPECT_EQ(testing::readFile(readiness), "3\n");
    }
}

}  // namespace
}  // namespace quillaro::helper
