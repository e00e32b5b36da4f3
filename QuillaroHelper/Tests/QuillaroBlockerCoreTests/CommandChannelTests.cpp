/*
 * Tests the helper's command channel, in which request files dropped into a shared command folder
 * are read by processPendingCommands, answered with response files and then deleted. They also
 * cover the JSON depth limit, the shared-folder reader's owner check, the enforcement pass and the
 * daemon loop's back-off. Each CommandChannelTest gets a fresh ServiceFixture: a test writes
 * request files through the fixture folder, runs one or more passes, and then inspects the decoded
 * answers, the remaining request files, the stored session and the log lines.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "ProcessTestSupport.hpp"
#include "QuillaroBlockerCore/ConsoleUserLookup.hpp"
#include "QuillaroBlockerCore/DaemonLoop.hpp"
#include "QuillaroBlockerCore/HelperCommandError.hpp"
#include "QuillaroBlockerCore/SharedFolderFileReader.hpp"
#include "ServiceTestSupport.hpp"
#include "quillaro/support/Iso8601.hpp"

namespace quillaro::helper {
namespace {

using namespace servicetesting;
using std::chrono::seconds;

// Expected error for requests that fail the file checks (links, fifos, folders, oversized files,
// or a file swapped to a user who may not send requests). Both the fixture tests and the owner
// test compare against it.
const char* const notAcceptable = "Request file is not acceptable.";

class CommandChannelTest : public ::testing::Test {
  protected:
    // Creates the command folder first, because the folder helper writes relative to its own root
    // and the request path must therefore be made relative to it. Returns the path that was
    // written.
    std::filesystem::path request(const std::string& id, const std::string& content) {
        std::filesystem::create_directories(fixture.paths.commandDirectory());
        return fixture.folder.write(
            std::filesystem::relative(fixture.paths.commandRequestPath(id), fixture.folder.path()),
            content);
    }
    // The file name and the id inside the encoded request may differ; the other-id case relies on
    // this to send a request whose JSON id differs from its file name.
    std::filesystem::path request(const std::string& fileID, const HelperCommandRequest& value) {
        return request(fileID, HelperJSONEncoder().encode(value));
    }
    HelperCommandResponse response(const std::string& id) {
        return HelperJSONDecoder().decode<HelperCommandResponse>(
            testing::readFile(fixture.paths.commandResponsePath(id)));
    }
    // Uses symlink_status so a dangling link, fifo or folder left at the request name still counts
    // as present; following links would hide a link whose target is gone.
    bool requestExists(const std::string& id) {
        return std::filesystem::symlink_status(fixture.paths.commandRequestPath(id)).type() !=
               std::filesystem::file_type::not_found;
    }
    static HelperCommandRequest applyRequest(std::string id, const HelperSession& session) {
        return makeRequest(std::move(id), HelperCommandKind::apply, session);
    }

    ServiceFixture fixture;
    HelperSession session = makeSession("s1", seconds(3600), {makeApp("com.foo", "/Apps/Foo.app")});
};

// With no requests, a pass only prepares the shared folders and the readiness file.
TEST_F(CommandChannelTest, AnEmptyFolderIsOnlyPrepared) {
    fixture.service->processPendingCommands();
    EXPECT_EQ(testing::readFile(fixture.paths.commandProtocolPath()), "3\n");
    for (const auto& folder :
         {fixture.paths.commandDirectory(), fixture.paths.commandDirectory().parent_path()}) {
        // perms::all plus sticky_bit is mode 01777: any local user may create entries, but only
        // remove their own.
        EXPECT_EQ(std::filesystem::status(folder).permissions(),
                  std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    }
    // No request was run, so no snapshot was taken.
    EXPECT_EQ(fixture.snapshotsTaken, 0);
}

// Requests run in file-name order, not in writing order. "a" applies s1 first, so "b" (apply of
// s2), "c" (unforced restore) and "d" (cleanup) hit the lock. The forced restore "e" ends it, and
// "f" then runs as a cleanup.
TEST_F(CommandChannelTest, RunsRequestsInNameOrderUnderTheLockRules) {
    HelperSession second = session;
    second.id = "s2";
    request("b", applyRequest("b", second));
    request("a", applyRequest("a", session));
    request("c", makeRequest("c", HelperCommandKind::restore, std::nullopt, std::nullopt));
    request("d", makeRequest("d", HelperCommandKind::cleanup, std::nullopt, std::nullopt));
    request("e", makeRequest("e", HelperCommandKind::restore, std::nullopt, true));
    request("f", makeRequest("f", HelperCommandKind::cleanup, std::nullopt, std::nullopt));
    fixture.service->processPendingCommands();

    EXPECT_TRUE(response("a").ok);
    EXPECT_EQ(response("a").status->message, "Session applied.");
    EXPECT_EQ(response("a").status->activeSession->id, "s1");
    // Index 19 is just past the seconds field of "YYYY-MM-DDTHH:MM:SS", so the expected text
    // carries milliseconds that formatISO8601 leaves out.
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
    // Every request file is gone, whether it was carried out or refused.
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) EXPECT_FALSE(requestExists(id)) << id;
    // The forced restore in "e" removed the stored session.
    EXPECT_FALSE(fixture.storedSession());
}

// Names the application never makes (not ASCII, too long for an answer's name beside them)
// are removed unanswered, and the pass goes on.
TEST_F(CommandChannelTest, RemovesRequestNamesThatCannotBeOursUnanswered) {
    const std::string accented = "e\xCC\x81";
    const std::string control = "x\ny";
    // 128 characters is the longest name still accepted; 129 is refused.
    const std::string longest(128, 'a');
    const std::string tooLong(129, 'a');
    const std::string overflowing(255 - 13, 'b');  // the answer's temporary name would overflow
    const std::vector<std::string> junk = {accented, control, tooLong, overflowing, "\xFF"};
    // Every junk name carries an apply request, so if any were run, a session would be stored and
    // the check below would fail.
    for (const auto& id : junk) request(id, applyRequest(id, session));
    request(longest, makeRequest(longest, HelperCommandKind::cleanup));
    EXPECT_NO_THROW(fixture.service->processPendingCommands());

    for (const auto& id : junk) {
        EXPECT_FALSE(requestExists(id)) << id;
        std::error_code error;
        // The error_code overload of exists reports false instead of throwing for names the file
        // system rejects, such as the overflowing one.
        EXPECT_FALSE(std::filesystem::exists(fixture.paths.commandResponsePath(id), error)) << id;
    }
    EXPECT_FALSE(fixture.storedSession());
    EXPECT_TRUE(response(longest).ok);
    ASSERT_FALSE(fixture.logLines.empty());
    // The removal is logged once as a count of the five junk names, not one line per file.
    EXPECT_NE(fixture.logLines.front().find("Removed 5 request file(s) unanswered"),
              std::string::npos);
}

// Each malformed request is answered under its file name with a fixed error; none of its bytes are
// echoed back.
TEST_F(CommandChannelTest, AnswersMalformedRequestsWithoutQuotingThem) {
    request("bad-json", "{\"id\": SECRET-BYTES");
    request("bad-kind", R"({"id":"bad-kind","command":"Apply","secret":"SECRET-BYTES"})");
    // Carries a current sentAt, so the only fault left is the missing session argument.
    request("no-session", R"({"id":"no-session","command":"update","sentAt":")" +
                              support::formatISO8601(std::chrono::system_clock::now()) + "\"}");
    // The JSON id "x" differs from the file name, yet the check below expects the answer's id to
    // be "bad-session": the answer takes its id from the file name.
    request("bad-session", R"({"id":"x","command":"restore","session":{"id":"SECRET-BYTES"}})");
    // A well-formed cleanup whose JSON id differs from its file name.
    request("other-id", makeRequest("json-id", HelperCommandKind::cleanup));
    fixture.service->processPendingCommands();

    for (const char* id : {"bad-json", "bad-kind", "bad-session"}) {
        const std::string text = testing::readFile(fixture.paths.commandResponsePath(id));
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
        EXPECT_EQ(response(id).id, id);
        EXPECT_FALSE(response(id).ok);
        EXPECT_EQ(response(id).error, "Request file is not a valid helper command request.");
    }
    EXPECT_EQ(response("no-session").error, "Missing helper argument: session");
    // Carried out only under its own name.
    EXPECT_FALSE(response("other-id").ok);
    EXPECT_EQ(response("other-id").id, "other-id");
    EXPECT_EQ(response("other-id").error,
              "Request file is not named after the id it carries, so it is not carried out.");
    for (const char* id : {"bad-json", "bad-kind", "no-session", "bad-session", "other-id"}) {
        EXPECT_FALSE(requestExists(id)) << id;
    }
}

// Only lower-case names ending ".request.json" count, and names starting with a dot are handled
// like any other.
TEST_F(CommandChannelTest, OnlyRequestNamesCountAndHiddenOnesToo) {
    const auto temporary = request("t", applyRequest("t", session));
    // Stages the file under a ".tmp" suffix, as the application does before renaming it in; the
    // pass must leave it alone.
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
    // Valid content for id "x", reused by every refused entry so that only the file checks can
    // reject them.
    const std::string valid = HelperJSONEncoder().encode(applyRequest("x", session));
    const auto elsewhere = fixture.folder.write("elsewhere.json", valid);
    std::vector<std::string> ids = {"link", "hard-link", "fifo", "huge", "folder"};
    std::filesystem::create_directories(fixture.paths.commandDirectory());
    // A symlink and a hard link to a file outside the folder; the hard link gives the file a link
    // count of two.
    std::filesystem::create_symlink(elsewhere, fixture.paths.commandRequestPath("link"));
    std::filesystem::create_hard_link(elsewhere, fixture.paths.commandRequestPath("hard-link"));
    // A fifo at a request name; opening it for reading could block the pass.
    ASSERT_EQ(::mkfifo(fixture.paths.commandRequestPath("fifo").c_str(), 0666), 0);
    // Exceeds the reader's limit by the length of the valid text.
    request("huge", valid + std::string(SharedFolderFileReader::maximumFileBytes, ' '));
    std::filesystem::create_directory(fixture.paths.commandRequestPath("folder"));
    // Only root can give a file to another user, so the foreign case is added only when running as
    // root.
    if (::geteuid() == 0) {
        request("foreign", valid);
        ASSERT_EQ(::chown(fixture.paths.commandRequestPath("foreign").c_str(), 65534, 65534), 0);
    }
    fixture.service->processPendingCommands();

    // Every unacceptable entry, the folder included, is answered with the same error and removed.
    for (const auto& id : ids) {
        EXPECT_FALSE(response(id).ok) << id;
        EXPECT_EQ(response(id).error, notAcceptable) << id;
        EXPECT_FALSE(requestExists(id)) << id;
    }
    // Another user's request is removed unanswered.
    EXPECT_FALSE(requestExists("foreign"));
    EXPECT_FALSE(std::filesystem::exists(fixture.paths.commandResponsePath("foreign")));
    EXPECT_FALSE(fixture.storedSession());
    // Removing the link and the hard link left the outside file's content unchanged.
    EXPECT_EQ(testing::readFile(elsewhere), valid);
}

// A request whose answer cannot be written is logged and deleted; the pass goes on and does not
// fail, so the daemon never backs off because of one request.
TEST_F(CommandChannelTest, ARequestThatCannotBeAnsweredIsLoggedAndDeleted) {
    // "a" applies a session; "b" is a cleanup that depends on whether that apply happened.
    request("a", applyRequest("a", session));
    request("b", makeRequest("b", HelperCommandKind::cleanup));
    // Makes only the atomic write of a's answer fail.
    fixture.fileSystem->failOn(FaultInjectingHelperFileSystem::Operation::writeFileAtomically,
                               fixture.paths.commandResponsePath("a"));
    EXPECT_NO_THROW(fixture.service->processPendingCommands());
    EXPECT_FALSE(requestExists("a"));
    EXPECT_FALSE(requestExists("b"));
    // The apply took effect even though its answer failed, so the later cleanup is refused.
    EXPECT_FALSE(response("b").ok);  // the session from "a" is stored: cleanup is refused
    EXPECT_TRUE(fixture.storedSession());
    // The failed answer is the only thing logged.
    ASSERT_EQ(fixture.logLines.size(), 1u);
    EXPECT_NE(fixture.logLines[0].find("Could not answer the request \"a.request.json\""),
              std::string::npos)
        << fixture.logLines[0];
}

// A request is carried out only when it was sent within 15 seconds of the helper's clock, and
// each id only once: a copy put back later, or at once, does nothing.
TEST_F(CommandChannelTest, RefusesRequestsWithoutAFreshSendingTimeAndReplays) {
    // Whole seconds, so the encoded sentAt values keep exactly the offsets below.
    const auto now = wholeSecondsFromNow(seconds(0));
    auto sentAt = [&](std::string id, std::optional<Instant> when) {
        HelperCommandRequest value = makeRequest(std::move(id), HelperCommandKind::cleanup);
        value.sentAt = when;
        return value;
    };
    request("none", sentAt("none", std::nullopt));
    // Twenty seconds, either side of now, lies outside the 15-second window; the five-second-old
    // request falls inside it.
    request("old", sentAt("old", now - seconds(20)));
    request("future", sentAt("future", now + seconds(20)));
    request("fresh", sentAt("fresh", now - seconds(5)));
    // The exact bytes of the fresh request, kept to be written back after it has run.
    const std::string fresh = HelperJSONEncoder().encode(sentAt("fresh", now - seconds(5)));
    fixture.service->processPendingCommands();

    EXPECT_EQ(response("none").error,
              "Request carries no sending time (sentAt), so it is not carried out.");
    for (const char* id : {"old", "future"}) {
        EXPECT_EQ(response(id).error,
                  "Request was not sent within 15 seconds of the helper's clock, so it is not "
                  "carried out.")
            << id;
    }
    EXPECT_TRUE(response("fresh").ok);
    for (const char* id : {"none", "old", "future", "fresh"}) EXPECT_FALSE(requestExists(id)) << id;

    // The captured request, put back: refused, and nothing is run.
    request("fresh", fresh);
    fixture.service->processPendingCommands();
    EXPECT_EQ(response("fresh").error,
              "Request was already carried out; a repeated request is not carried out again.");
}

// One pass answers a bounded number of requests; the rest wait for the next pass. Requests of
// other users are removed unanswered, and answers belong to the request's sender.
TEST_F(CommandChannelTest, APassIsBoundedAndOtherUsersRequestsGoUnanswered) {
    // Ids a100 through a139; the fixed three-digit suffix makes name order match numeric order.
    for (int index = 0; index < 40; ++index) {
        const std::string id = "a" + std::to_string(100 + index);
        request(id, makeRequest(id, HelperCommandKind::cleanup));
    }
    if (::geteuid() == 0) {
        // A hundred foreign requests sort after every a-name. Because waiting is still 8 below,
        // all of them were removed in the same pass, outside the bound of 32.
        for (int index = 0; index < 100; ++index) {
            const std::string id = "foreign" + std::to_string(index);
            request(id, makeRequest(id, HelperCommandKind::cleanup));
            ASSERT_EQ(::chown(fixture.paths.commandRequestPath(id).c_str(), 65534, 65534), 0);
        }
    }
    fixture.service->processPendingCommands();
    std::size_t waiting = 0;
    std::size_t answers = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(fixture.paths.commandDirectory())) {
        if (entry.path().string().ends_with(".request.json")) ++waiting;
        if (entry.path().string().ends_with(".response.json")) ++answers;
    }
    // 40 requests minus the 32 answered in one pass leaves 8 waiting.
    EXPECT_EQ(waiting, 40u - 32u);
    EXPECT_EQ(answers, 32u);
    EXPECT_TRUE(response("a100").ok);
    struct stat info {};
    ASSERT_EQ(::stat(fixture.paths.commandResponsePath("a100").c_str(), &info), 0);
    // The sender is the test process itself, so the answer belongs to its effective user, with
    // mode 0644.
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    // The second pass answers the remaining eight, including a139, which sorts last.
    fixture.service->processPendingCommands();
    EXPECT_FALSE(requestExists("a139"));
}

// A request runs with the authority of the file that is read, not of the one the listing saw:
// when the file listed goes and another user who may send requests puts one under the same
// name before it is read, that user's own authority applies (the owner rule, the owner that
// apply records, the answer's owner), and a user who may not send requests is refused.
TEST(CommandRequestOwnerTest, RunsAsTheOwnerOfTheFileThatWasRead) {
    // Chown to other users needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    constexpr uid_t consoleUser = processtesting::ordinaryTestUserID;
    constexpr uid_t sessionOwner = 4242;
    constexpr uid_t stranger = 4343;
    // The console user must exist in the user database for the lookup to accept it.
    if (!SystemConsoleUserLookup::userNameFromDatabase(consoleUser)) {
        GTEST_SKIP() << "needs an account with the user id " << consoleUser;
    }
    // The console user as the login manager records it, with a console device nobody took.
    testing::TemporaryDirectory seatFolder("quillaro-seat");
    // The console device is an empty file owned by root, so the lookup falls back to the seat
    // file's ACTIVE_UID.
    const auto console = seatFolder.write("console", "");
    const auto seat = seatFolder.write("seat0", "ACTIVE_UID=" + std::to_string(consoleUser) + "\n");
    processtesting::ScopedEnvironmentVariable consoleDevice("QUILLARO_CONSOLE_DEVICE",
                                                            console.string());
    processtesting::ScopedEnvironmentVariable seatState("QUILLARO_SEAT_STATE", seat.string());

    // Expected when a user other than the recorded owner changes or ends a session during a lock.
    const std::string ownerRule =
        "Active session can only be changed or ended by its owner during a lock.";
    // One scenario: the stored session's owner, the command sent, the user the file is swapped to,
    // the expected error, and the owner stored afterwards.
    struct Case {
        const char* name;
        std::optional<std::uint32_t> storedOwner;  // none: no session stored
        HelperCommandKind command;
        std::optional<bool> force;
        uid_t replacedBy;
        const char* error;  // nullptr: carried out
        std::optional<std::uint32_t> ownerAfterwards;
    };
    // The console user may send requests but is not the session owner (4242), so the forced
    // restore and the update are refused. Apply with nothing stored records the console user as
    // owner, and the stranger is refused at the file check.
    const Case cases[] = {
        {"forced restore of another user's session", sessionOwner, HelperCommandKind::restore, true,
         consoleUser, ownerRule.c_str(), sessionOwner},
        {"update of another user's session", sessionOwner, HelperCommandKind::update, std::nullopt,
         consoleUser, ownerRule.c_str(), sessionOwner},
        {"apply records the sender of the file read", std::nullopt, HelperCommandKind::apply,
         std::nullopt, consoleUser, nullptr, consoleUser},
        {"replaced by a user who may not send requests", std::nullopt, HelperCommandKind::apply,
         std::nullopt, stranger, notAcceptable, std::nullopt},
    };
    for (const Case& testCase : cases) {
        // Each case starts from its own fixture, so no case sees another's session or files.
        ServiceFixture fixture;
        HelperSession session =
            makeSession("s1", seconds(3600), {makeApp("com.foo", "/Apps/Foo.app")});
        if (testCase.storedOwner) {
            HelperSession stored = session;
            stored.ownerUserID = testCase.storedOwner;
            fixture.storeSession(stored);
            // Stored with the old end; the request asks for ten more minutes.
            session.endsAt += seconds(600);  // what update asks for
        }
        const auto path = fixture.paths.commandRequestPath("r1");
        const auto relative = std::filesystem::relative(path, fixture.folder.path());
        const std::string content = HelperJSONEncoder().encode(
            makeRequest("r1", testCase.command, session, testCase.force));
        // Root's request is what the listing finds; by the time it is read, another user's
        // request of the same name stands there.
        fixture.folder.write(relative, content);
        bool replaced = false;
        // On the first read of this request, replaces the file with the same content owned by
        // replacedBy; the flag keeps the swap from happening again on the helper's later reads.
        fixture.fileSystem->onEntryRead([&](const std::filesystem::path& read) {
            if (read != path || replaced) return;
            replaced = true;
            std::filesystem::remove(path);
            fixture.folder.write(relative, content);
            ASSERT_EQ(::chown(path.c_str(), testCase.replacedBy, testCase.replacedBy), 0);
        });
        fixture.service->processPendingCommands();
        // Without the swap, the case would test root's request instead.
        ASSERT_TRUE(replaced) << testCase.name;

        const auto response = HelperJSONDecoder().decode<HelperCommandResponse>(
            testing::readFile(fixture.paths.commandResponsePath("r1")));
        if (testCase.error) {
            EXPECT_FALSE(response.ok) << testCase.name;
            EXPECT_EQ(response.error, std::string(testCase.error)) << testCase.name;
        } else {
            EXPECT_TRUE(response.ok) << testCase.name << ": " << response.error.value_or("");
        }
        const std::optional<HelperSession> stored = fixture.storedSession();
        // A session remains if one was stored before, since refusals leave it untouched, or if the
        // request succeeded, since apply stores one.
        EXPECT_EQ(stored.has_value(), testCase.storedOwner || !testCase.error) << testCase.name;
        if (stored) {
            EXPECT_EQ(stored->ownerUserID, testCase.ownerAfterwards) << testCase.name;
        }
        // The answer belongs to the user whose file was read.
        if (testCase.replacedBy == consoleUser) {
            struct stat info {};
            ASSERT_EQ(::lstat(fixture.paths.commandResponsePath("r1").c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, consoleUser) << testCase.name << ": the answer's owner";
        }
        EXPECT_FALSE(std::filesystem::exists(path)) << testCase.name;
    }
}

// What another user plants at the helper's own names is removed, never followed, and the
// pass goes on: a folder (with a link inside) at the readiness file, the event log or an
// answer's name, a link or a file at the command folder.
TEST_F(CommandChannelTest, HealsEntriesPlantedAtItsOwnNames) {
    const auto outside = fixture.folder.write("outside/keep.txt", "keep");
    const auto shared = fixture.paths.commandDirectory().parent_path();
    // Plants folder trees, each holding a link to an outside folder, at the readiness file's and
    // the event log's names; clearing them must not follow the link.
    for (const auto& planted :
         {fixture.paths.commandProtocolPath(), fixture.paths.blockedApplicationEventsPath()}) {
        std::filesystem::create_directories(planted / "deeper" / "still");
        std::filesystem::create_symlink(outside.parent_path(), planted / "deeper" / "link");
    }
    // The command folder itself is a link to the outside folder; the pass must replace it with a
    // real folder.
    std::filesystem::create_symlink(outside.parent_path(), fixture.paths.commandDirectory());
    EXPECT_NO_THROW(fixture.service->processPendingCommands());
    EXPECT_EQ(std::filesystem::symlink_status(fixture.paths.commandDirectory()).type(),
              std::filesystem::file_type::directory);
    EXPECT_EQ(testing::readFile(fixture.paths.commandProtocolPath()), "3\n");
    EXPECT_FALSE(std::filesystem::exists(fixture.paths.blockedApplicationEventsPath()));
    EXPECT_EQ(testing::readFile(outside), "keep");
    // The outside folder still holds only keep.txt.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
    // Nothing is left beside them: the planted folders are gone, not only moved.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(shared)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // Only the command folder and the readiness file remain in the shared folder.
    EXPECT_EQ(names, (std::vector<std::string>{"Commands", "helper-protocol-v1"}));

    // A file at the command folder, a folder at a request's answer name.
    std::filesystem::remove_all(fixture.paths.commandDirectory());
    // A plain file stands where the command folder should be.
    fixture.folder.write("shared/Commands", "not a folder");
    EXPECT_NO_THROW(fixture.service->processPendingCommands());
    request("r", makeRequest("r", HelperCommandKind::cleanup));
    // A folder tree at the answer's name; the request is still answered once it has been cleared.
    std::filesystem::create_directories(fixture.paths.commandResponsePath("r") / "inner");
    EXPECT_NO_THROW(fixture.service->processPendingCommands());
    EXPECT_TRUE(response("r").ok);
    EXPECT_FALSE(requestExists("r"));
}

// Answers nobody collected, and the application's temporary request files, are removed once
// they are a minute old; younger ones stay.
TEST_F(CommandChannelTest, RemovesStaleAnswersAfterAMinute) {
    std::filesystem::create_directories(fixture.paths.commandDirectory());
    const auto old = fixture.folder.write("shared/Commands/old.response.json", "{}");
    const auto young = fixture.folder.write("shared/Commands/young.response.json", "{}");
    const auto oldTemporary = fixture.folder.write("shared/Commands/t.request.json.tmp", "{}");
    const auto other = fixture.folder.write("shared/Commands/notes.txt", "");
    // Two minutes back, past the one-minute limit; "young" keeps its current time.
    const auto longAgo = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
    for (const auto& path : {old, oldTemporary, other}) {
        std::filesystem::last_write_time(path, longAgo);
    }
    fixture.service->processPendingCommands();
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_FALSE(std::filesystem::exists(oldTemporary));
    EXPECT_TRUE(std::filesystem::exists(young));
    // notes.txt is old, but only answer and temporary request names are swept.
    EXPECT_TRUE(std::filesystem::exists(other));
}

TEST(HelperJSONDecoderTest, RefusesDeepNestingWithoutCrashing) {
    // 100000 nested arrays under an extra field; the decoder must refuse them past 256 levels
    // rather than recurse that deep.
    const std::string deep =
        "{\"id\":\"x\",\"command\":\"cleanup\",\"extra\":" + std::string(100000, '[') +
        std::string(100000, ']') + "}";
    try {
        HelperJSONDecoder().decode<HelperCommandRequest>(deep);
        // Any other exception type escapes the catch and fails the test.
        FAIL() << "expected a decoding error";
    } catch (const HelperJSONDecodingError& error) {
        EXPECT_NE(std::string(error.what()).find("deeper than 256 levels"), std::string::npos);
    }
}

TEST(SharedFolderFileReaderTest, AcceptsTheConsoleUsersRequestsOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    testing::TemporaryDirectory folder("quillaro-reader");
    const auto file = folder.write("r.request.json", "{}");
    // The request belongs to uid 501; the reader accepts it only when 501 is the console user.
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
    // One running process for the session's app and one for its browser-blocking app, so each pass
    // logs two events and the total after pass n is 2n.
    fixture.setProcesses({RunningProcess(7, "/Apps/Foo.app/Contents/MacOS/Foo"),
                          RunningProcess(8, "/Apps/Safari.app/Contents/MacOS/Safari")});
    for (int pass = 1; pass <= 2; ++pass) {
        const HelperStatus status = fixture.service->enforceActiveSession();
        EXPECT_EQ(status.message, "Active session enforced.");
        EXPECT_EQ(status.phase, "active");
        EXPECT_EQ(fixture.loggedEvents().size(), 2u * static_cast<std::size_t>(pass));
    }

    // With the end at the current second the session counts as over on the next pass.
    session.endsAt = wholeSecondsFromNow(seconds(0));  // ends at this very second
    fixture.storeSession(session);
    // Restoring takes no snapshot, so the count stays as it was.
    const int snapshots = fixture.snapshotsTaken;
    const HelperStatus restored = fixture.service->enforceActiveSession();
    EXPECT_EQ(restored.message, "Expired session restored.");
    EXPECT_EQ(restored.phase, "idle");
    EXPECT_FALSE(fixture.storedSession());
    EXPECT_FALSE(std::filesystem::exists(fixture.paths.blockedApplicationEventsPath()));
    // Once restored, later passes find no session.
    EXPECT_EQ(fixture.service->enforceActiveSession().message, "No active session.");
    EXPECT_EQ(fixture.snapshotsTaken, snapshots);
}

// The daemon loop over scripted passes: both passes run in every cycle, and a failing cycle
// backs off.
TEST(DaemonLoopTest, RunsEnforcementAfterAFailedCommandPassAndBacksOff) {
    std::vector<std::string> log;
    int cycle = 0;
    // The loop takes, in order: the command pass, the enforcement pass, the normal interval, a
    // sleep, an error reporter.
    DaemonLoop loop(
        [&] {
            log.push_back("commands");
            // Cycle 1 fails in the command pass and cycle 2 in enforcement; cycle 0 succeeds.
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
    // A failed command pass is reported before enforcement runs, and a failure in either pass
    // makes the sleep the five-second back-off instead of 0.2. std::to_string prints doubles with
    // six decimals.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "commands", "enforce", "sleep 0.200000",                       //
                       "commands", "error folder gone", "enforce", "sleep 5.000000",  //
                       "commands", "enforce", "error listing failed", "sleep 5.000000"}));
}

TEST(DaemonLoopTest, BackOffIsAtLeastFiveSeconds) {
    // The back-off is the interval but never below 5 seconds; NaN also falls to 5. pauseFor clamps
    // a negative interval to zero.
    EXPECT_EQ(DaemonLoop::backOffFor(0.2), 5.0);
    EXPECT_EQ(DaemonLoop::backOffFor(10), 10.0);
    EXPECT_EQ(DaemonLoop::backOffFor(std::nan("")), 5.0);
    EXPECT_EQ(DaemonLoop::pauseFor(0.2), 0.2);
    EXPECT_EQ(DaemonLoop::pauseFor(-1), 0.0);
}

}  // namespace
}  // namespace quillaro::helper
