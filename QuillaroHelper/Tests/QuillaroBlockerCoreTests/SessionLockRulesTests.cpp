/*
 * Checks the rules BlockerService enforces around a stored session. Apply is refused while a
 * stored session still runs and replaces it once it has ended. Update accepts only changes that
 * keep or widen what is blocked, checked in a fixed order. A recorded owner limits who may change
 * or end a session and whose processes are stopped. Cleanup removes only an ended or absent
 * session, and a failed write keeps the old or new state depending on when it fails. Every case
 * uses its own ServiceFixture; messageOf turns a thrown error into its text, and snapshotsTaken
 * shows whether the service listed processes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "QuillaroBlockerCore/HelperCommandError.hpp"
#include "ServiceTestSupport.hpp"
#include "quillaro/support/Iso8601.hpp"

namespace quillaro::helper {
namespace {

using namespace servicetesting;
using std::chrono::seconds;

const std::string fooPath = "/Apps/Foo.app";
// The executable lies inside fooPath's bundle, so this process belongs to the Foo app of
// runningSession.
const RunningProcess fooProcess(4242, 1, "/Apps/Foo.app/Contents/MacOS/Foo");

// Runs for an hour with one app and one website; the later cases show the website starts with
// subdomains included and wildcard subdomains off.
HelperSession runningSession() {
    return makeSession("s1", seconds(3600), {makeApp("com.foo", fooPath, "Foo")},
                       {HelperWebsite{"w1", "example.com", true, false}});
}

// Only std::exception is caught and rendered through helperErrorText; any other thrown type
// escapes the test. A normal return gives "(no error)".
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return helperErrorText(error);
    }
    return "(no error)";
}

TEST(SessionLockRulesTest, ApplyStoresTheSessionAndStopsItsApplications) {
    ServiceFixture fixture;
    fixture.setProcesses({fooProcess});
    const HelperSession session = runningSession();
    // One matching process yields one logged event, but in the dry run no signal is sent; apply
    // also writes the command protocol file.
    const HelperStatus status = fixture.service->apply(session);

    EXPECT_EQ(status.message, "Session applied.");
    EXPECT_EQ(status.phase, "active");
    EXPECT_EQ(fixture.storedSession(), session);
    ASSERT_EQ(fixture.loggedEvents().size(), 1u);
    EXPECT_EQ(fixture.loggedEvents()[0].sessionID, "s1");
    EXPECT_TRUE(fixture.signalled().empty());  // dry run
    EXPECT_TRUE(std::filesystem::exists(fixture.paths.commandProtocolPath()));
}

TEST(SessionLockRulesTest, ApplyDuringALockIsRefusedAndAfterItsEndReplacesIt) {
    ServiceFixture fixture;
    HelperSession stored = runningSession();
    // An end far ahead keeps the lock in force; the refusal quotes that end in ISO 8601 with
    // milliseconds.
    stored.endsAt = support::parseISO8601("2099-12-13T18:30:00Z").value();
    fixture.storeSession(stored);
    HelperSession other = runningSession();
    other.id = "s2";
    EXPECT_EQ(messageOf([&] { fixture.service->apply(other); }),
              "Session is locked until 2099-12-13T18:30:00.000Z.");
    EXPECT_EQ(fixture.storedSession(), stored);
    // No snapshot was taken, so the lock check runs before any process is looked at.
    EXPECT_EQ(fixture.snapshotsTaken, 0);

    // Ended one second ago, so the lock is over: the same apply now succeeds, stores s2 and lists
    // processes once.
    stored.endsAt = wholeSecondsFromNow(seconds(-1));
    fixture.storeSession(stored);
    fixture.setProcesses({fooProcess});
    EXPECT_EQ(fixture.service->apply(other).message, "Session applied.");
    EXPECT_EQ(fixture.storedSession()->id, "s2");
    EXPECT_EQ(fixture.snapshotsTaken, 1);
}

// One update scenario: a change made to a copy of the stored session, the expected refusal text,
// and whether acceptance should stop applications.
struct UpdateCase {
    const char* name;
    std::function<void(HelperSession&)> change;
    const char* error;       // nullptr: accepted
    bool stopsApplications;  // when accepted
};

// The order of checks shows in the "other id and profile" case: both fields differ, yet the id
// refusal is reported, so the id is checked before the profile.
TEST(SessionLockRulesTest, UpdateAppliesTheRulesInOrder) {
    const UpdateCase cases[] = {
        {"extends", [](HelperSession& s) { s.endsAt += seconds(600); }, nullptr, false},
        {"same end time", [](HelperSession&) {}, nullptr, false},
        {"other id and profile",
         [](HelperSession& s) {
             s.id = "other";
             s.profileName = "Other";
         },
         "Active session id does not match.", false},
        {"other start", [](HelperSession& s) { s.startedAt -= seconds(1); },
         "Active session identity cannot be changed during a lock.", false},
        {"other profile", [](HelperSession& s) { s.profileName = "Other"; },
         "Active session identity cannot be changed during a lock.", false},
        {"shorter", [](HelperSession& s) { s.endsAt -= seconds(1); },
         "Active session time cannot be shortened.", false},
        {"drops an app", [](HelperSession& s) { s.apps.clear(); },
         "Active session targets cannot be removed during a lock.", false},
        {"drops a website", [](HelperSession& s) { s.websites.clear(); },
         "Active session targets cannot be removed during a lock.", false},
        // Nothing the lock blocks may come free under an identifier it keeps.
        {"website keeps its id, changes its domain",
         [](HelperSession& s) { s.websites[0].domain = "example.org"; },
         "Active session targets cannot be changed during a lock.", false},
        {"website drops its subdomains",
         [](HelperSession& s) { s.websites[0].includeSubdomains = false; },
         "Active session targets cannot be changed during a lock.", false},
        {"website gains wildcard subdomains",
         [](HelperSession& s) { s.websites[0].includeWildcardSubdomains = true; },
         "Active session targets cannot be changed during a lock.", false},
        {"website mode flipped", [](HelperSession& s) { s.websiteMode = "allowlist"; },
         "Active session website mode cannot be changed during a lock.", false},
        {"adds a website beside one of the same id",
         [](HelperSession& s) {
             // A second entry reuses w1's id with another domain while the original w1 stays, so
             // nothing blocked comes free and the update is accepted.
             HelperWebsite extra = s.websites[0];
             extra.domain = "example.org";
             s.websites.push_back(extra);
         },
         nullptr, false},
        {"adds a website",
         [](HelperSession& s) {
             // A new website is accepted without any process snapshot; only added apps trigger
             // stopping.
             s.websites.push_back(HelperWebsite{"w2", "news.example", false, false});
         },
         nullptr, false},
        {"adds an app",
         [](HelperSession& s) { s.apps.push_back(makeApp("com.bar", "/Apps/Bar.app")); }, nullptr,
         true},
        {"adds an app in front",
         [](HelperSession& s) {
             // An app added at the front still counts as an addition, so position in the list does
             // not matter.
             s.apps.insert(s.apps.begin(), makeApp("com.bar", "/Apps/Bar.app"));
         },
         nullptr, true},
        {"moves an app", [](HelperSession& s) { s.apps[0].path = "/Other/Foo.app"; },
         "Active session targets cannot be changed during a lock.", false},
        {"adds the app's new path and keeps the old one",
         [](HelperSession& s) {
             // Keeping the original entry and adding a moved copy only widens the set, so it is
             // accepted and stops applications.
             HelperApp moved = s.apps[0];
             moved.path = "/Other/Foo.app";
             s.apps.push_back(moved);
         },
         nullptr, true},
        {"a changed owner is not taken", [](HelperSession& s) { s.ownerUserID = 4321; }, nullptr,
         false},
        {"renames an app", [](HelperSession& s) { s.apps[0].name = "Renamed"; }, nullptr, false},
        // Texts that differ only in how a character is composed are the same text.
        {"id, profile and targets in another composition",
         [](HelperSession& s) {
             // Each field here uses byte sequences different from those stored in the loop below;
             // acceptance with no snapshot requires the service to match them as the same
             // identifiers.
             s.id =
                 "se\xCC\x81"
                 "ance";
             s.profileName = "Cafe\xCC\x81";
             s.apps[0].bundleIdentifier = "com.cafe\xCC\x81";
             s.apps[0].path = "/Apps/Cafe\xCC\x81.app";
             s.websites[0].id =
                 "we\xCC\x81"
                 "b";
         },
         nullptr, false},
        {"another accent in the bundle identifier",
         [](HelperSession& s) { s.apps[0].bundleIdentifier = "com.caf\xC3\xA8"; },
         "Active session targets cannot be removed during a lock.", false},
    };
    // A fresh fixture per case keeps the snapshot count and the stored file from leaking between
    // cases.
    for (const auto& testCase : cases) {
        ServiceFixture fixture;
        HelperSession stored = runningSession();
        // The stored identifiers carry escaped sequences so that the composition cases have bytes
        // to differ from.
        stored.id =
            "s\xC3\xA9"
            "ance";
        stored.profileName = "Caf\xC3\xA9";
        stored.apps[0].bundleIdentifier = "com.caf\xC3\xA9";
        stored.apps[0].path = "/Apps/Caf\xC3\xA9.app";
        stored.websites[0].id =
            "w\xC3\xA9"
            "b";
        fixture.storeSession(stored);
        HelperSession next = stored;
        testCase.change(next);
        if (testCase.error) {
            EXPECT_EQ(messageOf([&] { fixture.service->update(next); }), testCase.error)
                << testCase.name;
            // A refused update must leave the stored session exactly as it was.
            EXPECT_EQ(fixture.storedSession(), stored) << testCase.name;
        } else {
            EXPECT_EQ(fixture.service->update(next).message, "Session updated.") << testCase.name;
            next.ownerUserID = stored.ownerUserID;  // the helper keeps the owner it recorded
            EXPECT_EQ(fixture.storedSession(), next) << testCase.name;
            // A snapshot is expected only for cases that add apps; every other accepted change
            // stores the session without listing processes.
            EXPECT_EQ(fixture.snapshotsTaken, testCase.stopsApplications ? 1 : 0) << testCase.name;
        }
    }
}

TEST(SessionLockRulesTest, UpdateNeedsARunningSessionAndComparesReorderedAppsAsEqual) {
    ServiceFixture fixture;
    // With no state file at all the update is refused.
    EXPECT_EQ(messageOf([&] { fixture.service->update(runningSession()); }),
              "No active session is available to update.");

    HelperSession ended = runningSession();
    ended.endsAt = wholeSecondsFromNow(seconds(-5));
    fixture.storeSession(ended);
    // A stored session that has ended is refused the same way: update needs one still running.
    EXPECT_EQ(messageOf([&] { fixture.service->update(ended); }),
              "No active session is available to update.");

    // Reordering two apps changes no signature; dropping a browser-blocking app does.
    HelperSession stored = runningSession();
    stored.apps.push_back(makeApp("com.bar", "/Apps/Bar.app"));
    stored.browserBlockingApps = {makeApp("com.safari", "/Apps/Safari.app")};
    fixture.storeSession(stored);
    HelperSession reordered = stored;
    std::swap(reordered.apps[0], reordered.apps[1]);
    // Swapping the two apps is accepted without a snapshot, so the app list is compared regardless
    // of order.
    fixture.service->update(reordered);
    EXPECT_EQ(fixture.snapshotsTaken, 0);
    HelperSession withoutBrowser = reordered;
    withoutBrowser.browserBlockingApps.clear();
    // Clearing the browser-blocking apps is accepted, and it is this change that makes the service
    // list processes.
    EXPECT_EQ(fixture.service->update(withoutBrowser).message, "Session updated.");
    EXPECT_EQ(fixture.snapshotsTaken, 1);
}

// The owner of a running session (the user whose request applied it) alone, besides root and
// the command line, may change or end it; a session without an owner is anyone's, as before.
TEST(SessionLockRulesTest, OnlyTheOwnerOrRootChangesOrEndsARunningOwnedSession) {
    // Two ordinary user ids; 0u passed as the requester stands for root, and calls with no
    // requester are the command line.
    static constexpr std::uint32_t owner = 1000;
    static constexpr std::uint32_t other = 2000;
    const std::string refused =
        "Active session can only be changed or ended by its owner during a lock.";
    struct OwnerCase {
        const char* name;
        std::optional<std::uint32_t> storedOwner;
        bool ended;
        std::function<void(BlockerService&, const HelperSession&)> action;
        const char* error;  // nullptr: carried out
    };
    // Pushing the end ten minutes later satisfies the time rule, so only the owner rule can refuse
    // these updates.
    auto extended = [](HelperSession session) {
        session.endsAt += seconds(600);
        return session;
    };
    const OwnerCase cases[] = {
        {"update by another user", owner, false,
         [&](BlockerService& s, const HelperSession& h) { s.update(extended(h), other); },
         refused.c_str()},
        {"forced restore by another user", owner, false,
         [](BlockerService& s, const HelperSession&) { s.restore(true, other); }, refused.c_str()},
        {"cleanup by another user", owner, false,
         [](BlockerService& s, const HelperSession&) { s.cleanupIfExpired(other); },
         refused.c_str()},
        {"update by the owner", owner, false,
         [&](BlockerService& s, const HelperSession& h) { s.update(extended(h), owner); }, nullptr},
        {"forced restore by the owner", owner, false,
         [](BlockerService& s, const HelperSession&) { s.restore(true, owner); }, nullptr},
        {"forced restore by root's request", owner, false,
         [](BlockerService& s, const HelperSession&) { s.restore(true, 0u); }, nullptr},
        {"update at the command line", owner, false,
         [&](BlockerService& s, const HelperSession& h) { s.update(extended(h)); }, nullptr},
        {"forced restore at the command line", owner, false,
         [](BlockerService& s, const HelperSession&) { s.restore(true); }, nullptr},
        {"cleanup of an ended session by another user", owner, true,
         [](BlockerService& s, const HelperSession&) { s.cleanupIfExpired(other); }, nullptr},
        {"update of a session without owner by any user", std::nullopt, false,
         [&](BlockerService& s, const HelperSession& h) { s.update(extended(h), other); }, nullptr},
        {"forced restore of a session without owner by any user", std::nullopt, false,
         [](BlockerService& s, const HelperSession&) { s.restore(true, other); }, nullptr},
    };
    for (const auto& testCase : cases) {
        ServiceFixture fixture;
        HelperSession stored = runningSession();
        stored.ownerUserID = testCase.storedOwner;
        // Ended cases end one second back, so the lock is already over when the call runs.
        if (testCase.ended) stored.endsAt = wholeSecondsFromNow(seconds(-1));
        fixture.storeSession(stored);
        const std::string message = messageOf([&] { testCase.action(*fixture.service, stored); });
        if (testCase.error) {
            EXPECT_EQ(message, testCase.error) << testCase.name;
            // A refused call must leave the stored session untouched.
            EXPECT_EQ(fixture.storedSession(), stored) << testCase.name;
        } else {
            EXPECT_EQ(message, "(no error)") << testCase.name;
            // Restore and cleanup may remove the state file; when a session remains, its owner
            // must be the one originally recorded.
            if (auto after = fixture.storedSession()) {
                EXPECT_EQ(after->ownerUserID, testCase.storedOwner) << testCase.name;
            }
        }
    }
}

// The stops of a session with an owner are that user's alone, at apply and at every pass.
TEST(SessionLockRulesTest, ApplyRecordsTheRequestingUserAsOwnerWhoseProcessesAloneAreStopped) {
    struct ApplyCase {
        const char* name;
        std::optional<std::uint32_t> requester;
        std::optional<std::uint32_t> recorded;
        std::size_t eventsPerPass;  // the one process running Foo belongs to user 1000
    };
    // A request by 1001 records 1001 as owner, so the Foo process of user 1000 is not stopped and
    // no event is logged; a root request records no owner, so that process is stopped.
    const ApplyCase cases[] = {
        {"the user running it", 1000u, 1000u, 1},
        {"another user", 1001u, 1001u, 0},
        {"root's request", 0u, std::nullopt, 1},
        {"the command line", std::nullopt, std::nullopt, 1},
    };
    for (const auto& testCase : cases) {
        ServiceFixture fixture;
        // The only running process belongs to user 1000, which decides each case's event count.
        fixture.setProcesses({RunningProcess(11, 1, "/Apps/Foo.app/Contents/MacOS/Foo", 1000u)});
        HelperSession session = runningSession();
        session.ownerUserID = 4321;  // a session cannot name its own owner
        fixture.service->apply(session, testCase.requester);
        EXPECT_EQ(fixture.storedSession()->ownerUserID, testCase.recorded) << testCase.name;
        EXPECT_EQ(fixture.loggedEvents().size(), testCase.eventsPerPass) << testCase.name;
        // An enforcement pass must log the same count again, so the recorded owner keeps filtering
        // after apply.
        fixture.service->enforceActiveSession();
        EXPECT_EQ(fixture.loggedEvents().size(), 2 * testCase.eventsPerPass) << testCase.name;
    }
}

TEST(SessionLockRulesTest, CleanupRestoresOnlyAnEndedOrMissingSession) {
    ServiceFixture fixture;
    // With no stored session, cleanup succeeds and reports a restore.
    EXPECT_EQ(fixture.service->cleanupIfExpired().message, "Expired session restored.");

    fixture.storeSession(runningSession());
    // A running session is refused with the lock message and stays stored.
    EXPECT_NE(
        messageOf([&] { fixture.service->cleanupIfExpired(); }).find("Session is locked until "),
        std::string::npos);
    EXPECT_TRUE(fixture.storedSession());

    HelperSession ended = runningSession();
    ended.endsAt = wholeSecondsFromNow(seconds(-1));
    fixture.storeSession(ended);
    const HelperStatus status = fixture.service->cleanupIfExpired();
    EXPECT_EQ(status.message, "Expired session restored.");
    // After an ended session is restored, the phase is idle and the state file is gone.
    EXPECT_EQ(status.phase, "idle");
    EXPECT_FALSE(fixture.storedSession());
}

TEST(SessionLockRulesTest, AnUndecodableStateFileRefusesEveryOperationAndStays) {
    ServiceFixture fixture;
    std::filesystem::create_directories(fixture.paths.stateDirectory());
    // This path is the one statePath points to, so the service meets a state file that does not
    // decode.
    fixture.folder.write("state/active-session.json", "{not json");
    for (const auto& action :
         std::vector<std::function<void()>>{[&] { fixture.service->apply(runningSession()); },
                                            [&] { fixture.service->update(runningSession()); },
                                            [&] { fixture.service->cleanupIfExpired(); }}) {
        // Each operation throws and leaves the undecodable file as it was, neither rewritten nor
        // removed.
        EXPECT_THROW(action(), std::exception);
        EXPECT_EQ(testing::readFile(fixture.paths.statePath()), "{not json");
    }
}

TEST(SessionLockRulesTest, FailuresBeforeTheWriteKeepTheOldSessionAndAfterItKeepTheNew) {
    ServiceFixture fixture;
    // Creating the state directory fails before anything is written, so apply throws and no
    // session is stored.
    fixture.fileSystem->failOn(FaultInjectingHelperFileSystem::Operation::createDirectories,
                               fixture.paths.stateDirectory());
    EXPECT_THROW(fixture.service->apply(runningSession()), std::system_error);
    EXPECT_FALSE(fixture.storedSession());

    ServiceFixture failingListing;
    // The listing throws on every call, so apply fails only once it looks at processes.
    failingListing.blocker = std::make_shared<ApplicationBlocker>(
        failingListing.paths,
        []() -> std::vector<RunningProcess> { throw std::runtime_error("ps failed"); });
    failingListing.service = std::make_unique<BlockerService>(
        failingListing.paths, failingListing.fileSystem, failingListing.blocker,
        failingListing.notifier, 30, nullptr, failingListing.tools);
    EXPECT_EQ(messageOf([&] { failingListing.service->apply(runningSession()); }), "ps failed");
    // The session was written before the listing failed, so it stays stored even though apply
    // threw.
    EXPECT_EQ(failingListing.storedSession()->id, "s1");
}

}  // namespace
}  // namespace quillaro::helper
