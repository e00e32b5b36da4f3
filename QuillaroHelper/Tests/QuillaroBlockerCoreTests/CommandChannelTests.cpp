#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "QuillaroBlockerCore/DaemonLoop.hpp"
#include "QuillaroBlockerCore/HelperCommandError.hpp"
#include "QuillaroBlockerCore/SharedFolderFileReader.hpp"
#include "ServiceTestSupport.hpp"
#include "quillaro/support/Iso8601.hpp"

namespace quillaro::helper {
namespace {

using namespace servicetesting;
using std::chrono::seconds;

const char* const notAcceptable = "Request file is not acceptable.";

class CommandChannelTest : public ::testing::Test {
  protected:
    std::filesystem::path request(const std::string& id, const std::string& content) {
        std::filesystem::create_directories(fixture.paths.commandDirectory());
        return fixture.folder.write(
            std::filesystem::relative(fixture.paths.commandRequestPath(id), fixture.folder.path()),
            content);
    }
    std::filesystem::path request(const std::string& fileID, const HelperCommandRequest& value) {
        return request(fileID, HelperJSONEncoder().encode(value));
    }
    HelperCommandResponse response(const std::string& id) {
        return HelperJSONDecoder().decode<HelperCommandResponse>(
            testing::readFile(fixture.paths.commandResponsePath(id)));
    }
    bool requestExists(const std::string& id) {
        return std::filesystem::symlink_status(fixture.paths.commandRequestPath(id)).type() !=
               std::filesystem::file_type::not_found;
    }
    static HelperCommandRequest applyRequest(std::string id, const HelperSession& session) {
        return HelperCommandRequest{std::move(id), HelperCommandKind::apply, session, std::nullopt};
    }

    ServiceFixture fixture;
    HelperSession session = makeSession("s1", seconds(3600), {makeApp("com.foo", "/Apps/Foo.app")});
};

TEST_F(CommandChannelTest, AnEmptyFolderIsOnlyPrepared) {
    fixture.service->processPendingCommands();
    EXPECT_EQ(testing::readFile(fixture.paths.commandProtocolPath()), "3\n");
    EXPECT_EQ(std::filesystem::status(fixture.paths.commandDirectory()).permissions(),
              std::filesystem::perms::all);
    EXPECT_EQ(fixture.snapshotsTaken, 0);
}

TEST_F(CommandChannelTest, RunsRequestsInNameOrderUnderTheLockRules) {
    HelperSession second = session;
    second.id = "s2";
    request("b", applyRequest("b", second));
    request("a", applyRequest("a", session));
    request("c", HelperCommandRequest{"c", HelperCommandKind::restore, std::nullopt, std::nullopt});
    request("d", HelperCommandRequest{"d", HelperCommandKind::cleanup, std::nullopt, std::nullopt});
    request("e", HelperCommandRequest{"e", HelperCommandKind::restore, std::nullopt, true});
    request("f", HelperCommandRequest{"f", HelperCommandKind::cleanup, std::nullopt, std::nullopt});
    fixture.service->processPendingCommands();

    EXPECT_TRUE(response("a").ok);
    EXPECT_EQ(response("a").status->message, "Session applied.");
    EXPECT_EQ(response("a").status->activeSession->id, "s1");
    const std::string locked = "Session is locked until " +
                               support::formatISO8601(session.endsAt).insert(19, ".000") + ".";
    for (const char* id : {"b", "c", "d"}) {
        EXPECT_FALSE(response(id).ok) << id;
        EXPECT_EQ(response(id).error, locked) << id;
        EXPECT_FALSE(response(id).status) << id;
    }
    EXPECT_EQ(response("e").status->message, "Blocker restored.");
    EXPECT_EQ(response("e").status->phase, "idle");
    EXPECT_EQ(response("f").status->message, "Expired session restored.");
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) EXPECT_FALSE(requestExists(id)) << id;
    EXPECT_FALSE(fixture.storedSession());
}

// Names are ordered as text, not as bytes: a decomposed "e\u0301" (bytes 65 CC 81) sorts as the
// precomposed U+00E9, after "f".
TEST_F(CommandChannelTest, OrdersNamesByTheirCanonicalForm) {
    const std::string accented = "e\xCC\x81";
    HelperSession second = session;
    second.id = "s2";
    request(accented, applyRequest(accented, second));
    request("f", applyRequest("f", session));
    fixture.service->processPendingCommands();

    EXPECT_TRUE(response("f").ok);
    EXPECT_FALSE(response(accented).ok);
    EXPECT_EQ(fixture.storedSession()->id, "s1");
}

TEST_F(CommandChannelTest, AnswersMalformedRequestsWithoutQuotingThem) {
    request("bad-json", "{\"id\": SECRET-BYTES");
    request("bad-kind", R"({"id":"bad-kind","command":"Apply","secret":"SECRET-BYTES"})");
    request("no-session", R"({"id":"no-session","command":"update"})");
    request("bad-session", R"({"id":"x","command":"restore","session":{"id":"SECRET-BYTES"}})");
    request("other-id", HelperCommandRequest{"json-id", HelperCommandKind::cleanup, std::nullopt,
                                             std::nullopt});
    fixture.service->processPendingCommands();

    for (const char* id : {"bad-json", "bad-kind", "bad-session"}) {
        const std::string text = testing::readFile(fixture.paths.commandResponsePath(id));
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
        EXPECT_EQ(response(id).id, id);
        EXPECT_FALSE(response(id).ok);
        EXPECT_EQ(response(id).error, "Request file is not a valid helper command request.");
    }
    EXPECT_EQ(response("no-session").error, "Missing helper argument: session");
    EXPECT_TRUE(response("other-id").ok);
    EXPECT_EQ(response("other-id").id, "json-id");
    for (const char* id : {"bad-json", "bad-kind", "no-session", "bad-session", "other-id"}) {
        EXPECT_FALSE(requestExists(id)) << id;
    }
}

TEST_F(CommandChannelTest, OnlyRequestNamesCountAndHiddenOnesToo) {
    const auto temporary = request("t", applyRequest("t", session));
    std::filesystem::rename(temporary, temporary.string() + ".tmp");
    fixture.folder.write("shared/Commands/x.REQUEST.json", "{}");
    request(".hidden", applyRequest(".hidden", session));
    fixture.service->processPendingCommands();

    EXPECT_TRUE(std::filesystem::exists(temporary.string() + ".tmp"));
    EXPECT_TRUE(std::filesystem::exists(fixture.folder / "shared/Commands/x.REQUEST.json"));
    EXPECT_TRUE(response(".hidden").ok);
    EXPECT_FALSE(requestExists(".hidden"));
}

// Request files come from a folder every local user can write: only a plain file of its own,
// of sensible size, from root or the console user is run.
TEST_F(CommandChannelTest, RefusesAndDeletesRequestsThatAreNotAcceptable) {
    const std::string valid = HelperJSONEncoder().encode(applyRequest("x", session));
    const auto elsewhere = fixture.folder.write("elsewhere.json", valid);
    std::vector<std::string> ids = {"link", "hard-link", "fifo", "huge", "folder"};
    std::filesystem::create_directories(fixture.paths.commandDirectory());
    std::filesystem::create_symlink(elsewhere, fixture.paths.commandRequestPath("link"));
    std::filesystem::create_hard_link(elsewhere, fixture.paths.commandRequestPath("hard-link"));
    ASSERT_EQ(::mkfifo(fixture.paths.commandRequestPath("fifo").c_str(), 0666), 0);
    request("huge", valid + std::string(SharedFolderFileReader::maximumFileBytes, ' '));
    std::filesystem::create_directory(fixture.paths.commandRequestPath("folder"));
    if (::geteuid() == 0) {
        request("foreign", valid);
        ASSERT_EQ(::chown(fixture.paths.commandRequestPath("foreign").c_str(), 65534, 65534), 0);
        ids.push_back("foreign");
    }
    fixture.service->processPendingCommands();

    for (const auto& id : ids) {
        EXPECT_FALSE(response(id).ok) << id;
        EXPECT_EQ(response(id).error, notAcceptable) << id;
        EXPECT_FALSE(requestExists(id)) << id;
    }
    EXPECT_FALSE(fixture.storedSession());
    EXPECT_EQ(testing::readFile(elsewhere), valid);
}

TEST_F(CommandChannelTest, AResponseThatCannotBeWrittenKeepsItsRequestButNotTheOthers) {
    request("a", applyRequest("a", session));
    request("b", HelperCommandRequest{"b", HelperCommandKind::cleanup, std::nullopt, std::nullopt});
    fixture.fileSystem->failOn(FaultInjectingHelperFileSystem::Operation::writeFileAtomically,
                               fixture.paths.commandResponsePath("a"));
    EXPECT_THROW(fixture.service->processPendingCommands(), std::system_error);
    EXPECT_TRUE(requestExists("a"));
    EXPECT_FALSE(requestExists("b"));
    EXPECT_FALSE(response("b").ok);  // the session from "a" is stored: cleanup is refused
    EXPECT_TRUE(fixture.storedSession());
}

TEST_F(CommandChannelTest, ANameThatIsNotUtf8IsStillAnsweredAndDeleted) {
    request("\xFF", HelperCommandRequest{"x", HelperCommandKind::cleanup, std::nullopt, true});
    fixture.service->processPendingCommands();
    EXPECT_TRUE(std::filesystem::exists(fixture.paths.commandResponsePath("\xFF")));
    EXPECT_FALSE(requestExists("\xFF"));
}

TEST(SharedFolderFileReaderTest, AcceptsTheConsoleUsersRequestsOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    testing::TemporaryDirectory folder("quillaro-reader");
    const auto file = folder.write("r.request.json", "{}");
    ASSERT_EQ(::chown(file.c_str(), 501, 20), 0);
    auto reader = [](std::optional<ConsoleUser> user) {
        return SharedFolderFileReader(std::make_shared<FixedConsoleUserLookup>(user), 0);
    };
    EXPECT_EQ(reader(ConsoleUser{501, "ada"}).readCommandRequest(file), "{}");
    EXPECT_EQ(reader(ConsoleUser{502, "bob"}).readCommandRequest(file), std::nullopt);
    EXPECT_EQ(reader(std::nullopt).readCommandRequest(file), std::nullopt);
    // The event log is the helper's own file: the console user's copy is not read.
    EXPECT_EQ(reader(ConsoleUser{501, "ada"}).readEventLog(file), std::nullopt);
}

// The enforcement pass: a running session stops its applications and browser-blocking apps on
// every pass; the first pass after its end restores once; later passes find no session.
TEST(EnforcementPassTest, StopsWhileRunningAndRestoresOnceAtTheEnd) {
    ServiceFixture fixture;
    HelperSession session =
        makeSession("s1", seconds(3600), {makeApp("com.foo", "/Apps/Foo.app", "Foo")});
    session.browserBlockingApps = {makeApp("com.safari", "/Apps/Safari.app", "Safari")};
    fixture.storeSession(session);
    fixture.setProcesses({RunningProcess(7, "/Apps/Foo.app/Contents/MacOS/Foo"),
                          RunningProcess(8, "/Apps/Safari.app/Contents/MacOS/Safari")});
    for (int pass = 1; pass <= 2; ++pass) {
        const HelperStatus status = fixture.service->enforceActiveSession();
        EXPECT_EQ(status.message, "Active session enforced.");
        EXPECT_EQ(status.phase, "active");
        EXPECT_EQ(fixture.loggedEvents().size(), 2u * static_cast<std::size_t>(pass));
    }

    session.endsAt = wholeSecondsFromNow(seconds(0));  // ends at this very second
    fixture.storeSession(session);
    const int snapshots = fixture.snapshotsTaken;
    const HelperStatus restored = fixture.service->enforceActiveSession();
    EXPECT_EQ(restored.message, "Expired session restored.");
    EXPECT_EQ(restored.phase, "idle");
    EXPECT_FALSE(fixture.storedSession());
    EXPECT_FALSE(std::filesystem::exists(fixture.paths.blockedApplicationEventsPath()));
    EXPECT_EQ(fixture.service->enforceActiveSession().message, "No active session.");
    EXPECT_EQ(fixture.snapshotsTaken, snapshots);
}

// The daemon loop over scripted passes: both passes run in every cycle, and a failing cycle
// backs off.
TEST(DaemonLoopTest, RunsEnforcementAfterAFailedCommandPassAndBacksOff) {
    std::vector<std::string> log;
    int cycle = 0;
    DaemonLoop loop(
        [&] {
            log.push_back("commands");
            if (cycle == 1) throw HelperCommandError::commandFailed("folder gone");
        },
        [&] {
            log.push_back("enforce");
            if (cycle == 2) throw std::runtime_error("listing failed");
        },
        0.2,
        [&](std::chrono::duration<double> pause) {
            log.push_back("sleep " + std::to_string(pause.count()));
        },
        [&](std::string_view text) { log.push_back("error " + std::string(text)); });

    for (cycle = 0; cycle < 3; ++cycle) loop.runCycle();
    EXPECT_EQ(log, (std::vector<std::string>{
                       "commands", "enforce", "sleep 0.200000",                       //
                       "commands", "error folder gone", "enforce", "sleep 5.000000",  //
                       "commands", "enforce", "error listing failed", "sleep 5.000000"}));
}

TEST(DaemonLoopTest, BackOffIsAtLeastFiveSeconds) {
    EXPECT_EQ(DaemonLoop::backOffFor(0.2), 5.0);
    EXPECT_EQ(DaemonLoop::backOffFor(10), 10.0);
    EXPECT_EQ(DaemonLoop::backOffFor(std::nan("")), 5.0);
    EXPECT_EQ(DaemonLoop::pauseFor(0.2), 0.2);
    EXPECT_EQ(DaemonLoop::pauseFor(-1), 0.0);
}

}  // namespace
}  // namespace quillaro::helper
