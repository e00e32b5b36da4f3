/*
 * Tests the blocked-application event log and notices by driving one enforcement pass at a time
 * through a ServiceFixture, which stores a running session, sets the running processes and calls
 * enforceActiveSession. Each test then inspects the shared JSON log on disk, the fixture's
 * recording notifier or the log's file metadata. The log tests cover trimming to the newest
 * hundred, replacing anything at the log path that is not a valid regular log of ours, entries
 * planted at the path during the pass, and a failed atomic write. The remaining tests check the
 * notice cool-down, the console notifier's command line and escaping, and the console-user lookup.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "QuillaroBlockerCore/BlockedApplicationNotifier.hpp"
#include "QuillaroBlockerCore/ConsoleUserLookup.hpp"
#include "ServiceTestSupport.hpp"

namespace quillaro::helper {
namespace {

using namespace servicetesting;
using std::chrono::seconds;

// Builds a pre-existing event with id "old-<index>" in session "s0", its timestamp floored to
// whole seconds.
HelperBlockedAppEvent oldEvent(int index) {
    return HelperBlockedAppEvent{"old-" + std::to_string(index),
                                 "s0",
                                 "com.old",
                                 "Old",
                                 "/Old.app",
                                 std::chrono::floor<seconds>(std::chrono::system_clock::now())};
}

// Runs one enforcement pass of a running session over `processes`.
void enforceWith(ServiceFixture& fixture, const std::vector<HelperApp>& apps,
                 const std::vector<RunningProcess>& processes) {
    // The session "s1" runs for 3600 seconds, so it is still active when the pass checks it.
    fixture.storeSession(makeSession("s1", seconds(3600), apps));
    fixture.setProcesses(processes);
    // Checking the exact message makes a pass that returned early fail here rather than in a later
    // log assertion.
    EXPECT_EQ(fixture.service->enforceActiveSession().message, "Active session enforced.");
}

// Ten apps, com.app0 to com.app9 at /Apps/A0.app to /Apps/A9.app; tenProcesses runs each path as
// pids 100 to 109, so one pass yields ten events in app order.
std::vector<HelperApp> tenApps() {
    std::vector<HelperApp> apps;
    for (int index = 0; index < 10; ++index) {
        apps.push_back(
            makeApp("com.app" + std::to_string(index), "/Apps/A" + std::to_string(index) + ".app"));
    }
    return apps;
}
std::vector<RunningProcess> tenProcesses() {
    std::vector<RunningProcess> processes;
    for (int index = 0; index < 10; ++index) {
        processes.emplace_back(100 + index, "/Apps/A" + std::to_string(index) + ".app");
    }
    return processes;
}

// 95 old events plus 10 new ones make 105, so the 5 oldest (old-0 to old-4) are dropped: indices 0
// to 89 hold old-5 to old-94 and 90 to 99 hold the new events.
TEST(BlockedApplicationEventLogTest, KeepsTheNewestHundredOldestFirstWithMode0644) {
    ServiceFixture fixture;
    std::vector<HelperBlockedAppEvent> old;
    for (int index = 0; index < 95; ++index) old.push_back(oldEvent(index));
    std::filesystem::create_directories(fixture.paths.commandDirectory());
    fixture.folder.write("shared/blocked-app-events.json", HelperJSONEncoder().encode(old));

    enforceWith(fixture, tenApps(), tenProcesses());

    auto log = fixture.loggedEvents();
    ASSERT_EQ(log.size(), 100u);
    EXPECT_EQ(log.front().id, "old-5");
    EXPECT_EQ(log[89].id, "old-94");
    for (int index = 0; index < 10; ++index) {
        EXPECT_EQ(log[90 + index].bundleIdentifier, "com.app" + std::to_string(index));
    }
    struct stat info {};
    // lstat reads the entry itself, so a link at the path could not lend the checked mode from its
    // target.
    ASSERT_EQ(::lstat(fixture.paths.blockedApplicationEventsPath().c_str(), &info), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so those must
    // be clear as well.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// Whatever stands at the log path that is not our own complete log is replaced by the new
// events alone, and never followed or read through.
TEST(BlockedApplicationEventLogTest, StartsOverFromAnythingButAnOwnValidLog) {
    // Each case names itself for failure messages and plants an entry at the log path before the
    // pass.
    struct Case {
        const char* name;
        std::function<void(ServiceFixture&, const std::filesystem::path&)> plant;
    };
    const Case cases[] = {
        {"not json", [](ServiceFixture& f,
                        const auto&) { f.folder.write("shared/blocked-app-events.json", "[{"); }},
        {"an object, not an array",
         [](ServiceFixture& f, const auto&) {
             f.folder.write("shared/blocked-app-events.json", "{}");
         }},
        {"an incomplete event",
         [](ServiceFixture& f, const auto&) {
             f.folder.write("shared/blocked-app-events.json", R"([{"id":"x"}])");
         }},
        {"a link to a valid log",
         [](ServiceFixture& f, const std::filesystem::path& log) {
             // The link's target is a valid log; the check at the end of the loop shows it still
             // holds its one old event, so the pass replaced the link and did not write through
             // it.
             auto target = f.folder.write(
                 "elsewhere.json",
                 HelperJSONEncoder().encode(std::vector<HelperBlockedAppEvent>{oldEvent(1)}));
             std::filesystem::create_symlink(target, log);
         }},
        {"a second link to a valid log",
         [](ServiceFixture& f, const std::filesystem::path& log) {
             // A hard link makes the log path and elsewhere.json one file with valid content, yet
             // the pass must still start over with the new event alone.
             auto target = f.folder.write(
                 "elsewhere.json",
                 HelperJSONEncoder().encode(std::vector<HelperBlockedAppEvent>{oldEvent(1)}));
             std::filesystem::create_hard_link(target, log);
         }},
        {"a FIFO",
         [](ServiceFixture&, const std::filesystem::path& log) {
             // With no writer, opening a FIFO for reading blocks, so this case only finishes if
             // the pass never reads through it.
             ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
         }},
        {"a log owned by another user",
         [](ServiceFixture& f, const std::filesystem::path& log) {
             f.folder.write(
                 "shared/blocked-app-events.json",
                 HelperJSONEncoder().encode(std::vector<HelperBlockedAppEvent>{oldEvent(1)}));
             // Ownership changes only as root; otherwise the file stays ours and valid, the pass
             // would keep its old event, and the loop skips the case.
             if (::geteuid() == 0) {
                 ASSERT_EQ(::lchown(log.c_str(), 65534, 65534), 0);
             }
         }},
    };
    for (const auto& testCase : cases) {
        ServiceFixture fixture;
        const auto log = fixture.paths.blockedApplicationEventsPath();
        std::filesystem::create_directories(fixture.paths.commandDirectory());
        testCase.plant(fixture, log);
        // The plant has already run here, so without root the case's fixture is simply dropped
        // before the pass.
        if (std::string(testCase.name) == "a log owned by another user" && ::geteuid() != 0) {
            continue;  // only root can give a file away
        }
        enforceWith(fixture, {makeApp("com.foo", "/Apps/Foo.app")},
                    {RunningProcess(7, "/Apps/Foo.app")});
        auto events = fixture.loggedEvents();
        ASSERT_EQ(events.size(), 1u) << testCase.name;
        EXPECT_EQ(events[0].bundleIdentifier, "com.foo") << testCase.name;
        EXPECT_FALSE(std::filesystem::is_symlink(log)) << testCase.name;
        if (testCase.name == std::string("a link to a valid log")) {
            EXPECT_EQ(HelperJSONDecoder()
                          .decode<std::vector<HelperBlockedAppEvent>>(
                              testing::readFile(fixture.folder / "elsewhere.json"))
                          .size(),
                      1u);
        }
    }
}

// Another user may plant an entry at the log's name at any moment, also after the shared folder
// was prepared and before the log is written: the log is written all the same, nothing planted
// is followed, and the pass enforces and announces as usual.
TEST(BlockedApplicationEventLogTest, AnEntryPlantedJustBeforeTheWriteIsTakenAway) {
    // Each case replaces the log path with an entry that another user could create.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& log, const std::filesystem::path& outside)>
            plant;
    };
    // Hands a planted entry to uid 65534 when running as root; as another user the planted entries
    // simply stay ours.
    auto giveAway = [](const std::filesystem::path& entry) {
        if (::geteuid() == 0) {
            ASSERT_EQ(::lchown(entry.c_str(), 65534, 65534), 0) << entry;
        }
    };
    const Case cases[] = {
        {"a folder",
         [&](const auto& log, const auto& outside) {
             // A folder holding a nested link to the outside file; taking it away must not follow
             // that link or touch the file.
             std::filesystem::create_directories(log / "deeper");
             std::filesystem::create_symlink(outside, log / "deeper" / "link");
             for (const auto& entry : {log / "deeper" / "link", log / "deeper", log}) {
                 giveAway(entry);
             }
         }},
        {"a link to a file outside",
         [&](const auto& log, const auto& outside) {
             std::filesystem::create_symlink(outside, log);
             giveAway(log);
         }},
        {"a FIFO",
         [&](const auto& log, const auto&) {
             ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
             giveAway(log);
         }},
    };
    // For each case a hook fires when the fault-injecting file system reads the log path's entry;
    // it removes whatever stands there and plants the case's entry, only on the first read.
    for (const auto& testCase : cases) {
        ServiceFixture fixture;
        const auto log = fixture.paths.blockedApplicationEventsPath();
        const auto outside = fixture.folder.write("outside/keep.json", "[]");
        bool planted = false;
        fixture.fileSystem->onEntryRead([&](const std::filesystem::path& read) {
            // The flag stops the hook planting again, so the pass's own later reads of the path
            // are left alone.
            if (read != log || planted) return;
            planted = true;
            std::filesystem::remove(log);
            testCase.plant(log, outside);
        });
        // Catching turns an exception into a failure tagged with the case name, so the remaining
        // assertions and cases still run.
        try {
            enforceWith(fixture, {makeApp("com.foo", "/Apps/Foo.app")},
                        {RunningProcess(7, "/Apps/Foo.app")});
        } catch (const std::exception& error) {
            ADD_FAILURE() << testCase.name << ": " << error.what();
        }
        ASSERT_TRUE(planted) << testCase.name;
        // symlink_status looks at the entry itself, so a planted link cannot pass for a regular
        // file through its target.
        EXPECT_EQ(std::filesystem::symlink_status(log).type(), std::filesystem::file_type::regular)
            << testCase.name;
        const auto events = fixture.loggedEvents();
        ASSERT_EQ(events.size(), 1u) << testCase.name;
        EXPECT_EQ(events[0].bundleIdentifier, "com.foo") << testCase.name;
        // The planted entry must not stop the pass from announcing its single event.
        EXPECT_EQ(fixture.notifier->events().size(), 1u) << testCase.name;
        // The outside file still reads "[]", so nothing was written through the planted link or
        // folder.
        EXPECT_EQ(testing::readFile(outside), "[]") << testCase.name;
    }
}

TEST(BlockedApplicationEventLogTest, NothingHappensWithoutEvents) {
    ServiceFixture fixture;
    // /bin/other matches no blocked app, so the pass finds no event to record.
    enforceWith(fixture, {makeApp("com.foo", "/Apps/Foo.app")}, {RunningProcess(7, "/bin/other")});
    // With no events the log file is not even created, and no notice goes out.
    EXPECT_FALSE(std::filesystem::exists(fixture.paths.blockedApplicationEventsPath()));
    EXPECT_TRUE(fixture.notifier->events().empty());
}

// Calls the service directly because enforceWith expects the success message, while this pass must
// throw.
TEST(BlockedApplicationEventLogTest, AFailedWriteKeepsTheOldLogAndAnnouncesNothing) {
    ServiceFixture fixture;
    std::filesystem::create_directories(fixture.paths.commandDirectory());
    fixture.folder.write(
        "shared/blocked-app-events.json",
        HelperJSONEncoder().encode(std::vector<HelperBlockedAppEvent>{oldEvent(1)}));
    // Makes the atomic write of the log path fail with a system_error.
    fixture.fileSystem->failOn(FaultInjectingHelperFileSystem::Operation::writeFileAtomically,
                               fixture.paths.blockedApplicationEventsPath());
    fixture.storeSession(makeSession("s1", seconds(3600), {makeApp("com.foo", "/Apps/Foo.app")}));
    fixture.setProcesses({RunningProcess(7, "/Apps/Foo.app")});
    EXPECT_THROW(fixture.service->enforceActiveSession(), std::system_error);
    // The log still holds its one old event, and no notice is sent for events that were never
    // logged.
    EXPECT_EQ(fixture.loggedEvents().size(), 1u);
    EXPECT_TRUE(fixture.notifier->events().empty());
}

// The app with an empty bundle identifier is logged on every pass but never announced; com.foo is
// announced at most once per 30 seconds.
TEST(BlockedApplicationNoticeTest, OneNoticePerApplicationPerCooldown) {
    ServiceFixture fixture;
    const std::vector<HelperApp> apps = {makeApp("com.foo", "/Apps/Foo.app"),
                                         makeApp("", "/Apps/NoID.app")};
    const std::vector<RunningProcess> running = {RunningProcess(7, "/Apps/Foo.app"),
                                                 RunningProcess(8, "/Apps/NoID.app")};
    auto notices = [&] { return fixture.notifier->events().size(); };

    enforceWith(fixture, apps, running);
    EXPECT_EQ(notices(), 1u);  // the event without a bundle identifier is logged only
    EXPECT_EQ(fixture.loggedEvents().size(), 2u);

    fixture.advanceClock(seconds(29));
    enforceWith(fixture, apps, running);
    EXPECT_EQ(notices(), 1u);

    // 29 plus 1 makes 30 seconds since the last notice, and exactly 30 already counts as outside
    // the cool-down.
    fixture.advanceClock(seconds(1));  // exactly the cool-down after the last notice
    enforceWith(fixture, apps, running);
    EXPECT_EQ(notices(), 2u);

    // Stepping 100 seconds back puts the clock before the last notice, which is treated as still
    // inside the cool-down.
    fixture.advanceClock(seconds(-100));  // a clock that went back counts as inside
    enforceWith(fixture, apps, running);
    EXPECT_EQ(notices(), 2u);

    fixture.service->restore(true);  // forgets the notice dates
    enforceWith(fixture, apps, running);
    EXPECT_EQ(notices(), 3u);
}

// Both paths carry bundle identifier com.foo, so two events are logged but only one notice is
// sent.
TEST(BlockedApplicationNoticeTest, TwoEventsOfOneApplicationInOnePassGiveOneNotice) {
    ServiceFixture fixture;
    enforceWith(fixture,
                {makeApp("com.foo", "/Apps/Foo.app"), makeApp("com.foo", "/Other/Foo.app")},
                {RunningProcess(7, "/Apps/Foo.app"), RunningProcess(8, "/Other/Foo.app")});
    EXPECT_EQ(fixture.loggedEvents().size(), 2u);
    EXPECT_EQ(fixture.notifier->events().size(), 1u);
}

// The console-user notifier, with a recording runner in place of launchctl.
class ConsoleNoticeTest : public ::testing::Test {
  protected:
    // The runner records the tool and its arguments as one vector in calls and returns empty
    // output; the listing returns the given commands, and the lookup always reports the given
    // user.
    ConsoleUserBlockedApplicationNotifier makeNotifier(std::optional<ConsoleUser> user,
                                                       std::vector<std::string> commands = {}) {
        return ConsoleUserBlockedApplicationNotifier(
            [this](const std::string& tool, const std::vector<std::string>& arguments) {
                calls.push_back({tool});
                calls.back().insert(calls.back().end(), arguments.begin(), arguments.end());
                return std::string();
            },
            [commands] { return commands; }, std::make_shared<FixedConsoleUserLookup>(user));
    }
    // Builds an event for the given display name and bundle identifier, timestamp floored to whole
    // seconds.
    static HelperBlockedAppEvent event(std::string name, std::string bundleIdentifier = "com.x") {
        return HelperBlockedAppEvent{"e",
                                     "s",
                                     std::move(bundleIdentifier),
                                     std::move(name),
                                     "/X.app",
                                     std::chrono::floor<seconds>(std::chrono::system_clock::now())};
    }
    // Shared by every notifier this fixture makes, so silent notifiers leave it empty.
    std::vector<std::vector<std::string>> calls;
};

// The notice runs as uid 501 through launchctl asuser, then sudo -u ada, then osascript -e with
// the script.
TEST_F(ConsoleNoticeTest, PostsAsTheConsoleUserWithEscapedTexts) {
    auto notifier = makeNotifier(ConsoleUser{501, "ada"});
    notifier.notify(event("Say \"hi\" \\ bye"));
    // With an empty name the notice names the bundle identifier instead.
    notifier.notify(event("", "com.empty.name"));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0],
              (std::vector<std::string>{
                  "/bin/launchctl", "asuser", "501", "/usr/bin/sudo", "-u", "ada",
                  "/usr/bin/osascript", "-e",
                  "display notification \"Say \\\"hi\\\" \\\\ bye is locked until your focus "
                  "session ends.\" with title \"Blocked by Quillaro\""}));
    EXPECT_EQ(calls[1].back(),
              "display notification \"com.empty.name is locked until your focus session ends.\" "
              "with title \"Blocked by Quillaro\"");
}

TEST_F(ConsoleNoticeTest, StaysSilentWhileTheApplicationRunsOrNobodyIsAtTheConsole) {
    // The process listing contains the Quillaro app's own executable, so no notice is posted.
    makeNotifier(ConsoleUser{501, "ada"},
                 {"/sbin/launchd", "/Applications/Quillaro.app/Contents/MacOS/Quillaro -psn"})
        .notify(event("Foo"));
    // With no console user there is no one to notify, so the runner is not called.
    makeNotifier(std::nullopt).notify(event("Foo"));
    EXPECT_TRUE(calls.empty());

    // A failing listing counts as the application not running; a failing runner is ignored.
    ConsoleUserBlockedApplicationNotifier failing(
        [](const std::string&, const std::vector<std::string>&) -> std::string {
            throw std::runtime_error("no launchctl");
        },
        []() -> std::vector<std::string> { throw std::runtime_error("no ps"); },
        std::make_shared<FixedConsoleUserLookup>(ConsoleUser{501, "ada"}));
    // The failing listing counts as the app not running, so the runner is reached and its
    // exception is swallowed.
    EXPECT_NO_THROW(failing.notify(event("Foo")));
}

TEST(AppleScriptLiteralTest, EscapesBackslashesThenQuotes) {
    EXPECT_EQ(ConsoleUserBlockedApplicationNotifier::appleScriptStringLiteral(""), "\"\"");
    // The input a\"b becomes "a\\\"b": the backslash is doubled first and the quote escaped after,
    // so the backslash added for the quote is not doubled again.
    EXPECT_EQ(ConsoleUserBlockedApplicationNotifier::appleScriptStringLiteral("a\\\"b"),
              "\"a\\\\\\\"b\"");
}

// The console-user lookup over planted files: the console device's owner, else the active
// seat's user, with root and the system accounts excluded.
TEST(SystemConsoleUserLookupTest, FindsTheUserFromTheConsoleOrTheActiveSeat) {
    // Moving the console and seat files to other owners needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    testing::TemporaryDirectory folder("quillaro-console");
    const auto console = folder.write("console", "");
    // The seat file uses key=value lines; the lookup reads the ACTIVE_UID line.
    const auto seat = folder.write("seat0", "# written by logind\nACTIVE=c2\nACTIVE_UID=1000\n");
    // Stands in for the user database: 88, 89 and 90 map to system or empty names, and 4000 has no
    // entry.
    auto names = [](std::uint32_t id) -> std::optional<std::string> {
        switch (id) {
            case 501:
                return "ada";
            case 1000:
                return "grace";
            case 88:
                return "_mbsetupuser";
            case 89:
                return "loginwindow";
            case 90:
                return "";
            default:
                return std::nullopt;
        }
    };
    // The console file is consulted first, the seat file next.
    SystemConsoleUserLookup lookup({console, seat}, names);
    auto ownConsole = [&](uid_t owner) { ASSERT_EQ(::lchown(console.c_str(), owner, 0), 0); };

    ownConsole(501);
    EXPECT_EQ(lookup.consoleUser(), (ConsoleUser{501, "ada"}));
    // Each of these owners is rejected outright, with no fallback to the seat file.
    for (uid_t systemAccount : {88u, 89u, 90u, 4000u}) {
        ownConsole(systemAccount);
        EXPECT_EQ(lookup.consoleUser(), std::nullopt) << systemAccount;
    }

    // A root-owned console falls back to the seat file, whose uid 1000 names grace.
    ownConsole(0);
    EXPECT_EQ(lookup.consoleUser(), (ConsoleUser{1000, "grace"}));
    // Root named by the seat file is excluded as well.
    folder.write("seat0", "ACTIVE_UID=0\n");
    EXPECT_EQ(lookup.consoleUser(), std::nullopt);
    folder.write("seat0", "ACTIVE_UID=1000\n");
    // A seat file not owned by root is not trusted, so no user is found.
    ASSERT_EQ(::lchown(seat.c_str(), 1000, 0), 0);  // not the login manager's file
    EXPECT_EQ(lookup.consoleUser(), std::nullopt);
    std::filesystem::remove(seat);
    EXPECT_EQ(lookup.consoleUser(), std::nullopt);

    // A missing console file, with the seat file gone too, yields no user.
    EXPECT_EQ(SystemConsoleUserLookup({folder / "missing", seat}, names).consoleUser(),
              std::nullopt);
}

TEST(SystemConsoleUserLookupTest, NamesUsersFromTheUserDatabase) {
    // uid 0 is root in every user database; 4000000000 is expected to have no entry on the test
    // machine.
    EXPECT_EQ(SystemConsoleUserLookup::userNameFromDatabase(0), "root");
    EXPECT_EQ(SystemConsoleUserLookup::userNameFromDatabase(4000000000u), std::nullopt);
}

}  // namespace
}  // namespace quillaro::helper
